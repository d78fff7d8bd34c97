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

// Information message numbers sent by the writer.
enum DLInfoMsgType : int32_t {
    DLInfoMsgSpeed = 0,
    DLInfoMsgSize = 1,
    DLInfoMsgError = 2,
    DLInfoMsgFormat = 4,
    DLInfoMsgCompleted = 5,
    DLInfoMsgMoved = 10,
    DLInfoMsgMovedSecondMethod = 11,
    DLInfoMsgMoveRefused = 12,
    DLInfoMsgMemoryMode = 13,
    DLInfoMsgCachedPrefix = 24,
    DLInfoMsgEntryComplete = 25,
    DLInfoMsgEntryPartial = 26,
};

class DLAssetWriterListener {
public:
    virtual ~DLAssetWriterListener() = default;
    virtual void onCacheMayDowngrade() = 0;
    virtual void onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) = 0;
    virtual velora::DLMediaType parserM3u8File(const std::string& downloadPath, const std::string& fileName) = 0;
    virtual void onCacheNoErased(int32_t segmentNumber) = 0;
    virtual bool isRunning() = 0;
    virtual bool isHlsParsing() = 0;
    virtual bool isDataDownloadPaused() = 0;
};

class DownloadUserInfoProvider {
public:
    virtual ~DownloadUserInfoProvider() = default;
    // Empty when unset, when the user is released or its reading interrupted.
    virtual std::string getSettingOption(const std::string& key) = 0;
    // The first non-empty of the three keys, else the default.
    virtual std::string getSettingOption(const std::string& key1, const std::string& key2, const std::string& key3,
                                         const std::string& defaultValue) = 0;
    virtual bool isEnablePerformanceOptimize() = 0;
    virtual bool isFromPreload() = 0;
    virtual bool isInterruptedBySeek() = 0;
    virtual bool isReadInterrupted() = 0;
    virtual int64_t getMaxVideoAudioPositionDelta() = 0;
};
