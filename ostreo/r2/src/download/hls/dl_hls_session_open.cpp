// Opening playlists and segments for the demuxer, the variant take-over and
// the live refresh.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

// Calls its function when the last owner lets go: the end of a posted task,
// run or dropped, wakes the waiting demuxer thread.
class HlsPostCallback {
public:
    explicit HlsPostCallback(std::function<void()> function) : _function(std::move(function)) {}
    // Destructors are noexcept by default, so an exception that escaped here would end the
    // process. It is swallowed instead, and an empty function is skipped.
    ~HlsPostCallback() {
        try {
            if (_function) _function();
        } catch (...) {
        }
    }
    // A copy would call the function once more when it was destroyed, so several owners share one
    // object through a shared_ptr instead.
    HlsPostCallback(const HlsPostCallback&) = delete;
    HlsPostCallback& operator=(const HlsPostCallback&) = delete;

private:
    std::function<void()> _function;
};

// A data message owning a copy of `text`; no bytes when the copy fails.
turbo::refcount_ptr<DLTaskMessage> hlsTextMessage(const std::string& urlIndex, const std::string& text) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageData;
    message->_state = kDLTaskStateDownloading;
    message->_urlIndex = urlIndex;
    message->_position = 0;
    // Empty text ends here because malloc(0) may return either null or a pointer, which would make
    // the failure check below ambiguous.
    if (text.empty()) return message;
    auto* bytes = static_cast<uint8_t*>(std::malloc(text.size()));
    if (bytes == nullptr) return message;
    std::memcpy(bytes, text.data(), text.size());
    // The length is set only together with the buffer, so a failed allocation cannot leave a
    // length without bytes behind it.
    message->_data = bytes;
    message->_length = static_cast<int64_t>(text.size());
    return message;
}

// Shared by the demuxer thread and the queued task; the mutex guards both waiting and result.
// Since result starts at 0, an open whose task was dropped before it ran returns 0.
struct HlsOpenWait {
    std::mutex mutex;
    std::condition_variable condition;
    bool waiting = true;
    int result = 0;
};

}  // namespace

// The host is held weakly, so a session does not keep it alive. Methods that need it take a strong
// reference through host() and give up early when that comes back null.
DLHlsSession::DLHlsSession(std::weak_ptr<DLHlsManagerHost> host, std::string urlIndex, DLHlsConfig config)
    : _host(std::move(host)),
      _urlIndex(std::move(urlIndex)),
      _config(std::move(config)),
      _hlsParser(new DLHLSParser()),
      _hlsParserDataCache(new DLHLSParserDataCache()) {}

DLHlsSession::~DLHlsSession() {
    if (_livePlaylistUpdater) _livePlaylistUpdater->stop();
}

// Returns a reference into `urls`, so the struct must outlive the result. Switch addresses come
// before the recorded one, and that before the main ones; the flag skips both redirect addresses.
// With redirUrl "redir" and httpsUrl "https" alone, the result is "redir", or "https" when
// redirects are ignored.
const std::string& DLHlsSession::chooseMainRequestUrl(const DLMainRequestUrls& urls, bool ignoreRedirectUrlWhenStart) {
    if (!urls.switchRedirUrl.empty() && !ignoreRedirectUrlWhenStart) return urls.switchRedirUrl;
    if (!urls.switchUrl.empty()) return urls.switchUrl;
    if (!urls.recordSwitchUrl.empty()) {
        VLOGD("recordSwitchUrl:%s", dl::URLUtils::getRedactedURL(urls.recordSwitchUrl).c_str());
        return urls.recordSwitchUrl;
    }
    if (!urls.redirUrl.empty() && !ignoreRedirectUrlWhenStart) return urls.redirUrl;
    if (!urls.httpsUrl.empty()) return urls.httpsUrl;
    return urls.url;
}

