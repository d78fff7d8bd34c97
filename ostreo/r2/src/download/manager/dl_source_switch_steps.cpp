/*
 * Turns the check task's messages into a decision on whether a new URL can replace the current
 * source. Playlist bytes are parsed until the media type is settled, then the source is vetted and
 * either adopted directly or first compared with what the session already knows. A playlist of
 * variants sends the flow round once more, with a new check task for the chosen variant. The
 * shared switch object carries results between these steps: its URLs, headers, parser and task are
 * touched under the host's state lock, which must not be held on entry.
 */
#include "ostreo/r2/src/download/manager/dl_source_switch_steps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/manager/dl_source_switch.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

// The switch object holds atomics and cannot be copied, so it is used by reference and must
// outlive this object.
DLSourceSwitchSteps::DLSourceSwitchSteps(DLSourceSwitchHost& host, DLSourceSwitch& switching)
    : _host(host), _sw(switching) {}

void DLSourceSwitchSteps::handleMessage(const std::shared_ptr<DLTask>& task,
                                        const turbo::refcount_ptr<DLTaskMessage>& message) {
    switch (message->_type) {
        case kDLTaskMessageData:
            if (message->_length > 0 && message->_data != nullptr) parsePlaylist(message, false);
            // A settled type starts the comparison in mid-download. Once the first bytes probe as
            // a plain file, for example, nothing more needs to be fetched.
            if (_sw.parseFinished) {
                _host.changeSwitchState(kDLSwitchStateComparing);
                handleSwitchSourceIfNeeded();
            }
            return;
        case kDLTaskMessageHead: {
            if (!message->_httpParams) return;
            const net::qo::HttpParams& params = *message->_httpParams;
            const int32_t code = params.GetResponseCode();
            // Any other status leaves contentLength as it was and does not end the switch here;
            // failure comes through the error state or the later vetting.
            if (code != 200 && code != 206) {
                VLOGW("unknown rest_code %d", code);
                return;
            }
            _host.parseCookies(message->_urlIndex, URLUtils::getDomainFromURL(task->getUrl()), params);
            // A partial reply's body can be shorter than the whole resource, so the larger figure
            // wins: 1000 and 50000 give 50000.
            _sw.contentLength = std::max(params.GetContentLen(), params.GetLengthFromContentRange());
            return;
        }
        case kDLTaskMessageState:
            break;
        default:
            return;
    }
    switch (message->_state) {
        case kDLTaskStateFinished:
            // The end of the download settles parsing even if no type was recognised; vetting then
            // rejects the unknown type with failure 2.
            if (!_sw.parseFinished) {
                parsePlaylist(message, true);
                _sw.parseFinished = true;
            }
            _host.changeSwitchState(kDLSwitchStateComparing);
            handleSwitchSourceIfNeeded();
            break;
        case kDLTaskStateError:
            // The host gets the first chance to start another check task. Only when it declines
            // does the switch fail, keeping the task's own error code.
            if (!_host.recreateCheckTaskAfterError(task->getErrorCode())) fail(7, task->getErrorCode());
            break;
        case kDLTaskStateRedirect: {
            std::string target;
            if (message->_data != nullptr && message->_length > 0) {
                target.assign(reinterpret_cast<const char*>(message->_data), static_cast<size_t>(message->_length));
            }
            {
                std::lock_guard guard(_host.stateLock());
                // parsePlaylist prefers this address to url as the parser's base. An empty
                // redirect payload clears it, which brings url back into use.
                _sw.redirUrl = target;
            }
            VLOGD("handle redirect to new url %s", URLUtils::getRedactedURL(target).c_str());
            break;
        }
        case kDLTaskStateIntercept: {
            VLOGD("kDLTaskMessageState: kDLTaskStateInterceptRequest");
            std::string text;
            if (message->_data != nullptr && message->_length > 0) {
                text.assign(reinterpret_cast<const char*>(message->_data), static_cast<size_t>(message->_length));
            }
            _host.notifyInterceptRequest(task, text);
            break;
        }
        default:
            VLOGD("unhandled state %d", static_cast<int>(message->_state));
            break;
    }
}

