#pragma once

// The seven read-through callbacks through which the demuxer opens, reads,
// seeks and closes network inputs and HLS items. Each finds the download user
// of the opened input in its slot (a holder with one shared reference) and
// hands the call over; without a user it answers -1. The demuxer drives one
// slot from one thread at a time, so slots are not locked; every call holds
// its own reference to the user while it runs.
//
//   void* slot = nullptr;
//   DLDataSourceBridge::DLOpen(&slot, url, 0, &options, &interruptCallback);
//   DLDataSourceBridge::DLRead(&slot, buffer, size);
//   DLDataSourceBridge::DLClose(&slot);

#include <cstdint>
#include <memory>

struct AVDictionary;
struct AVIOInterruptCB;

namespace velora {

class FFmpegDownloader;

// HLS item types of DLHlsOpen.
enum DLHlsItemType : int {
    kDLHlsItemPlaylist = 1,
    kDLHlsItemSegment = 2,
    kDLHlsItemKey = 3,
    kDLHlsItemInitSection = 4,
};

class DLDataSourceBridge {
public:
    static int DLOpen(void** slot, const char* url, int flags, AVDictionary** options,
                      AVIOInterruptCB* interruptCallback);
    static int DLRead(void** slot, uint8_t* buffer, int size);
    static int64_t DLSeek(void** slot, int64_t position, int whence);
    static int DLClose(void** slot);
    static int DLHlsOpen(int type, void* slotValue, const char* url, int flags, AVIOInterruptCB* interruptCallback,
                         AVDictionary** options);
    static int DLHlsRead(void* slotValue, uint8_t* buffer, int size);
    static int DLSetMovState(void* slotValue, int state, int64_t value);

    // The user held by a slot value, or null.
    static std::shared_ptr<FFmpegDownloader> userOf(void* slotValue);
};

}  // namespace velora
