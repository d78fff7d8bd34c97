#pragma once

// What the demux side (the media stream and its data source) offers the
// download users behind its inputs: the stream found by its interrupt
// callback, its position and buffer answers, its notices, the data source's
// settings and statistics, and the observer and file-accessor interfaces the
// download user implements for them. Every answer has a neutral default, so a
// stream implements what it knows. Implementations must be thread-safe: the
// demuxer's thread, the manager's loop and the settings writer all ask.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ostreo/r2/src/download/download_user_info_provider.h"

struct AVIOInterruptCB;

namespace velora {
class VeloraSettings;
class VeloraStat;
class StatisticsCollector;
class SuggestSwitchSameSourceManager;

// Files of one download, offered to a stream listener once the stream
// information is parsed.
class MediaFileAccessor {
public:
    virtual ~MediaFileAccessor() = default;
    virtual int getFileAvailableRanges(const std::string& name, std::map<int64_t, int64_t>& ranges) = 0;
    virtual int64_t getFileSize(const std::string& name) = 0;
    virtual std::string getMIMEType(const std::string& name) = 0;
    virtual bool isFileCompleted(const std::string& name) = 0;
    virtual bool requestFile(const std::string& name, int64_t start, int64_t end) = 0;
    virtual int getFileMediaType() = 0;
    virtual std::string getDownloadDir() = 0;
    virtual std::string getMainFileName() = 0;
};
}  // namespace velora

namespace r2 {

enum MediaPlayMessage : int32_t {
    kMediaPlayMessageT3 = 1,
    kMediaPlayMessageStreamInfoParsed = 2,
    kMediaPlayMessagePlayerSeek = 3,
    kMediaPlayMessagePreloadCompleted = 4,
    kMediaPlayMessagePlayerStart = 5,
    kMediaPlayMessageCaching = 6,  // value1 1: stop caching, else restart
    kMediaPlayMessageStopBegin = 7,
    kMediaPlayMessageStopBeginOther = 8,
    kMediaPlayMessageOpenError = 9,  // value1: the error code
};

// The position types of findMatchBytePosition and findFmp4MoofPosition.
enum PositionType : int32_t {
    kPositionTypeNearest = 0,
    kPositionTypeAfter = 1,
    kPositionTypeBefore = 2,
};

// Implemented by the download user behind a stream's input.
class MediaDataSourceObserver {
public:
    virtual ~MediaDataSourceObserver() = default;
    virtual void onContainerFormat(const char* format) = 0;
    virtual int onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) = 0;
    virtual void onPlayMessage(MediaPlayMessage kind, int64_t value1, int64_t value2, const std::string& text) = 0;
    virtual void getDataSourceSize(int64_t& a, int64_t& b, int64_t& c) = 0;
    virtual int32_t getSupportRangeDetectResult() = 0;
    virtual bool isHttpLiveSingleStream() = 0;
    virtual int64_t getRecentDownloadAvgSpeed(int64_t windowMs) = 0;
    // Same signature as the settings listener's, so one override serves both.
    virtual void onSetSwitchSameSource(const std::string& value, bool flag) = 0;
    virtual int64_t getTotalReadBytes() = 0;
    virtual bool isFileCacheCompleted() = 0;
    virtual int64_t getInitFileCachedBytes() = 0;
    virtual bool isDLBufferLimitPaused() = 0;
};

class IFFmpegMediaStreamListener {
public:
    virtual ~IFFmpegMediaStreamListener() = default;
    virtual int getUserType() { return 1; }
    virtual void onNetworkSpeed(int /*speed*/, int64_t /*value*/) {}
    virtual void onOpenStreamEvent(const std::shared_ptr<velora::MediaFileAccessor>& /*accessor*/) {}
    virtual void onFileProcessComplete(const std::string& /*name*/, int64_t /*size*/) {}
    virtual void onFileProcessProgressUpdate(const std::string& /*name*/) {}
};

// The stream's data source as the download user sees it.
class FFmpegMediaStreamInfoProvider {
public:
    virtual ~FFmpegMediaStreamInfoProvider() = default;
    virtual std::shared_ptr<velora::VeloraSettings> getVeloraSettings() { return nullptr; }
    virtual std::shared_ptr<velora::StatisticsCollector> getStatisticsCollector() { return nullptr; }
    virtual velora::VeloraStat* getVeloraStat() { return nullptr; }
    virtual int32_t getProxyInfo(const std::string& /*url*/, int32_t* /*type*/, std::string& /*host*/,
                                 int32_t* /*port*/, std::string& /*auth*/) {
        return 0;
    }
    virtual bool isDLBufferLimitOpen() { return false; }
    virtual std::shared_ptr<velora::SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() {
        return nullptr;
    }
    virtual float getPlaybackSpeed() { return 1.0f; }
};

class FFmpegMediaStream {
public:
    using PlayableRanges = std::map<int32_t, int32_t>;

    virtual ~FFmpegMediaStream() = default;