// Feeds one message to the parser and keeps the text it hands back. The return value is 0 on every
// path, so callers read the outcome from mediaType and parseFinished.
int DLSourceSwitchSteps::parsePlaylist(const turbo::refcount_ptr<DLTaskMessage>& message, bool finish) {
    // After the type is VOD or parsing is finished, later bytes are ignored, so the collected
    // chunks stay as they are.
    if (_sw.mediaType.load() == velora::kDLMediaTypeM3u8Vod || _sw.parseFinished) {
        _sw.parseFinished = true;
        return 0;
    }
    velora::DLHLSParserPtr parser;
    std::string base;
    {
        // Parser and base URL are copied out so that parsing runs without holding the lock.
        std::lock_guard guard(_host.stateLock());
        parser = _sw.hlsParser;
        base = _sw.redirUrl.empty() ? _sw.url : _sw.redirUrl;
    }
    if (!parser) return 0;
    const char* data = reinterpret_cast<const char*>(message->_data);
    const size_t size = message->_data != nullptr && message->_length > 0 ? static_cast<size_t>(message->_length) : 0;
    // Probing repeats with each non-empty message while the type is unknown. The base URL is set
    // before the same bytes are parsed below.
    if (_sw.mediaType.load() == velora::kDLMediaTypeUnknown && size > 0) {
        _sw.mediaType.store(parser->probe(data, size));
        parser->setBaseUrl(base);
    }
    const int32_t type = _sw.mediaType.load();
    if (type == velora::kDLMediaTypeM3u8Live || type == velora::kDLMediaTypeM3u8Other) {
        std::string out;
        // The parser may revise the type with each call, for example from Live to VOD, which
        // settles parsing just below.
        _sw.mediaType.store(finish ? parser->parseFinish(out) : parser->parse(data, size, out));
        if (!out.empty()) {
            // parsedSize stays equal to the total length of the stored chunks: outputs of 300 and
            // 200 bytes give 500. It later serves as the file size.
            _sw.parsedSize += static_cast<int64_t>(out.size());
            _sw.playlistChunks.push_back(std::move(out));
        }
    }
    const int32_t now = _sw.mediaType.load();
    // Live and Other remain open here, because more bytes can still change them; for these the end
    // of the download sets the flag.
    if (now == velora::kDLMediaTypeFile || now == velora::kDLMediaTypeM3u8Vod) _sw.parseFinished = true;
    return 0;
}

void DLSourceSwitchSteps::handleSwitchSourceIfNeeded() {
    VLOGD("_mediaType:%d, switch mediaType:%d, switch state:%d", _host.hlsSession()->getMediaType(),
          _sw.mediaType.load(), _sw.state.load());
    // An empty url marks a switch that has already ended. The state lock is released on return,
    // which matters because dropTask takes it again below.
    auto stateAllows = [this] {
        if (_sw.state.load() != kDLSwitchStateComparing) {
            VLOGW("switch state is not allow, switch state:%d", _sw.state.load());
            return false;
        }
        std::lock_guard guard(_host.stateLock());
        if (_sw.url.empty()) {
            VLOGW("switch task already end ");
            return false;
        }
        return true;
    };
    if (!stateAllows()) return;
    {
        std::lock_guard stop(_host.stopLock());
        // The test is repeated because the state or the url may have changed while this thread
        // waited for the stop lock.
        if (!stateAllows()) return;
        // Vetting needs the Switching state first: neither Failed nor Requested can be reached
        // from Comparing.
        _host.changeSwitchState(kDLSwitchStateSwitching);
        _sw.dropTask(_host.stateLock());
        // False covers both a failure already recorded and a variant check just started, so there
        // is nothing left to do here but return.
        if (!checkNewSourceIsMatchAndReady()) {
            VLOGW("new source is not match or ready.");
            return;
        }
    }
    auto w = _host.writer();
    const bool hasData = w && w->getDataSize(_host.urlIndex()) >= 1;
    // When the session has finished parsing a playlist of type Other and the new source is VOD,
    // comparing would only put the state back to Comparing. The variant is therefore taken
    // directly even though data is cached.
    const bool takeVariantDirectly = _sw.mediaType.load() == velora::kDLMediaTypeM3u8Vod &&
                                     _host.hlsSession()->isHlsParseFinished() &&
                                     _host.hlsSession()->getMediaType() == velora::kDLMediaTypeM3u8Other;
    if (hasData && !takeVariantDirectly) {
        switchAfterComparing();
    } else {
        switchDirectly();
    }
}

