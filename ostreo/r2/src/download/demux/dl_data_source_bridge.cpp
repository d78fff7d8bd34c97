/*
 * Carries the demuxer's C-style callbacks over to a shared FFmpegDownloader kept behind an opaque
 * pointer. DLOpen picks the downloader class from the options, parks it in a heap holder in the
 * slot, then opens it; the other callbacks look it up again per call, and DLClose closes it and
 * frees the holder. DLOpen, DLRead, DLSeek and DLClose take the slot's address, the rest its
 * value; an address passed where the value belongs still compiles but breaks the cast.
 */
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Gives the shared reference a plain heap address, since a shared_ptr itself can't travel in a
// void pointer.
struct DLUserHolder {
    std::shared_ptr<FFmpegDownloader> user;
};

// With flags 0 the key matches whole but in either letter case, while strcmp wants the exact
// value: PRECISE_PRELOAD=1 counts, precise_preload=true doesn't.
bool wantsPrecisePreload(AVDictionary** options) {
    if (options == nullptr) return false;
    const AVDictionaryEntry* entry = av_dict_get(*options, "precise_preload", nullptr, 0);
    return entry != nullptr && entry->value != nullptr && std::strcmp(entry->value, "1") == 0;
}

}  // namespace

std::shared_ptr<FFmpegDownloader> DLDataSourceBridge::userOf(void* slotValue) {
    auto* holder = static_cast<DLUserHolder*>(slotValue);
    return holder != nullptr ? holder->user : nullptr;
}

int DLDataSourceBridge::DLOpen(void** slot, const char* url, int flags, AVDictionary** options,
                               AVIOInterruptCB* interruptCallback) {
    if (slot == nullptr) return -1;
    if (auto user = userOf(*slot)) {
        // Already open: the user has joined its wrapper once and must not
        // join again, or one close would leave it (and its manager) behind.
        VLOGW("opaque:%p already open", *slot);
        av_dict_free(options);
        return 0;
    }
    std::shared_ptr<FFmpegDownloader> user;
    if (wantsPrecisePreload(options)) {
        user = std::make_shared<FFmpegPreloader>();
    } else {
        user = std::make_shared<FFmpegDownloader>();
    }
    // Here the slot is null or has a holder without a user, which would leak once the slot is
    // overwritten.
    delete static_cast<DLUserHolder*>(*slot);
    auto* holder = new DLUserHolder{user};
    *slot = holder;
    const std::string logUrl = url != nullptr ? std::string(url).substr(0, std::string(url).find('?')) : "";
    VLOGD("filename:%s, opaque:%p", logUrl.c_str(), static_cast<void*>(holder));
    // The slot is filled before this call and stays filled when it fails, so DLClose is still
    // needed to free the holder.
    return user->open(url, flags, options, interruptCallback);
}

int DLDataSourceBridge::DLRead(void** slot, uint8_t* buffer, int size) {
    const auto user = slot != nullptr ? userOf(*slot) : nullptr;
    return user ? user->read(buffer, size) : -1;
}

int64_t DLDataSourceBridge::DLSeek(void** slot, int64_t position, int whence) {
    void* value = slot != nullptr ? *slot : nullptr;
    VLOGD("opaque:%p, pos:%lld, whence:%d", value, static_cast<long long>(position), whence);
    const auto user = userOf(value);
    return user ? user->seek(position, whence) : int64_t{-1};
}

int DLDataSourceBridge::DLClose(void** slot) {
    void* value = slot != nullptr ? *slot : nullptr;
    VLOGD("opaque:%p", value);
    if (value == nullptr) return -1;
    auto* holder = static_cast<DLUserHolder*>(value);
    // This copy outlives the holder: close calls shared_from_this, so the user must stay owned
    // while it runs.
    const auto user = holder->user;
    const int result = user ? user->close() : -1;
    *slot = nullptr;
    holder->user.reset();
    delete holder;
    return result;
}

int DLDataSourceBridge::DLHlsOpen(int type, void* slotValue, const char* url, int flags,
                                  AVIOInterruptCB* interruptCallback, AVDictionary** options) {
    const std::string text = url != nullptr ? url : "";
    VLOGD("filename:%s opaque:%p", text.substr(0, text.find('?')).c_str(), slotValue);
    const auto user = userOf(slotValue);
    if (!user) return -1;
    switch (type) {
        case kDLHlsItemPlaylist:
            return user->hlsOpenPlaylist(text, flags, interruptCallback, options);
        case kDLHlsItemSegment:
            return user->hlsOpenTs(text, flags, interruptCallback, options);
        case kDLHlsItemKey:
            return user->hlsOpenKey(text, flags, interruptCallback, options);
        case kDLHlsItemInitSection:
            return user->hlsOpenInitSection(text, flags, interruptCallback, options);
        default:
            return -1;
    }
}

// Takes the same path as DLRead: the HLS open before it has pointed the user's read index at the
// item.
int DLDataSourceBridge::DLHlsRead(void* slotValue, uint8_t* buffer, int size) {
    const auto user = userOf(slotValue);
    return user ? user->hlsRead(buffer, size) : -1;
}

// The downloader answers 0 for unknown states too, so -1 here means there is no user.
int DLDataSourceBridge::DLSetMovState(void* slotValue, int state, int64_t value) {
    VLOGD("state:%d, value:%lld", state, static_cast<long long>(value));
    const auto user = userOf(slotValue);
    return user ? user->setMovState(state, value) : -1;
}

}  // namespace velora
