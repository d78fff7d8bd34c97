#pragma once

// Table-driven YUV 4:2:0 to RGB565 / RGBA / BGRA converters (planar, NV12 and
// NV21). Plain functions over caller-owned rows: stateless, callable from any
// thread; the table is constant. Each 2 x 2 block shares one chroma pair, odd
// widths and heights are converted to the last pixel, and no alignment of rows
// or output is assumed. Output line sizes are in bytes and used in whole pixels.

#include <cstdint>

extern "C" {

// 256 Y entries, then 256 U (Cb), then 256 V (Cr). Each entry packs signed
// blue (bits 0-10), red (11-20) and green in half steps (21-31) contributions;
// Y biases green, U blue and V red by 512 so that one entry of each summed
// holds 512 + value in every channel.
extern const uint32_t yuv2rgb565_table[768];

// `dither`: the low two bits pick the phase of a 2 x 2 ordered pattern (0 none
// at the top-left pixel). Line sizes in bytes; U and V share `uvLineSize`.
void yuv420_2_rgb565(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                     int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize, const uint32_t* table, int32_t dither);

// Bytes R, G, B, 255 (blueFirst 0) or B, G, R, 255 (blueFirst 1). `unused` is
// accepted for call compatibility and ignored.
void yuv420_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                      int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize, const uint32_t* table, int32_t unused,
                      int32_t blueFirst);

// `uv` is the interleaved chroma plane: U first (vFirst 0, NV12) or V first
// (vFirst 1, NV21).
void yuv420semi_2_rgb565(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                         int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                         const uint32_t* table, int32_t dither);

// As yuv420_2_rgb8888, except that the blue-first layout (B, G, R, A) writes 0
// into the alpha byte.
void yuv420semi_2_rgb8888(uint8_t* dst, const uint8_t* y, const uint8_t* uv, int32_t vFirst, int32_t width,
                          int32_t height, int32_t yLineSize, int32_t uvLineSize, int32_t dstLineSize,
                          const uint32_t* table, int32_t unused, int32_t blueFirst);

}  // extern "C"