// Returns true when the source may be adopted. Otherwise it has either called fail with the code
// chosen below or started a check of the variant playlist, in which case the switch is still
// alive.
bool DLSourceSwitchSteps::checkNewSourceIsMatchAndReady() {
    int32_t failed = 0;
    switch (_sw.mediaType.load()) {
        case velora::kDLMediaTypeUnknown:
            failed = 2;
            break;
        case velora::kDLMediaTypeFile:
            // A file is matched by its length, so an unknown one (-1) or zero cannot be accepted.
            if (_sw.contentLength <= 0) failed = 6;
            break;
        case velora::kDLMediaTypeM3u8Vod:
            break;
        case velora::kDLMediaTypeM3u8Live:
            failed = 1;
            break;
        case velora::kDLMediaTypeM3u8Other: {
            velora::DLHLSParserPtr parser;
            std::string header;
            {
                std::lock_guard guard(_host.stateLock());
                parser = _sw.hlsParser;
                header = _sw.requestHeader;
            }
            const int32_t count = parser ? parser->getPlaylistCount() : 0;
            if (count <= 0) {
                failed = 3;
                break;
            }
            // A single variant needs no choice. With several, the bandwidth recorded for the cache
            // must select one: three variants and an empty bandwidth, also the result of having no
            // writer, end in failure 4.
            if (count > 1) {
                auto w = _host.writer();
                const std::string bandwidth = w ? w->getBandWidth(_host.urlIndex()) : std::string();
                const bool chosen = !bandwidth.empty() && parser->choosePlayList(bandwidth);
                VLOGD("recordBandWidth %s chooseSuccess %d", bandwidth.c_str(), chosen ? 1 : 0);
                if (!chosen) {
                    failed = 4;
                    break;
                }
            }
            // Read the address now, since clearTaskInfo replaces the parser it comes from.
            const std::string variant = parser->getCurPlaylistUrl();
            if (variant.empty()) {
                failed = 5;
                break;
            }
            // The variant playlist is what gets compared: check it next.
            clearTaskInfo();
            {
                // This must follow clearTaskInfo, which empties redirUrl. Storing the variant here
                // makes it the base URL when its own playlist is parsed.
                std::lock_guard guard(_host.stateLock());
                _sw.redirUrl = variant;
            }
            _host.changeSwitchState(kDLSwitchStateRequested);
            _host.createCheckTask(variant, header);
            return false;
        }
        default:
            break;
    }
    if (failed == 0) return true;
    fail(failed, 0);
    return false;
}

// Adopts the source without comparing. The session and the writer take over its type, parser and
// sizes before switchToNewSource does the steps common to both routes.
void DLSourceSwitchSteps::switchDirectly() {
    VLOGD("direct switch same source, switch mediaType:%d.", _sw.mediaType.load());
    _host.forceErrorOnRunningTasks();
    const int32_t type = _sw.mediaType.load();
    _host.hlsSession()->setMediaType(type);
    auto w = _host.writer();
    if (w) w->setMediaType(static_cast<velora::DLMediaType>(type));
    // A plain file is sized by the server's length, a VOD playlist by the bytes of its parsed
    // text.
    int64_t size = _sw.contentLength;
    if (type == velora::kDLMediaTypeM3u8Vod) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_host.stateLock());
            parser = _sw.hlsParser;
        }
        // Session and switch now share one parser, which switchToNewSource detects so as not to
        // merge it with itself.
        _host.hlsSession()->setParser(parser);
        _host.hlsSession()->setHlsParsedSize(_sw.parsedSize);
        if (w && parser) {
            w->resetUrlIndex(_host.urlIndex());
            w->setHlsURLs(parser->getSegmentUrls());
            w->notifyProbeM3u8MediaType();
        }
        fillHlsData();
        size = _sw.parsedSize;
    }
    _host.hlsSession()->setHlsParseFinished(_sw.parseFinished);
    if (w) w->setFileSize(_host.urlIndex(), size);
    _host.updateContentLength();
    switchToNewSource();
}