    // The stream that opened an input with this interrupt callback; a stream
    // registers its callback before it opens and removes it when it closes.
    static std::shared_ptr<FFmpegMediaStream> mediaStreamFromICB(const AVIOInterruptCB* callback);
    static void registerInterruptCallback(const AVIOInterruptCB* callback,
                                          const std::weak_ptr<FFmpegMediaStream>& stream);
    static void unregisterInterruptCallback(const AVIOInterruptCB* callback);

    virtual std::shared_ptr<FFmpegMediaStreamInfoProvider> getFFmpegMediaStreamInfoProvider() { return nullptr; }
    virtual std::shared_ptr<IFFmpegMediaStreamListener> getFFmpegMediaStreamListener() { return nullptr; }
    // Null clears; the stream keeps the observer until then.
    virtual void setMediaDataSourceObserver(const std::shared_ptr<MediaDataSourceObserver>& /*observer*/) {}
    virtual int64_t getConfigPreloadSize() { return -1; }
    virtual std::string getBackDNSRecord() { return {}; }

    virtual void notifyMediaMsg(int32_t /*code*/, int64_t /*value1*/, int64_t /*value2*/, const std::string& /*text*/) {
    }
    virtual void onCachedPositionsUpdate(const std::shared_ptr<PlayableRanges>& /*ranges*/, int32_t /*value*/,
                                         bool /*flag1*/, bool /*flag2*/) {}
    virtual void onDataBytesUpdate(int64_t /*downloaded*/, int64_t /*cached*/, int64_t /*size*/) {}
    virtual void notifyUnSeekable() {}

    virtual bool getPrepareStatus() { return false; }
    virtual int64_t getCurrentPositionUs() { return -1; }
    virtual int64_t getBitRate() { return -1; }
    virtual int64_t getDurationMs() { return -1; }
    virtual int64_t getCurrentMaxBufferTimeMs() { return -1; }
    virtual int64_t getBufferDurationUs() { return -1; }
    virtual int64_t getFirstBufferTimeMs() { return -1; }
    virtual int64_t getMaxVideoAudioPositionDelta() { return -1; }
    virtual int64_t getReadFrameRetryCount() { return 0; }
    virtual int32_t getRetryCount() { return -1; }
    virtual bool isBuffering() { return false; }
    virtual bool isInterrupted() { return false; }
    virtual bool isInterruptedBySeek() { return false; }
    virtual bool isInterruptedBySeekOrSeeking() { return false; }
    virtual bool isReadingFirstAvPacketsAfterSeek() { return false; }
    virtual bool onCheckDLBufferLimitPause(int64_t /*bufferedBytes*/) { return false; }

    virtual bool hasMoofInfo() { return false; }
    virtual int64_t findFmp4MoofPosition(int64_t /*timeUs*/, int64_t /*fileSize*/, PositionType /*type*/) { return -1; }
    virtual int64_t findMatchBytePosition(int64_t /*timeMs*/, int64_t /*fileSize*/, PositionType /*type*/) {
        return -1;
    }
    virtual int64_t findMatchPosition(int64_t /*bytePosition*/, bool /*flag*/, int64_t /*hint*/) { return -1; }
    virtual std::shared_ptr<DownloadUserInfoProvider::PlayableRange> getPlayableRange(
        DownloadUserInfoProvider::PlayableRange& /*ranges*/) {
        return nullptr;
    }
    virtual void getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& /*infos*/) {}
    virtual std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> findMovStreamsReadingSampleEntry(
        int64_t /*position*/) {
        return nullptr;
    }
    virtual std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> getAllStreamSampleEntries() {
        return nullptr;
    }
};

// Where the server address and response headers of a download land: the
// owning stream's data source keeps them as presets of its settings. And the
// proxy question a download asks before each connection: a data source that
// plays through a free-flow proxy installs the hook that answers it, once
// per process; without it no download uses a proxy of the player's.
class FFmpegDataSource {
public:
    // The hook's two text buffers: 1,024 characters and the terminating NUL.
    static constexpr size_t kProxyTextCapacity = 1025;
    // Fills `type` (1: HTTP proxy), `ipOut`, `port` and `authOut` (raw
    // header lines the proxy needs) for `url`, leaving what it does not know.
    using ProxyInfoHook = void (*)(const char* url, int* type, char* ipOut, int* port, char* authOut,
                                   const AVIOInterruptCB* callback);

    static void ReceiveServerIP(const std::string& text, const AVIOInterruptCB* callback);
    static void ReceiveResponseHeader(const std::string& text, const AVIOInterruptCB* callback);
    // Any thread; the hook stays installed for the process's life.
    static void setProxyInfoHook(ProxyInfoHook hook);
    static bool hasProxyInfoHook();
    // Asks the installed hook about `url` for the input of `callback`;
    // without a hook every output keeps its value.
    static void GetProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port, std::string& auth,
                             const AVIOInterruptCB* callback);
};

}  // namespace r2
