/*
 * Plays a C host that reaches a pixel buffer through its function table alone, once to read it and
 * once to retain and release it from several threads. The macro has to come before the first
 * system header to have an effect.
 */
#define _GNU_SOURCE /* pthread_setname_np */

#include "ostreo/d2/gl/pixel_buffer_c_host_test.h"

#include <pthread.h>
#include <string.h>

int pixelBufferCHostRead(IVeloraPixelBufferC* buffer, PixelBufferCHostView* out) {
    const IVeloraPixelBufferCVTable* table = buffer->vtable;
    const uint8_t* base;
    /* The count is checked before any slot is called, because getPixelFormat is the seventh; on
       this failure out is left untouched. */
    if (memcmp(table->header.magic, "vlvt", 4) != 0 || table->header.count < 7) return -1;
    memset(out, 0, sizeof(*out));
    if (table->retain(buffer) != buffer) return -1;
    out->slots = table->header.count;
    out->width = table->getWidth(buffer);
    out->height = table->getHeight(buffer);
    out->bytesPerRow = table->getBytesPerRow(buffer);
    out->pixelFormat = table->getPixelFormat(buffer);
    out->baseAddress = table->getBaseAddress(buffer);
    base = (const uint8_t*)out->baseAddress;
    if (base != NULL && out->height > 0 && out->bytesPerRow >= 4) {
        /* A 5x3 BGRA buffer has 64-byte rows, so its last row starts at byte 2 * 64 = 128. */
        memcpy(out->lastRowStart, base + (size_t)(out->height - 1) * (size_t)out->bytesPerRow, 4);
    }
    table->release(buffer);
    return 0;
}

typedef struct RetainJob {
    IVeloraPixelBufferC* buffer;
    int rounds;
} RetainJob;

static void* retainThenRelease(void* argument) {
    const RetainJob* job = (const RetainJob*)argument;
    int i;
    pthread_setname_np(pthread_self(), "velora_c_host");
    /* Taking all retains before the first release lets the count climb while the other threads
       change it too. */
    for (i = 0; i < job->rounds; ++i) job->buffer->vtable->retain(job->buffer);
    for (i = 0; i < job->rounds; ++i) job->buffer->vtable->release(job->buffer);
    return NULL;
}

int pixelBufferCHostRetainOnThreads(IVeloraPixelBufferC* buffer, int threads, int rounds) {
    pthread_t ids[16];
    RetainJob job;
    int started = 0;
    int result = 0;
    job.buffer = buffer;
    job.rounds = rounds;
    if (threads > 16) threads = 16;
    for (; started < threads; ++started) {
        if (pthread_create(&ids[started], NULL, retainThenRelease, &job) != 0) {
            result = -1;
            break;
        }
    }
    while (started > 0) pthread_join(ids[--started], NULL);
    return result;
}
