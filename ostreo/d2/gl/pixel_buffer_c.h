/*
 * The C view of a picture in memory (VELORA_VIDEO_FORMAT_NATIVE_BUFFER), as
 * the platform layer implements it and the public header hands it to hosts.
 */
#ifndef OSTREO_D2_GL_PIXEL_BUFFER_C_H
#define OSTREO_D2_GL_PIXEL_BUFFER_C_H

#include <stdint.h>

#include "ostreo/turbo/c_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IVeloraPixelBufferC IVeloraPixelBufferC;

/* Pixel formats of an IVeloraPixelBufferC, as four-character codes. */
enum {
    VELORA_PIXEL_FORMAT_UNKNOWN = 0,
    VELORA_PIXEL_FORMAT_BGRA = 0x42475241, /* "BGRA": 8 bits per channel */
    VELORA_PIXEL_FORMAT_NV12 = 0x34323076, /* "420v": luma rows at the base address */
    VELORA_PIXEL_FORMAT_P010 = 0x78343230  /* "x420": as NV12 with 16-bit samples */
};

/* The picture of format VELORA_VIDEO_FORMAT_NATIVE_BUFFER (7 functions).
 * It lives as long as its video buffer; retain keeps it longer, each retain
 * is matched by one release. Retain and release may come from any thread.
 * getPixelFormat is the seventh slot: check header.count before calling it. */
typedef struct IVeloraPixelBufferCVTable {
    VeloraVTableHeader header;
    IVeloraPixelBufferC* (*retain)(IVeloraPixelBufferC* self);
    void (*release)(IVeloraPixelBufferC* self);
    int32_t (*getWidth)(IVeloraPixelBufferC* self);
    int32_t (*getHeight)(IVeloraPixelBufferC* self);
    int32_t (*getBytesPerRow)(IVeloraPixelBufferC* self);
    void* (*getBaseAddress)(IVeloraPixelBufferC* self);
    uint32_t (*getPixelFormat)(IVeloraPixelBufferC* self); /* a VELORA_PIXEL_FORMAT_ code */
} IVeloraPixelBufferCVTable;
struct IVeloraPixelBufferC {
    const IVeloraPixelBufferCVTable* vtable;
};

#ifdef __cplusplus
}
#endif

#endif
