#include "ostreo/r2/src/source/ffmpeg_build_hooks.h"

#include "ostreo/r2/src/download/demux/demux_stream_services.h"

namespace velora {
namespace {

FFmpegBuildHooks& mutableHooks() {
    static FFmpegBuildHooks& hooks = *new FFmpegBuildHooks();  // never destroyed: threads may use it during exit
    return hooks;
}

}  // namespace

const FFmpegBuildHooks& ffmpegBuildHooks() { return mutableHooks(); }

void set_network_speed_callback(void (*hook)(int, int64_t, const AVIOInterruptCB*)) {
    mutableHooks().networkSpeed = hook;
}
void set_network_time_callback(void (*hook)(int64_t, int64_t, const AVIOInterruptCB*)) {
    mutableHooks().networkTime = hook;
}
void set_network_response_header_callback(void (*hook)(unsigned char*, const AVIOInterruptCB*)) {
    mutableHooks().responseHeader = hook;
}
void set_string_option_callback(void (*hook)(const char*, const char*, const AVIOInterruptCB*)) {
    mutableHooks().stringOption = hook;
}
void set_mov_info_callback(void (*hook)(const char*, const char*, const AVIOInterruptCB*)) {
    mutableHooks().movInfo = hook;
}
void set_dl_open(int (*hook)(void**, const char*, int, AVDictionary**, AVIOInterruptCB*)) {
    mutableHooks().dlOpen = hook;
}
void set_dl_read(int (*hook)(void**, uint8_t*, int)) { mutableHooks().dlRead = hook; }
void set_dl_seek(int64_t (*hook)(void**, int64_t, int)) { mutableHooks().dlSeek = hook; }
void set_dl_close(int (*hook)(void**)) { mutableHooks().dlClose = hook; }
void set_dl_hls_open(int (*hook)(int, void*, const char*, int, AVIOInterruptCB*, AVDictionary**)) {
    mutableHooks().dlHlsOpen = hook;
}
void set_dl_hls_read(int (*hook)(void*, uint8_t*, int)) { mutableHooks().dlHlsRead = hook; }
void set_dl_mov_state(int (*hook)(void*, int, int64_t)) { mutableHooks().dlSetMovState = hook; }
void set_proxy_info_callback(void (*hook)(const char*, int*, char*, int*, char*, const AVIOInterruptCB*)) {
    r2::FFmpegDataSource::setProxyInfoHook(hook);
}

}  // namespace velora
