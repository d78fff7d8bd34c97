#pragma once

// The HLS side of one download manager: recognises and parses the main
// resource while it downloads and caches the rewritten playlist, takes a
// variant playlist over when the demuxer opens it, refreshes a live playlist
// from the live updater, and fetches keys and init sections with one-shot
// tasks that it keeps one per cache file. Held by shared pointer; the manager
// (DLHlsManagerHost) owns it and forwards its calls.
//
// Threads: hlsOpenPlaylist, hlsOpenTs, hlsOpenKey and hlsOpenInitSection run
// on the demuxer's thread (the playlist open blocks it until the manager's
// queue has taken the playlist over); onSuccess and onFail on a one-shot
// task's queue; everything else on the manager's queue.
//
//   auto hls = std::make_shared<DLHlsSession>(manager, urlIndex, config);
//   hls->parserHls(message);                 // each main-resource data message
//   hls->finishHlsParseAtEnd(finished);      // the main task has finished
//   hls->hlsOpenPlaylist(url, options);      // demuxer thread

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_simple_task.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/hls/dl_hls_manager_host.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"
#include "ostreo/r2/src/download/hls/parser/resolution_item.h"
#include "ostreo/turbo/looper.h"

struct AVDictionary;

namespace dl {
class DLM3u8LivePlaylistUpdater;
}  // namespace dl

namespace velora {

// Settings the manager reads once per start.
struct DLHlsConfig {
    // "rw.instance.hls_encrypt_key" was given: keys are served from it.
    bool hasHlsEncryptKey = false;
    bool enablePerformanceOptimize = true;
    // "rw.global.free_flow_enable"; only "1" counts live refresh bytes.
    std::string freeFlowEnable;
    bool enablePreviewScheduler = false;
    bool configHlsHighestResolution = false;
    bool enableDownloadTsDuringHlsParse = false;
    // "rw.instance.cache_retry" for the one-shot tasks.
    int32_t cacheRetryCount = 1;
    // Where one-shot tasks get requests and their loop; empty: the process's.
    dl::DLTaskEnv simpleTaskEnv;
    // Runs the live updater; null: the default looper.
    std::shared_ptr<turbo::Looper> liveUpdaterLooper;
    // The open's "timeout" option (at least 1 s), else 0: a live reload
    // without an answer for that long fails the playlist's opens.
    int64_t networkTimeoutUs = 0;
};

// The URL fields of a manager that may be its main request URL.
struct DLMainRequestUrls {
    std::string url;
    std::string redirUrl;
    std::string switchUrl;
    std::string switchRedirUrl;
    std::string recordSwitchUrl;
    std::string httpsUrl;
};

class DLHlsSession final : public dl::DLSimpleTaskListener, public std::enable_shared_from_this<DLHlsSession> {
public:
    using MessagePtr = turbo::refcount_ptr<DLTaskMessage>;

    // What the demuxer opened last.
    static constexpr int32_t kHlsOpenTypeTs = 2;
    static constexpr int32_t kHlsOpenTypeKey = 3;
    static constexpr int32_t kHlsOpenTypeInitSection = 4;
    // The demuxer build's exit code: the open was given up.
    static constexpr int kHlsOpenExit = -1414092869;
    static constexpr int64_t kHlsOpenWaitSliceMs = 100;
    // Playlists of at most this many bytes on the segments' own host never
    // start a segment download beside the playlist's.
    static constexpr int64_t kShortPlaylistBytes = 40959;
    static constexpr int64_t kPlaylistSpeedWindowMs = 3000;
    static constexpr int kKeyContentBytes = 16;
    // The manager's same-source switch state once the switch is done.
    static constexpr int32_t kSwitchStateSwitched = 5;

    enum TsDuringParseState : int32_t {
        kTsDuringParseRunning = 0,
        kTsDuringParseSchedulerTookOver = 1,
        kTsDuringParseFinished = 2,
        kTsDuringParseFailed = 3,
    };

    DLHlsSession(std::weak_ptr<DLHlsManagerHost> host, std::string urlIndex, DLHlsConfig config);
    ~DLHlsSession() override;
    DLHlsSession(const DLHlsSession&) = delete;
    DLHlsSession& operator=(const DLHlsSession&) = delete;

    // The first URL that applies: the switch's redirect (unless redirects are
    // ignored at start), the switch URL, the recorded switch URL, the
    // redirect (same condition), the HTTPS retry URL, else the URL.
    static const std::string& chooseMainRequestUrl(const DLMainRequestUrls& urls, bool ignoreRedirectUrlWhenStart);