// Hands the open to the manager queue and blocks the calling demuxer thread until the task is gone
// or the play is given up. Returns what innerHlsOpenPlaylist returned, 0 for a task that never
// ran, or kHlsOpenExit when the wait is abandoned.
int DLHlsSession::hlsOpenPlaylist(const std::string& name, AVDictionary** options) {
    VLOGD("enter filename:%s", dl::URLUtils::getRedactedURL(name).c_str());
    auto owner = host();
    if (!owner) return kHlsOpenExit;
    // The presence of the key decides, not its value: an entry with an empty string switches
    // memory mode on as well.
    if (options != nullptr && av_dict_get(*options, "force_memory_mode", nullptr, 0) != nullptr) {
        if (auto writer = owner->getCacheWriter()) writer->updateMemoryMode(true);
    }
    // Held through the whole wait, so opens run one at a time and a second caller queues up behind
    // the first.
    std::lock_guard<std::mutex> openLock(_hlsOpenMutex);
    // A changed name drops the cached entry before the task is posted, so the new playlist does
    // not meet the old one's content. The first open has no earlier name and skips this.
    if (!_hlsPlaylistFilename.empty() && _hlsPlaylistFilename != name) {
        VLOGD("delete old play list idxAndContent");
        owner->deleteCacheIdxAndContent(_urlIndex);
    }
    _hlsPlaylistFilename = name;

    // One wait per open: a late wake-up of an open given up earlier cannot
    // end this one.
    auto wait = std::make_shared<HlsOpenWait>();
    {
        auto wake = std::make_shared<HlsPostCallback>([wait] {
            {
                std::lock_guard<std::mutex> lock(wait->mutex);
                wait->waiting = false;
            }
            wait->condition.notify_all();
        });
        // The queue's task owns the wake-up: it fires when the task has run
        // and gone, or at once when the queue refuses it.
        owner->postToManagerQueue([self = shared_from_this(), name, wake, wait]() mutable {
            const int result = self->innerHlsOpenPlaylist(name);
            {
                std::lock_guard<std::mutex> lock(wait->mutex);
                wait->result = result;
            }
            // Dropped only after the result is stored, so a woken demuxer reads the finished value
            // and not the initial 0.
            wake.reset();
        });
    }

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(wait->mutex);
            // Waiting in slices lets the loop look at the exit conditions below between two waits.
            // The predicate is tested first, so an open that has finished wins over an
            // interruption that comes at the same time.
            if (wait->condition.wait_for(lock, std::chrono::milliseconds(kHlsOpenWaitSliceMs),
                                         [&] { return !wait->waiting; })) {
                VLOGD("exit filename:%s", dl::URLUtils::getRedactedURL(name).c_str());
                return wait->result;
            }
        }
        if (!owner->isManagerRunning()) {
            VLOGD("not running exit");
            return kHlsOpenExit;
        }
        auto provider = owner->copyDownloadInfoProvider();
        if (!provider) {
            VLOGD("downloadInfoProvider is null exit");
            return kHlsOpenExit;
        }
        if (provider->isInterruptedBySeek()) {
            VLOGD("is interrupted for seek exit");
            return kHlsOpenExit;
        }
        if (provider->isReadInterrupted()) {
            VLOGD("is interrupted for readInterrupt, exit");
            return kHlsOpenExit;
        }
    }
}

// Does the open on the manager queue. A live stream goes to the updater's latest text; anything
// else makes `name` the new main download.
int DLHlsSession::innerHlsOpenPlaylist(const std::string& name) {
    auto owner = host();
    if (!owner) return 0;
    VLOGD("_hlsParseFinished:%d, _mediaType:%d, filename:%s, redir:%s", _hlsParseFinished.load() ? 1 : 0,
          _mediaType.load(), dl::URLUtils::getRedactedURL(name).c_str(),
          dl::URLUtils::getRedactedURL(owner->getRedirUrl()).c_str());
    startM3u8LivePlaylistUpdaterIfNeeded();
    if (_livePlaylistUpdater) return refreshLivePlaylist(*owner, name);
    // Comes before the take-over, which reads the switch state to decide whether the running
    // download may be replaced.
    owner->handleSwitchSourceIfNeed();
    takeVariantOver(*owner, name);
    return 0;
}

// Points the main download at the variant the demuxer picked from the master playlist. The host's
// stop lock is held throughout, so whoever else takes that lock cannot come between stopping the
// old tasks and starting the new download.
void DLHlsSession::takeVariantOver(DLHlsManagerHost& owner, const std::string& name) {
    std::lock_guard<std::mutex> stopLock(owner.stopLock());
    // The demuxer re-opened the playlist it is already playing.
    if (_hlsPlaylistOpened && name == owner.getRedirUrl()) return;
    // Read while the master's variant table is still there; resetParse below clears it. For a
    // variant listed with BANDWIDTH=1400000 this yields "1400000".
    const std::string bandwidth = _hlsParser ? _hlsParser->getCurrentBandWidth(name) : std::string();
    owner.setRedirUrl(name);
    // After a same-source switch the switched download stays.
    if (owner.getSwitchState() == kSwitchStateSwitched) return;
    owner.stopAllTasks();
    if (auto writer = owner.getCacheWriter()) {
        // The old tasks are already stopped at this point, so they do not write into the file that
        // is deleted and given its new address here.
        writer->deleteFile(_urlIndex);
        writer->resetUrlIndex(_urlIndex);
        writer->setDestUrl(_urlIndex, name);
        VLOGD("currentBandWidth %s", bandwidth.c_str());
        writer->setBandWidth(_urlIndex, bandwidth);
    }
    // The master may have been told complete already, which stopped the
    // scheduler: the variant would then never be fetched.
    owner.restartMainDownload();
    resetParse();
    owner.switchDLSchedulerIfNeeded();
    owner.postDLEvent(DLEventHlsPlaylistParsed, nullptr, -1);
    _hlsPlaylistOpened = true;
}