// Judges the new source by the session's current type. Going back to Comparing means no verdict
// yet and leaves the switch open for another call; the other outcomes are adoption or a failure
// code.
void DLSourceSwitchSteps::switchAfterComparing() {
    const int32_t current = _host.hlsSession()->getMediaType();
    const int32_t next = _sw.mediaType.load();
    switch (current) {
        case velora::kDLMediaTypeUnknown:
            // While the current source is still being parsed its type may yet become known, so the
            // switch waits. Once parsing has finished, an unknown type is final.
            if (!_host.hlsSession()->isHlsParseFinished()) {
                _host.changeSwitchState(kDLSwitchStateComparing);
            } else {
                fail(13, 0);
            }
            return;
        case velora::kDLMediaTypeFile: {
            if (next != velora::kDLMediaTypeFile) {
                fail(9, 0);
                return;
            }
            auto w = _host.writer();
            const int64_t cached = w ? w->getFileSize(_host.urlIndex()) : 0;
            // Equal, positive lengths are the whole test for files: 1000 against 1000 switches,
            // 1000 against 1001 fails with 11. Without a writer the cached length counts as 0 and
            // cannot match.
            if (_sw.contentLength >= 1 && _sw.contentLength == cached) {
                switchToNewSource();
            } else {
                fail(11, 0);
            }
            return;
        }
        case velora::kDLMediaTypeM3u8Vod: {
            velora::DLHLSParserPtr mine;
            velora::DLHLSParserPtr theirs;
            {
                std::lock_guard guard(_host.stateLock());
                mine = _host.hlsSession()->getParser();
                theirs = _sw.hlsParser;
            }
            if (!mine || !theirs) {
                fail(10, 0);
                return;
            }
            VLOGD("kDLMediaTypeM3u8 _mediaType %d switch mediaType %d getTotalDurationMs %d %d segmentCount %d %d",
                  current, next, mine->getTotalDurationMs(), theirs->getTotalDurationMs(), mine->segmentCount(),
                  theirs->segmentCount());
            if (current != next) {
                fail(9, 0);
                return;
            }
            // Duration, segment count, key method and playlist count must all agree, whereas
            // segment URLs may differ. Two playlists of 60000 ms with 10 and 11 segments fail with
            // 10.
            if (mine->getTotalDurationMs() == theirs->getTotalDurationMs() &&
                mine->segmentCount() == theirs->segmentCount() && mine->getKeyMethod() == theirs->getKeyMethod() &&
                mine->getPlaylistCount() == theirs->getPlaylistCount()) {
                VLOGD("switchToNewSource");
                switchToNewSource();
            } else {
                fail(10, 0);
            }
            return;
        }
        case velora::kDLMediaTypeM3u8Live:
            if (!_host.hlsSession()->isHlsParseFinished()) {
                _host.changeSwitchState(kDLSwitchStateComparing);
            } else {
                fail(12, 0);
            }
            return;
        case velora::kDLMediaTypeM3u8Other:
            _host.changeSwitchState(kDLSwitchStateComparing);
            return;
        default:
            return;
    }
}

// Points the session and cache at the new source, gets the scheduler going again and reports
// success. It expects the Switching state, the only one that leads to Succeeded.
void DLSourceSwitchSteps::switchToNewSource() {
    auto w = _host.writer();
    if (_sw.mediaType.load() == velora::kDLMediaTypeM3u8Vod) {
        VLOGD("setSwitchUrlList");
        velora::DLHLSParserPtr mine;
        velora::DLHLSParserPtr theirs;
        {
            std::lock_guard guard(_host.stateLock());
            mine = _host.hlsSession()->getParser();
            theirs = _sw.hlsParser;
        }
        // The session keeps its own parser and takes the addresses from the new one. After a
        // direct switch both are the same object and the merge is skipped.
        if (mine && theirs && mine.get() != theirs.get()) mine->updateUrlsWithSwitchParser(theirs);
        if (w) {
            // The old playlist data has to go before fillHlsData writes the new text from offset
            // 0.
            w->cleanDataAndDeleteFile(_host.urlIndex());
            w->notifyProbeM3u8MediaType();
        }
        _host.hlsSession()->setHlsParsedSize(_sw.parsedSize);
        if (w) w->setFileSize(_host.urlIndex(), _sw.parsedSize);
        fillHlsData();
        // This comes after the merge above, so the writer receives the updated segment addresses.
        if (w && mine) w->setHlsURLs(mine->getSegmentUrls());
    } else if (_host.runningTaskCount() < 2) {
        _host.forceErrorOnRunningTasks();
    }
    if (w) {
        w->setSwitchUrl(_host.urlIndex(), _host.mainRequestUrl());
        // The request headers of a switch may carry credentials: kept in
        // memory for this manager only, never in the cache index.
        w->setSwitchUrlHeader(_host.urlIndex(), "");
    }
    {
        std::lock_guard guard(_host.stateLock());
        // The headers sent with the check become the ones in force only now that the source is
        // accepted.
        _sw.header = _sw.requestHeader;
    }
    auto provider = _host.provider();
    // Running tasks are cut off at once only if the option reads as 1; an empty or non-numeric
    // text gives 0 and lets them carry on.
    if (provider && std::atoi(provider->getSettingOption("rw.instance.switch_same_source_imm").c_str()) == 1) {
        _host.forceErrorOnRunningTasks();
    }
    if (w) w->updateMemoryMode(false);
    _host.switchSchedulerIfNeeded();
    // A scheduler paused by an error is resumed, otherwise its timer is started; exactly one of
    // the two happens.
    if (_host.isSchedulePausedByError()) {
        _host.resumeSchedulerPausedByError();
    } else {
        _host.startSchedulerTimer();
    }
    succeed();
}

