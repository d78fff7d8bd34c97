#pragma once

/* A host written in C reading a pixel buffer through its C view only. */

#include "ostreo/d2/gl/pixel_buffer_c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PixelBufferCHostView {
    uint32_t slots; /* function count of the table */
    int32_t width;
    int32_t height;
    int32_t bytesPerRow;
    uint32_t pixelFormat;
    const void* baseAddress;
    uint8_t lastRowStart[4]; /* the first bytes of the last row */
} PixelBufferCHostView;

/* Reads the view under a retain of its own; 0, or -1 for a table that is not
 * one or lacks the format slot. */
int pixelBufferCHostRead(IVeloraPixelBufferC* buffer, PixelBufferCHostView* out);

/* Each of `threads` threads takes `rounds` retains and then gives them back;
 * 0 once all are joined, -1 when a thread cannot start. */
int pixelBufferCHostRetainOnThreads(IVeloraPixelBufferC* buffer, int threads, int rounds);

#ifdef __cplusplus
}
#endif
