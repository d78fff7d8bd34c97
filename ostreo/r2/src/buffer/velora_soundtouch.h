#pragma once

// Small C interface over one tempo/pitch changer working on interleaved
// 16-bit samples. A handle is used by one thread at a time; every function
// ignores a null handle.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* velora_soundtouch_handle;

velora_soundtouch_handle velora_soundtouch_create(void);
// Puts `frames` frames from `buffer`, then receives every ready frame back
// into `buffer`, batch after batch, at most `capacityBytes` bytes in all (what
// does not fit stays queued for the next call). Returns the bytes written.
int32_t velora_soundtouch_translate(velora_soundtouch_handle handle, int16_t* buffer, float rate, float pitch,
                                    int32_t frames, int32_t bytesPerSample, int32_t channels, int32_t sampleRate,
                                    uint32_t capacityBytes);
// At the end of the input: pushes every queued frame through and receives
// them into `buffer`, at most `capacityBytes` bytes (the rest stays queued
// for the next call). Returns the bytes written.
int32_t velora_soundtouch_drain(velora_soundtouch_handle handle, int16_t* buffer, int32_t bytesPerSample,
                                int32_t channels, uint32_t capacityBytes);
void velora_soundtouch_clear(velora_soundtouch_handle handle);
void velora_soundtouch_destroy(velora_soundtouch_handle handle);
int32_t velora_soundtouch_numUnprocessedSamples(velora_soundtouch_handle handle);

#ifdef __cplusplus
}
#endif