// Replaces the cached playlist with the updater's latest text, numbered on from the segments
// already known. Returns 0 also when there is no text yet, and a negative value once the updater
// has stopped on errors.
int DLHlsSession::refreshLivePlaylist(DLHlsManagerHost& owner, const std::string& name) {
    if (_livePlaylistUpdater->isStoppedByErrors()) {
        // A reload that waited out the time-out fails as a stalled read does.
        const bool timedOut =
            _livePlaylistUpdater->getLastErrorCode() == dl::DLM3u8LivePlaylistUpdater::kReloadTimedOut;
        return timedOut ? AVERROR(ETIMEDOUT) : -1;
    }
    const std::string mainUrl = owner.getMainRequestUrl();
    const std::string latest = _livePlaylistUpdater->getLatestPlaylistData();
    if (latest.empty()) {
        VLOGW("playlist not updated: %s", dl::URLUtils::getRedactedURL(mainUrl).c_str());
        return 0;
    }
    DLHLSParserPtr parser(new DLHLSParser());
    std::string text;
    parser->probe(latest.data(), latest.size());
    parser->setBaseUrl(mainUrl);
    parser->parse(latest.data(), latest.size(), text);
    // parseFinish takes the rewritten text too, so the size given to the writer below is read only
    // after this call.
    _mediaType.store(parser->parseFinish(text));
    // Parser durations are in milliseconds and the updater wants microseconds: three 6 s segments
    // give 18000 ms, passed on as 18000000.
    if (parser->getLivePlaylistDurationMs() > 0) {
        _livePlaylistUpdater->setPlaylistDuration(parser->getLivePlaylistDurationMs() * 1000);
    }
    // Must run before replaceParser, while _hlsParser is still the previous one. Known segments 10
    // to 12 merged with a text of 12 to 14 make five segments, and 10 to 12 keep the indexes 0 to
    // 2.
    parser->updateWithLiveBaseParser(_hlsParser);
    replaceParser(parser);

    auto writer = owner.getCacheWriter();
    if (writer) {
        writer->resetUrlIndex(_urlIndex);
        writer->setFileSize(_urlIndex, static_cast<int64_t>(text.size()));
        writer->setMediaType(static_cast<DLMediaType>(_mediaType.load()));
        writer->setHlsURLs(_hlsParser->getSegmentUrls());
        writer->notifyProbeM3u8MediaType();
    }
    if (_mediaType.load() == kDLMediaTypeM3u8Vod) {
        // The live playlist has ended: it is an on-demand playlist from now on.
        _livePlaylistUpdater->stop();
        // Without an updater the next open takes the variant path, and the redirect address and
        // opened flag set below make it return there for the same name.
        _livePlaylistUpdater.reset();
        owner.setRedirUrl(name);
        _hlsParseFinished = true;
        _hlsPlaylistOpened = true;
        if (writer) {
            writer->updateDiskMode();
            writer->setDestUrl(_urlIndex, name);
            writer->setBandWidth(_urlIndex, _hlsParser->getCurrentBandWidth(name));
        }
        owner.switchDLSchedulerIfNeeded();
    }
    // Sent after the writer was reset and told the new size, so the text lands in an emptied
    // entry.
    owner.handleDLTaskMessage(hlsTextMessage(_urlIndex, text), false);
    VLOGD("updated playlist: %s", dl::URLUtils::getRedactedURL(name).c_str());
    return 0;
}