    // --- Playlist opening and live updates ---

    int hlsOpenPlaylist(const std::string& name, AVDictionary** options);
    // Manager queue: takes the playlist over; 0, or -1 when the live updater
    // has failed.
    int innerHlsOpenPlaylist(const std::string& name);
    void startM3u8LivePlaylistUpdaterIfNeeded();
    // The whole-playlist task the live updater asks for.
    std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url);
    int hlsOpenTs(const std::string& url, int32_t tsNo);
    int32_t getM3U8SegmentNo(const std::string& url, int64_t offset);
    int32_t getM3U8SegmentNoBySequenceNo(const std::string& url, int32_t sequence);
    // Manager queue: a manager event, for the segment task of a parse or the
    // scheduler.
    void onDLEvent(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument);
    // Manager stop: ends the live updater, the external tasks and the
    // segment task of a parse.
    void stop();

    // --- Keys, init sections and external tasks ---

    // `url` of the item opens: its cache index, which the demuxer's reads name.
    int hlsOpenKey(const std::string& url, int32_t tsNo);
    int hlsOpenInitSection(const std::string& url, int32_t tsNo, int32_t initSectionNo);
    void downloadKeyIfNeeded(int32_t tsNo);
    void createM3u8KeyDownloadTask(int32_t tsNo);
    void downloadInitSectionIfNeeded(int32_t tsNo, int32_t initSectionNo);
    void createM3u8InitSectionDownloadTask(int32_t tsNo, int32_t initSectionNo);
    void startExternalDownloadIfNeeded(const std::string& url, const std::string& urlIndex, int64_t rangeStart,
                                       int64_t rangeEnd);
    int closeExternalTask(const std::string& urlIndex);
    void stopAllExternalTask();
    bool hasExternalTask(const std::string& urlIndex);
    void onSuccess(const std::shared_ptr<dl::DLSimpleTask>& task, const std::string& body) override;
    void onFail(const std::shared_ptr<dl::DLSimpleTask>& task) override;
    void handleTsKeyDownloaded();
    // Hex text of the key of a segment, empty when it is unknown.
    std::string getTsKeyContent(int32_t tsNo);
    // Segment data start at 0 of their file; a restarted live stream
    // continues where reading stopped.
    void adjustDataPosition(const DLTaskView& task, DLTaskMessage& message);
    // The task's data end at the end of its file.
    bool isRequestFileEndTask(const DLTaskView& task);

    // --- Parsing while downloading ---

    int parserHls(const MessagePtr& message);
    int parserHlsByContinuousData(const MessagePtr& message, bool isEnd);
    // The main task has finished: whatever contiguous bytes are left and the
    // end of input are parsed and written. Returns the media type.
    int32_t finishHlsParseAtEnd();
    void consumeRemainDataInHlsParserDataCache();
    // Raw bytes of the main resource must not reach the writer any more: the
    // cache file holds the rewritten playlist.
    bool shouldDropRawMainData() const;
    bool isHlsParsing() const;
    bool isHlsParseFinished() const { return _hlsParseFinished.load(); }
    int64_t getHlsParseDurationMs() const;
    int32_t parserM3u8File(const std::string& directory, const std::string& name);
    void reparseHlsIndex();
    bool checkNeedDownloadTsDuringHlsParse();
    void downloadTsDuringHlsParseIfNeeded();
    bool downloadNextTsDuringHlsParseTsIfNeeded(int32_t tsNo);
    std::shared_ptr<DLTaskView> getM3u8PlaylistTaskDuringHlsParse();
    void stopM3u8TsTaskDuringHlsParseIfNeeded();
    // The playlist scheduler took over: no further segment during the parse;
    // returns the running segment task, which joins the manager's tasks.
    std::shared_ptr<dl::DLTask> onPlaylistSchedulerTookOver();
    void setPlaylistContentLength(int64_t length) { _playlistContentLength = length; }

    // --- State read by the manager ---

