#pragma once

// What the download manager offers its cache writer: the listener that gets
// the writer's information messages and answers its state queries, and the
// download user's options and interruption flags. Implementations must be
// thread-safe (the writer calls them from its loop, the manager's loop and
// the demuxer's reading thread, sometimes with its own lock held) and must
// answer without calling back into the writer.

#include <cstdint>
#include <string>

#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/download_user_info_provider.h"

// Information messages of a download: the writer and the manager send them
// to the manager's listener, which passes them on to the download users.
enum DLInfoMsgType : int32_t {
    DLInfoMsgSpeed = 0,
    DLInfoMsgSize = 1,
    DLInfoMsgError = 2,
    DLInfoMsgFormat = 4,
    DLInfoMsgCompleted = 5,
    DLInfoMsgRunning = 6,
    DLInfoMsgPaused = 7,
    DLInfoMsgRangeSupport = 9,
    DLInfoMsgMoved = 10,
    DLInfoMsgMovedSecondMethod = 11,
    DLInfoMsgMoveRefused = 12,
    DLInfoMsgMemoryMode = 13,
    DLInfoMsgDataBytes = 14,
    DLInfoMsgServerAddress = 15,
    DLInfoMsgResponseHeaders = 16,
    DLInfoMsgContentLength = 17,
    DLInfoMsgCacheFilePath = 18,
    DLInfoMsgFreeFlowBytes = 19,
    DLInfoMsgTargetSizeReached = 20,
    DLInfoMsgPreloadInterrupted = 21,
    DLInfoMsgPreloadError = 22,
    DLInfoMsgSwitchSourceResult = 23,
    DLInfoMsgCachedPrefix = 24,
    DLInfoMsgEntryComplete = 25,
    DLInfoMsgEntryPartial = 26,
    DLInfoMsgPreviewInfo = 27,
    DLInfoMsgItemFailed = 28,
    DLInfoMsgConcurrencyFailed = 29,
    DLInfoMsgIntercepted = 30,
    DLInfoMsgResolutionInfo = 31,
    DLInfoMsgSpecificDataPaths = 32,
};

class DLAssetWriterListener {
public:
    virtual ~DLAssetWriterListener() = default;
    // Room may have come in the memory cache. Called with none of the
    // writer's locks held; the one call that may ask the writer back (its
    // queryMemoryForLoadData).
    virtual void onCacheMayDowngrade() = 0;
    virtual void onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) = 0;
    virtual velora::DLMediaType parserM3u8File(const std::string& downloadPath, const std::string& fileName) = 0;
    virtual void onCacheNoErased(int32_t segmentNumber) = 0;
    virtual bool isRunning() = 0;
    virtual bool isHlsParsing() = 0;
    virtual bool isDataDownloadPaused() = 0;
};