// Replays the stored playlist text into the writer as if it had just been downloaded. It must run
// before succeed or fail, which empty the chunks.
void DLSourceSwitchSteps::fillHlsData() {
    auto w = _host.writer();
    if (!w) return;
    int64_t offset = 0;
    for (const auto& chunk : _sw.playlistChunks) {
        DLTaskMessage message;
        message._type = kDLTaskMessageData;
        message._state = kDLTaskStateDownloading;
        message._urlIndex = _host.urlIndex();
        // Positions run on without gaps: chunks of 300 and 200 bytes are written at 0 and 300.
        message._position = offset;
        message._length = static_cast<int64_t>(chunk.size());
        message._data = static_cast<uint8_t*>(std::malloc(chunk.size()));
        if (message._data == nullptr) return;
        std::memcpy(message._data, chunk.data(), chunk.size());
        w->handleDLTaskMessage(message, false);
        offset += static_cast<int64_t>(chunk.size());
    }
}

// Prepares the switch for a second check within the same run. The url and request headers are
// kept, because an empty url would end the switch.
void DLSourceSwitchSteps::clearTaskInfo() {
    // dropTask locks the state mutex itself, so it has to stay outside the guarded block below.
    _sw.dropTask(_host.stateLock());
    {
        std::lock_guard guard(_host.stateLock());
        _sw.hlsParser = velora::DLHLSParserPtr(new velora::DLHLSParser());
        _sw.redirUrl.clear();
    }
    _sw.mediaType.store(velora::kDLMediaTypeUnknown);
    _sw.parsedSize = 0;
    _sw.contentLength = -1;
    _sw.parseFinished = false;
    _sw.playlistChunks.clear();
}

// The event is posted before the result message, and if the host refuses that first post no result
// is sent. Automatic switches send no result message.
void DLSourceSwitchSteps::succeed() {
    VLOGD("onSwitchSourceSuccessful");
    _host.changeSwitchState(kDLSwitchStateSucceeded);
    _sw.playlistChunks.clear();
    if (!_host.post([this] { _host.runEvent(velora::DLEventSwitchSourceSucceeded); })) return;
    if (!_sw.autoSwitchedM3u8Url.load()) {
        _host.post([this] { _host.sendInfo(DLInfoMsgSwitchSourceResult, 1, 0, ""); });
    }
}

// Ends the switch with a reason. The state must be Checking or Switching, as no other state leads
// to Failed.
void DLSourceSwitchSteps::fail(int32_t type, int32_t code) {
    VLOGD("failedType:%d", type);
    _host.changeSwitchState(kDLSwitchStateFailed);
    _sw.dropTask(_host.stateLock());
    _sw.playlistChunks.clear();
    _sw.failedType.store(type);
    // Only type 7 carries a separate task error: fail(7, 404) stores 7 and 404, while fail(11, 0)
    // stores 11 in both fields.
    _sw.failedCode.store(type == 7 ? code : type);
    // A switch that was not automatic reports its failure and leaves the scheduler alone; the
    // restart below is for automatic ones.
    if (!_sw.autoSwitchedM3u8Url.load()) {
        _host.post([this] { _host.sendInfo(DLInfoMsgSwitchSourceResult, 0, 0, ""); });
        return;
    }
    // An automatic switch falls back on the cached origin's own segment URLs.
    if (_host.hlsSession()->getMediaType() == velora::kDLMediaTypeM3u8Vod) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_host.stateLock());
            parser = _host.hlsSession()->getParser();
        }
        auto w = _host.writer();
        if (w && parser) w->setHlsURLs(parser->getSegmentUrls());
    }
    _host.switchSchedulerIfNeeded();
    _host.startSchedulerTimer();
}

}  // namespace dl
