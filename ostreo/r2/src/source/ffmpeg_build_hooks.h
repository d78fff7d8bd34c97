#pragma once

// The process-wide hook slots through which the demux side reports network
// facts and reads through the download cache: report hooks (speed, segment
// times, response header, string facts, fragment information), the
// read-through hooks of the bridge, and the proxy question. Filled once by
// FFmpegMediaStream::GlobalInitialize before any input opens; callers read a
// slot and call it when set. The setters are for that initialisation.

#include <cstdint>

struct AVDictionary;
struct AVIOInterruptCB;

namespace velora {

struct FFmpegBuildHooks {
    void (*networkSpeed)(int bytes, int64_t timeValue, const AVIOInterruptCB* callback) = nullptr;
    void (*networkTime)(int64_t tsTime, int64_t m3u8Time, const AVIOInterruptCB* callback) = nullptr;
    void (*responseHeader)(unsigned char* header, const AVIOInterruptCB* callback) = nullptr;
    void (*stringOption)(const char* key, const char* value, const AVIOInterruptCB* callback) = nullptr;
    void (*movInfo)(const char* type, const char* info, const AVIOInterruptCB* callback) = nullptr;
    int (*dlOpen)(void** slot, const char* url, int flags, AVDictionary** options, AVIOInterruptCB* callback) = nullptr;
    int (*dlRead)(void** slot, uint8_t* buffer, int size) = nullptr;
    int64_t (*dlSeek)(void** slot, int64_t offset, int whence) = nullptr;
    int (*dlClose)(void** slot) = nullptr;
    int (*dlHlsOpen)(int type, void* opaque, const char* url, int flags, AVIOInterruptCB* callback,
                     AVDictionary** options) = nullptr;
    int (*dlHlsRead)(void* opaque, uint8_t* buffer, int size) = nullptr;
    int (*dlSetMovState)(void* opaque, int state, int64_t value) = nullptr;
};

// The one table of the process.
const FFmpegBuildHooks& ffmpegBuildHooks();

void set_network_speed_callback(void (*hook)(int, int64_t, const AVIOInterruptCB*));
void set_network_time_callback(void (*hook)(int64_t, int64_t, const AVIOInterruptCB*));
void set_network_response_header_callback(void (*hook)(unsigned char*, const AVIOInterruptCB*));
void set_string_option_callback(void (*hook)(const char*, const char*, const AVIOInterruptCB*));
void set_mov_info_callback(void (*hook)(const char*, const char*, const AVIOInterruptCB*));
void set_dl_open(int (*hook)(void**, const char*, int, AVDictionary**, AVIOInterruptCB*));
void set_dl_read(int (*hook)(void**, uint8_t*, int));
void set_dl_seek(int64_t (*hook)(void**, int64_t, int));
void set_dl_close(int (*hook)(void**));
void set_dl_hls_open(int (*hook)(int, void*, const char*, int, AVIOInterruptCB*, AVDictionary**));
void set_dl_hls_read(int (*hook)(void*, uint8_t*, int));
void set_dl_mov_state(int (*hook)(void*, int, int64_t));
// The proxy question of a download about to connect; the request layer
// routes through the proxy it answers. Kept with the download side, which asks.
void set_proxy_info_callback(void (*hook)(const char* url, int* type, char* ipOut, int* port, char* authOut,
                                          const AVIOInterruptCB* callback));

}  // namespace velora