// Does nothing once an updater exists, so it can be called on each open. It also waits for a
// writer, because live playlists are switched to memory mode first.
void DLHlsSession::startM3u8LivePlaylistUpdaterIfNeeded() {
    auto owner = host();
    if (!owner || _livePlaylistUpdater) return;
    auto writer = owner->getCacheWriter();
    if (!writer || !owner->isM3u8LiveStream()) return;
    writer->updateMemoryMode(true);
    auto looper = _config.liveUpdaterLooper ? _config.liveUpdaterLooper : turbo::Looper::defaultLooper();
    _livePlaylistUpdater =
        std::make_shared<dl::DLM3u8LivePlaylistUpdater>(owner->getMainRequestUrl(), owner->getParamProvider(), looper);
    if (_hlsParser && _hlsParser->getLivePlaylistDurationMs() > 0) {
        _livePlaylistUpdater->setPlaylistDuration(_hlsParser->getLivePlaylistDurationMs() * 1000);
    }
    _livePlaylistUpdater->setNetworkTimeout(_config.networkTimeoutUs);
    // Counted only for free-flow reports; the session may be gone by then.
    std::weak_ptr<DLHlsSession> weak = weak_from_this();
    _livePlaylistUpdater->setDataCallback([weak](uint64_t bytes) {
        auto self = weak.lock();
        if (!self || self->_config.freeFlowEnable != "1") return;
        // fetch_add returns the value before the addition, so the bytes are added again to report
        // the total including this piece.
        const int64_t total =
            self->_freeFlowDownloadedBytes.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes);
        if (auto owner = self->host()) owner->sendInfo(DLInfoMsgFreeFlowBytes, total, 0, std::string());
    });
    _livePlaylistUpdater->start();
}

std::shared_ptr<dl::DLTask> DLHlsSession::createHlsPlaylistDLTask(const std::string& url) {
    auto owner = host();
    if (!owner) return nullptr;
    return owner->doCreateDLTask(_urlIndex, url, -1, -1, -1, true);
}

// `url` is the segment's cache index, as the demuxer's reads name it.
int DLHlsSession::hlsOpenTs(const std::string& url, int32_t tsNo) {
    _hlsOpenType.store(kHlsOpenTypeTs);
    auto owner = host();
    if (!owner) return -1;
    auto writer = owner->getCacheWriter();
    if (_config.enablePerformanceOptimize && !writer) return -1;
    if (writer) {
        const int32_t opened = writer->hlsOpenTs(url, tsNo);
        if (_config.enablePerformanceOptimize && opened < 0) return opened;
    }
    owner->postDLEvent(DLEventHlsOpenTs, nullptr, tsNo);
    return 0;
}

int32_t DLHlsSession::getM3U8SegmentNo(const std::string& url, int64_t offset) {
    auto parser = getParser();
    return parser ? parser->getSegmentNo(url, offset) : -1;
}

int32_t DLHlsSession::getM3U8SegmentNoBySequenceNo(const std::string& url, int32_t sequence) {
    auto parser = getParser();
    return parser ? parser->getSegmentNoBySequenceNo(url, sequence) : -1;
}

// Events of the segment task that runs during playlist parsing are handled here and stop here; the
// others go on to the scheduler. Nothing is handled once the manager has stopped.
void DLHlsSession::onDLEvent(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument) {
    auto owner = host();
    if (!owner || !owner->isManagerRunning()) return;
    if (task && task == _tsTaskDuringHlsParse) {
        if (event == DLEventTaskError) {
            _tsTaskDuringHlsParse->stop();
            _tsTaskDuringHlsParse.reset();
            _tsDuringHlsParseState = kTsDuringParseFailed;
        } else if (event == DLEventTaskFinish) {
            // Read before the reset below, because `task` is a reference and may name the very
            // member that is being cleared.
            const int32_t tsNo = task->getSegmentNumber();
            _tsTaskDuringHlsParse->stop();
            _tsTaskDuringHlsParse.reset();
            // The state becomes finished only when no further segment download was started after
            // this one.
            if (!downloadNextTsDuringHlsParseTsIfNeeded(tsNo)) _tsDuringHlsParseState = kTsDuringParseFinished;
        }
        return;
    }
    if (!owner->forwardEventToScheduler(event, task, argument)) {
        VLOGW("_onDLEvent error no _DLScheduler %d", event);
    }
}

// Also clears the updater, so a later open of a live stream can create a new one; the destructor
// merely stops it.
void DLHlsSession::stop() {
    if (_livePlaylistUpdater) {
        _livePlaylistUpdater->stop();
        _livePlaylistUpdater.reset();
    }
    stopAllExternalTask();
    stopM3u8TsTaskDuringHlsParseIfNeeded();
}

}  // namespace velora