    // Any thread; the parser is replaced on the manager's queue.
    DLHLSParserPtr getParser() const;
    DLHLSParserDataCachePtr getParserDataCache() const { return _hlsParserDataCache; }
    int32_t getMediaType() const { return _mediaType.load(); }
    void setMediaType(int32_t type) { _mediaType.store(type); }
    void setHlsParseFinished(bool finished) { _hlsParseFinished.store(finished); }
    int64_t getHlsParsedSize() const { return _hlsParsedSize; }
    int32_t getHlsOpenType() const { return _hlsOpenType.load(); }
    bool isHlsPlaylistOpened() const { return _hlsPlaylistOpened; }
    bool isMasterPlaylist() const { return _isMasterPlaylist; }
    int32_t getPlaylistCount() const { return _playlistCount; }
    bool hasAlternateMedia() const { return _hlsHasAlternateMedia; }
    const std::string& getDefaultResolution() const { return _defaultResolution; }
    const std::string& getHighestResolution() const { return _highestResolution; }
    const std::string& getDefaultBandwidth() const { return _defaultBandwidth; }
    const std::string& getMaxBandwidth() const { return _maxBandwidth; }
    const std::vector<ResolutionItem>& getResolutionItems() const { return _resolutionItems; }
    int32_t getTsDuringHlsParseState() const { return _tsDuringHlsParseState; }
    bool isSkipTsDownloadDuringHlsParse() const { return _skipTsDownloadDuringHlsParse; }
    std::shared_ptr<dl::DLTask> getTsTaskDuringHlsParse() const { return _tsTaskDuringHlsParse; }
    int64_t getFreeFlowDownloadedBytes() const { return _freeFlowDownloadedBytes.load(); }
    std::shared_ptr<dl::DLM3u8LivePlaylistUpdater> getLivePlaylistUpdater() const { return _livePlaylistUpdater; }
    // A same-source switch brings its own parsed playlist.
    void setParser(DLHLSParserPtr parser) { replaceParser(std::move(parser)); }
    void setHlsParsedSize(int64_t size) { _hlsParsedSize = size; }
    bool isTsDownloadStartedDuringHlsParse() const { return _tsDownloadStartedDuringHlsParse; }
    int64_t getPlaylistContentLength() const { return _playlistContentLength; }

private:
    std::shared_ptr<DLHlsManagerHost> host() const { return _host.lock(); }
    void resetParse();
    void replaceParser(DLHLSParserPtr parser);
    void takeVariantOver(DLHlsManagerHost& host, const std::string& name);
    int refreshLivePlaylist(DLHlsManagerHost& host, const std::string& name);
    bool startTsTaskDuringHlsParse(DLHlsManagerHost& host, int32_t tsNo);

    const std::weak_ptr<DLHlsManagerHost> _host;
    const std::string _urlIndex;
    const DLHlsConfig _config;

    // Manager queue; replaced under _parserLock, read elsewhere under it.
    mutable std::mutex _parserLock;
    DLHLSParserPtr _hlsParser;
    DLHLSParserDataCachePtr _hlsParserDataCache;
    std::atomic<int32_t> _mediaType{kDLMediaTypeUnknown};
    // Also read by the cache writer's thread (isHlsParsing).
    std::atomic<bool> _hlsParseFinished{false};
    // Also read by the statistics collector's thread.
    std::atomic<int64_t> _hlsParsedSize{0};
    std::atomic<bool> _isMasterPlaylist{false};
    std::atomic<int32_t> _playlistCount{0};
    std::atomic<bool> _hlsHasAlternateMedia{false};
    std::string _defaultResolution;
    std::string _highestResolution;
    std::string _defaultBandwidth;
    std::string _maxBandwidth;
    std::vector<ResolutionItem> _resolutionItems;
    std::atomic<bool> _tsDownloadStartedDuringHlsParse{false};
    bool _skipTsDownloadDuringHlsParse = false;
    std::atomic<int32_t> _tsDuringHlsParseState{kTsDuringParseRunning};
    std::shared_ptr<dl::DLTask> _tsTaskDuringHlsParse;
    std::atomic<int64_t> _playlistContentLength{-1};
    bool _hlsPlaylistOpened = false;
    std::shared_ptr<dl::DLM3u8LivePlaylistUpdater> _livePlaylistUpdater;
    std::atomic<int64_t> _freeFlowDownloadedBytes{0};
    std::string _firstTsKeyContent;

    // Demuxer thread, under _hlsOpenMutex.
    std::string _hlsPlaylistFilename;
    std::mutex _hlsOpenMutex;

    std::atomic<int32_t> _hlsOpenType{0};

    // A leaf lock: nothing is called while it is held.
    std::mutex _externalTasksLock;
    std::map<std::string, std::shared_ptr<dl::DLSimpleTask>> _externalTasks;
};

using DLHlsSessionPtr = std::shared_ptr<DLHlsSession>;

}  // namespace velora
