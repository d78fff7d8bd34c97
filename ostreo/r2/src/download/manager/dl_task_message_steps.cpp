/*
 * Turns the messages of download tasks into writes to the cache, figures, state and events. A head
 * is checked first, and a rejected one ends its task before the writer sees it; an accepted one
 * gets its final size put into the message and then goes to the writer. Data goes to the writer
 * or, while the main URL's playlist is still being parsed, to the parser. Finished and failed
 * tasks end in onTaskDone and notifyTaskError, which post the event once the state is up to date.
 * The texts in the state are touched under the host's state lock.
 */
#include "ostreo/r2/src/download/manager/dl_task_message_steps.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/dl_index.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/manager/dl_flow_control.h"
#include "ostreo/r2/src/download/manager/dl_task_message_state.h"
#include "ostreo/r2/src/download/manager/dl_transfer_figures.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Error a live single stream ends with when its body ends (it never should).
constexpr int32_t kLiveFlvStreamEndedError = -1162235717;

bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        // A text shorter than the prefix fails here, so "HI" does not match "HIT"; an empty prefix
        // matches every text.
        if (i >= text.size()) return false;
        // std::tolower is undefined for negative values, so bytes above 127 must pass through
        // unsigned char first.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// A response that cannot carry media: no content type, or a textual one.
bool isInvalidMediaContentType(const std::string& type) { return type.empty() || startsWithNoCase(type, "text"); }

// Every header as "name:value\n", sorted by name (repeated names kept).
std::string headerText(const net::qo::HttpParams& params) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : params.GetHeaders()) headers.emplace_back(name, value);
    // The stable sort leaves repeated names in the order GetHeaders gave them, which a plain sort
    // would not promise.
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
    return text;
}

// The text a state message carries (a redirect target, an intercepted URL).
std::string payloadText(const DLTaskMessage& message) {
    // A negative length cast to size_t would become a huge one, so it has to be turned away before
    // the string is built.
    if (message._data == nullptr || message._length <= 0) return {};
    return std::string(reinterpret_cast<const char*>(message._data), static_cast<size_t>(message._length));
}

bool isRedirectCode(int32_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

DLEntryValidators answeredValidators(const net::qo::HttpParams& params) {
    return {params.GetHeaderValue("ETag"), params.GetHeaderValue("Last-Modified")};
}

// The ETag tells versions apart when both sides have one, else the date.
bool namesAnotherVersion(const DLEntryValidators& cached, const DLEntryValidators& answered) {
    // Equal ETags settle it even when the dates differ. If one side has only an ETag and the other
    // only a date, nothing can be compared and the answer is false, so no cached bytes are
    // dropped.
    return !cached.etag.empty() && !answered.etag.empty()
               ? cached.etag != answered.etag
               : !cached.lastModified.empty() && !answered.lastModified.empty() &&
                     cached.lastModified != answered.lastModified;
}

}  // namespace

DLTaskMessageSteps::DLTaskMessageSteps(DLTaskMessageHost& host, DLTransferFigures& figures, DLTaskMessageState& state,
                                       DLFlowControl& flow)
    : _host(host), _figures(figures), _state(state), _flow(flow) {}

// Defaulted here, where the dump helper's header is included, so that its type is complete when
// the member holding it is destroyed.
DLTaskMessageSteps::~DLTaskMessageSteps() = default;

// One step per message type; the state messages take one step per state.
void DLTaskMessageSteps::handle(const std::shared_ptr<DLTask>& task,
                                const turbo::refcount_ptr<DLTaskMessage>& message) {
    switch (message->_type) {
        case kDLTaskMessageDNSTime:
            // The _position of this message carries a time, not a byte offset.
            _figures.addDnsTime(message->_position);
            return;
        case kDLTaskMessageHead:
            onHead(task, message);
            return;
        case kDLTaskMessageData:
            onData(task, message);
            return;
        case kDLTaskMessageState:
            onState(task, message);
            return;
        default:
            return;
    }
}

void DLTaskMessageSteps::onHead(const std::shared_ptr<DLTask>& task,
                                const turbo::refcount_ptr<DLTaskMessage>& message) {
    if (!message->_httpParams) return;
    const net::qo::HttpParams& params = *message->_httpParams;
    if (task->hadRetryFor202()) _figures.http202RetryCount.fetch_add(1);
    {
        std::lock_guard guard(_host.stateLock());
        _state.serverIp = task->getMetric10Text();
    }
    // A rejected head ends here: its headers are not reported, its transfer kind is not noted and
    // its origin does not become the one first data is awaited from.
    if (!checkHeader(task, message->_urlIndex, params)) return;
    const int32_t code = params.GetResponseCode();
    const DLTaskMessageConfig config = _host.messageConfig();
    if (config.reportHeaders || config.freeFlowOn) {
        std::string serverIp;
        {
            // The text is copied out so that sendInfo runs without the state lock held.
            std::lock_guard guard(_host.stateLock());
            serverIp = _state.serverIp;
        }
        if (!serverIp.empty()) _host.sendInfo(DLInfoMsgServerAddress, 0, 0, serverIp);
        _host.sendInfo(DLInfoMsgResponseHeaders, 0, 0, headerText(params));
    }
    // A head that does not tell keeps the kind an earlier one told.
    _state.noteTransferKind(params);

    if (isRedirectCode(code)) {
        // The task follows the redirect itself.
    } else if (code == 200 || code == 206) {
        onHeadAccepted(task, message, params);
    } else {
        VLOGW("unknown rest_code %d", code);
    }
    // Reached for redirects and unknown codes too, but only after the check. onData relies on it,
    // since runIfFirstDataReceived waits for data from the origin set here.
    _state.firstRecv.setUrlAtHeaderReceived(task->getUrl());
}

void DLTaskMessageSteps::onHeadAccepted(const std::shared_ptr<DLTask>& task,
                                        const turbo::refcount_ptr<DLTaskMessage>& message,
                                        const net::qo::HttpParams& params) {
    _host.parseCookies(message->_urlIndex, URLUtils::getDomainFromURL(task->getUrl()), params);
    _state.keepAliveFlag.store(params.isSupportKeepAlive() ? 1 : 0);
    // A 206 answer's Content-Length covers just the part sent: for bytes 500-999 of 1000 it is 500
    // while the Content-Range names 1000, so the larger of the two is the file's size.
    const int64_t total = std::max(params.GetContentLen(), params.GetLengthFromContentRange());
    // A compressed body's length counts encoded bytes, not the ones that get stored, and a chunked
    // body has none. Both are passed on as -1. The kind comes from the state, so a head that told
    // none is judged by the last one that did.
    const bool lengthUnknown = task->isCompressed() || _state.transferKind.load() == DLTransferKind::kChunked;
    const int64_t expected = lengthUnknown ? -1 : total;
    // From here on the head's _position carries the size meant for the writer; the steps below may
    // still replace it before the message is handed over.
    message->_position = expected;
    // A total announced before, above the size the cache learned where the
    // bytes ended, would raise that size again: the end is fetched anew, and
    // the entry cannot complete in between.
    if (expected >= 1 && expected == _state.announcedFileSize.load() && message->_urlIndex == _host.urlIndex()) {
        auto w = _host.writer();
        const int64_t cached = w ? w->getFileSize(_host.urlIndex()) : -1;
        // With 1000 announced before and again now, and 990 cached, the writer is told 990. If
        // nothing is cached, the 1000 stands.
        if (cached >= 1 && cached < expected) message->_position = cached;
    }
    recordCdnCacheHeader(task, params);
    dealWithCustomResponseHeader(params);
    const int32_t segment = task->getSegmentNumber();
    if (segment >= 0) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_host.stateLock());
            parser = _host.hlsSession()->getParser();
        }
        const int64_t segmentSize = parser ? parser->getSegmentSize(segment) : -1;
        // The size the playlist gives wins over the answer's, because a segment cut from a larger
        // file by byte range is answered with the size of that whole file.
        if (segmentSize > 0) message->_position = segmentSize;
    }
    // Until the parse ends, the main URL may still be a playlist, so its length is also kept for
    // the playlist side.
    if (!_host.hlsSession()->isHlsParseFinished() && message->_urlIndex == _host.urlIndex()) {
        _state.mainContentLength.store(total);
        _host.hlsSession()->setPlaylistContentLength(total);
        // The cache gets expected and not total: -1 for a compressed or chunked playlist, whose
        // decoded size the head cannot tell. onFinished later asks this cache whether all expected
        // bytes have come.
        if (auto cache = _host.hlsSession()->getParserDataCache()) cache->setExpectedSize(expected);
    }
    if (segment < 0) {
        _host.checkSupportRangeRequestIfNeeded(task, &params);
    } else {
        checkTsSupportRangeRequest(task, params);
    }
    // Must follow all changes to _position above, since the writer takes the size from the
    // message; the content length is updated after it has done so.
    if (auto w = _host.writer()) w->handleDLTaskMessage(*message, false);
    _host.updateContentLength();
}

void DLTaskMessageSteps::onData(const std::shared_ptr<DLTask>& task,
                                const turbo::refcount_ptr<DLTaskMessage>& message) {
    // Called ahead of the checks below, so it does not depend on there being a writer.
    _state.firstRecv.runIfFirstDataReceived([this] { _host.processConnectionPersist(); });
    auto w = _host.writer();
    if (!w || message->_length <= 0 || message->_data == nullptr) return;
    _figures.markFirstReceive(_host.nowUs());
    // Both are copied before adjustDataPosition gets the message, so the task's own bookkeeping at
    // the end uses the offsets the task sent, whatever the host does to the message.
    const int64_t position = message->_position;
    const int64_t length = message->_length;
    // The end offset of this message is tested. Pausing does not drop the message: its bytes are
    // still counted and written below.
    if (auto provider = _host.provider(); provider && provider->onCheckDLBufferLimitPause(position + length)) {
        task->pause(true, velora::kDLTaskPauseReasonControl);
        _flow.bufferLimitPaused.store(true);
    }
    task->setProcessingPosition(position);
    // A message that does not tell its network bytes counts its payload length instead.
    const int64_t networkBytes = message->_networkBytes > 0 ? message->_networkBytes : length;
    _state.downloadMediaBytes.fetch_add(static_cast<int32_t>(length));
    _state.downloadNetworkBytes.fetch_add(static_cast<int32_t>(networkBytes));
    _host.adjustDataPosition(task, message);
    const DLTaskMessageConfig config = _host.messageConfig();
    if (config.dumpRawData) dumpNetworkData(message, config.dumpRawDataMaxFiles);
    if (config.freeFlowOn && task->isProxyUsed()) {
        // fetch_add returns the value before the addition, so the new bytes are added once more:
        // 1000 before and 200 now reports 1200.
        const int64_t total = _state.freeFlowBytes.fetch_add(networkBytes) + networkBytes;
        _host.sendInfo(DLInfoMsgFreeFlowBytes, total, 0, "");
    }
    notifyDataReceived(networkBytes, length);

    // Bytes of any other URL, such as a segment, are never playlist text and go to the writer
    // whatever the state of the parse.
    if (message->_urlIndex != _host.urlIndex()) {
        w->handleDLTaskMessage(*message, false);
    } else if (!_host.hlsSession()->isHlsParseFinished()) {
        auto provider = _host.provider();
        // A media byte offset above 0 settles that this is a plain file. The parse is marked
        // finished without having run, so later data takes the last branch and is written
        // directly.
        if (provider && provider->getMediaByteOffset() > 0) {
            _host.hlsSession()->setHlsParseFinished(true);
            _host.hlsSession()->setMediaType(velora::kDLMediaTypeFile);
            w->handleDLTaskMessage(*message, false);
        } else {
            // While the parse runs, the raw bytes go to the parser and not to the writer from
            // here.
            _host.parserHls(message);
        }
    } else if (_host.hlsSession()->shouldDropRawMainData()) {
        // The cache file holds the rewritten playlist, whose positions
        // differ from the raw ones: raw bytes that arrive after the parse
        // would corrupt it.
        VLOGD("drop raw playlist bytes after parse, pos:%lld len:%lld", static_cast<long long>(position),
              static_cast<long long>(length));
    } else {
        w->handleDLTaskMessage(*message, false);
    }
    // The last byte is inclusive: 500 bytes at 1000 give 1499. It is also set for dropped playlist
    // bytes, so the task's progress does not stall on them.
    task->setLastProcessedByte(position + length - 1);
}

void DLTaskMessageSteps::onState(const std::shared_ptr<DLTask>& task,
                                 const turbo::refcount_ptr<DLTaskMessage>& message) {
    // For the connected, sent and received states this is a time; for a finished task it is a
    // position.
    const int64_t value = message->_position;
    switch (message->_state) {
        case kDLTaskStateConnected:
            _figures.addConnect(value, _host.nowUs());
            return;
        case kDLTaskStateFinished:
            onFinished(task, message);
            return;
        case kDLTaskStateError:
            onError(task);
            return;
        case kDLTaskStateRedirect:
            onRedirect(task, message);
            return;
        case kDLTaskStateSent:
            _figures.sendTimeSum.fetch_add(value);
            return;
        case kDLTaskStateReceived:
            _figures.addFirstByteTime(value, _host.nowUs());
            return;
        case kDLTaskStateIntercept:
            VLOGD("kDLTaskMessageState: kDLTaskStateInterceptRequest");
            onIntercepted(task, payloadText(*message));
            return;
        default:
            return;
    }
}

void DLTaskMessageSteps::onFinished(const std::shared_ptr<DLTask>& task,
                                    const turbo::refcount_ptr<DLTaskMessage>& message) {
    // A live stream has no proper end, so even an orderly close becomes an error and the task is
    // not counted as finished.
    if (_host.isHttpLiveSingleStream() && _host.mainUrl().find(".flv") != std::string::npos) {
        task->forceError(kLiveFlvStreamEndedError);
        notifyTaskError(task);
        return;
    }
    _figures.receivedTimeSum.fetch_add(task->getTotalReceivedTimeMsWhenFinished());
    // A task that ends before the playlist's last announced byte (an answer
    // cut short, a range of it) ends no parse: the rest is fetched first, or
    // a cut on-demand playlist would be taken for a live one.
    const bool main = message->_urlIndex == _host.urlIndex();
    const bool mainWhileParsing = main && !_host.hlsSession()->isHlsParseFinished() &&
                                  _host.hlsSession()->getMediaType() != velora::kDLMediaTypeFile;
    auto dataCache = _host.hlsSession()->getParserDataCache();
    if (mainWhileParsing && dataCache && !dataCache->holdsAllExpected()) {
        VLOGD("playlist incomplete, read:%lld of %lld", static_cast<long long>(dataCache->mReadPosition),
              static_cast<long long>(dataCache->expectedSize()));
        // With 4000 bytes expected and 2500 read, the task is reported as done, but the parse
        // stays open and the writer gets no finish message, so the entry is not closed at 2500.
        onTaskDone(task);
        return;
    }
    if (main && _host.hlsSession()->getMediaType() != velora::kDLMediaTypeFile) {
        // Has to come before the media type and the parsed size are read below, so that both are
        // those of the ended parse.
        _host.hlsSession()->finishHlsParseAtEnd();
        // The message is stripped to a bare finish without data. Its position becomes the parsed
        // size, because the cache holds the rewritten playlist, whose length differs from the raw
        // one.
        message->releaseData();
        message->_type = kDLTaskMessageState;
        message->_state = kDLTaskStateFinished;
        message->_length = 0;
        const int64_t parsedSize = _host.hlsSession()->getHlsParsedSize();
        if (parsedSize > 0) message->_position = parsedSize;
        _host.handleSwitchSourceIfNeeded();
        if (auto w = _host.writer())
            w->setMediaType(static_cast<velora::DLMediaType>(_host.hlsSession()->getMediaType()));
        VLOGD("_hlsParsedSize %lld, _hlsParseFinished %d _mediaType %d",
              static_cast<long long>(_host.hlsSession()->getHlsParsedSize()),
              _host.hlsSession()->isHlsParseFinished() ? 1 : 0, _host.hlsSession()->getMediaType());
        _host.switchSchedulerIfNeeded();
    }
    _host.adjustDataPosition(task, message);
    if (auto w = _host.writer()) {
        w->handleDLTaskMessage(*message, _host.isRequestFileEndTask(task));
        if (_host.isM3u8LiveStream()) w->updateMemoryMode(true);
    }
    // Follows the writer's step, so the finish has been handed to the writer before the finish
    // event goes out.
    onTaskDone(task);
    auto provider = _host.provider();
    if (provider && provider->shouldOpenPlaylistOnPlaylistReady()) {
        // Posted instead of called, so the playlist is opened after this message has been dealt
        // with.
        _host.post([this] { openPlaylistWhenReady(); });
    }
}

void DLTaskMessageSteps::openPlaylistWhenReady() {
    // Time has passed since the post, so the type, the parser and the URL are read afresh, and any
    // that no longer fits ends the step quietly.
    if (_host.hlsSession()->getMediaType() != velora::kDLMediaTypeM3u8Other) return;
    velora::DLHLSParserPtr parser;
    {
        std::lock_guard guard(_host.stateLock());
        parser = _host.hlsSession()->getParser();
    }
    const std::string playlist = parser ? parser->getCurPlaylistUrl() : std::string();
    if (playlist.empty()) return;
    VLOGD("will open playlist: %d, %s, %s", _host.hlsSession()->getMediaType(),
          URLUtils::getRedactedURL(_host.mainUrl()).c_str(), URLUtils::getRedactedURL(_host.redirectUrl()).c_str());
    _host.openPlaylist(playlist);
}

void DLTaskMessageSteps::onError(const std::shared_ptr<DLTask>& task) {
    VLOGD("kDLTaskMessageState: kDLTaskStateError:%d", task->getErrorCode());
    // Limited to the main URL of a plain file: a playlist's cached size is that of the rewritten
    // text and says nothing about the server's.
    if (task->getErrorCode() == 416 && task->getUrlIndex() == _host.urlIndex() &&
        _host.hlsSession()->getMediaType() == velora::kDLMediaTypeFile) {
        // A range refused under another size than the cached one: the file
        // was replaced, as when a range answer names another total.
        const int64_t named = task->unsatisfiableTotal();
        // Zero is let through as well: a file emptied on the server differs from a cached size of
        // 1000. A negative value means no size was named.
        if (named >= 0 && discardCacheIfReplaced(named)) {
            VLOGW("notifyFileReplacedByServer 416 size:%lld", static_cast<long long>(named));
        }
    }
    notifyTaskError(task);
    _host.suggestSwitchOnTaskError(task->getErrorCode());
}

void DLTaskMessageSteps::onRedirect(const std::shared_ptr<DLTask>& task,
                                    const turbo::refcount_ptr<DLTaskMessage>& message) {
    _figures.markFirstRedirect(_host.nowUs());
    const std::string target = payloadText(*message);
    _host.setRedirectUrl(target);
    // Only a redirect of the main URL changes the destination stored with the main entry; one of a
    // segment must not overwrite it.
    if (message->_urlIndex == _host.urlIndex()) {
        if (auto w = _host.writer()) w->setDestUrl(_host.urlIndex(), target);
    }
    if (task->getSegmentNumber() < 0) _host.checkConnectTimeForSwitch(task->getTaskId(), task->getRedirectCount());
}

void DLTaskMessageSteps::onIntercepted(const std::shared_ptr<DLTask>& task, const std::string& text) {
    _host.sendInfo(DLInfoMsgIntercepted, 0, 0, text);
    // Posted directly and not through notifyTaskError, so an intercepted request leaves the
    // segment error and the range support as they were.
    _host.postEvent(velora::DLEventTaskError, task);
}

void DLTaskMessageSteps::onTaskDone(const std::shared_ptr<DLTask>& task) {
    if (!_host.isRunning()) return;
    std::lock_guard guard(_host.stopLock());
    // Asked again under the stop lock, because a stop may have come between the first check and
    // the lock. The first check merely spares taking the lock. The lock is held until the event is
    // posted, so a stop that takes it cannot slip in between.
    if (!_host.isRunning()) return;
    _host.resumeSchedulerPausedByError();
    _state.finishedTaskCount.fetch_add(1);
    _host.postEvent(velora::DLEventTaskFinish, task);
}

void DLTaskMessageSteps::notifyTaskError(const std::shared_ptr<DLTask>& task) {
    if (task->hadRetryFor202()) {
        _figures.http202ErrorCount.fetch_add(1);
        _figures.http202RetryCount.fetch_add(1);
    }
    const int32_t code = task->getErrorCode();
    _state.segmentErrorCode.store(code);
    {
        std::lock_guard guard(_host.stateLock());
        _state.segmentErrorText = task->getErrorString();
    }
    const bool noNetwork = velora::NetworkUtil::isNoNetworkError(code);
    if (task->getSegmentNumber() < 0) {
        // There is no head to judge by, hence the null. Without a network the failure says nothing
        // about the server, so the check is skipped.
        if (!noNetwork) _host.checkSupportRangeRequestIfNeeded(task, nullptr);
    } else if (_state.tsSupportRangeRequest.load() != 0 &&
               task->curReadPosition() <= std::max<int64_t>(task->readStartPosition(), 0) &&
               (noNetwork || (code == 416 && task->readStartPosition() > 0))) {
        // Only a refused range tells that ranges do not work. A segment
        // whose body had begun to come was answered as asked, and a server
        // error or a broken connection says nothing of ranges: the retry
        // resumes from the byte reached instead of fetching it all again.
        const int32_t result = noNetwork ? -1 : 0;
        // The exchange hands back the old value, so the writer is told only when the flag really
        // changes.
        if (_state.tsSupportRangeRequest.exchange(result) != result) {
            if (auto w = _host.writer()) w->setTsSupportRangeRequest(_host.urlIndex(), result);
        }
    }
    // Posted last, so whoever handles the event finds the error code, its text and the range flag
    // already stored.
    _host.postEvent(velora::DLEventTaskError, task);
}

void DLTaskMessageSteps::notifyDataReceived(int64_t networkBytes, int64_t payloadBytes) {
    _host.sendInfo(DLInfoMsgDataBytes, networkBytes, payloadBytes, "");
    auto provider = _host.provider();
    _host.notifyPlayRangeUpdate(provider ? provider->isFromPreload() : false);
}

void DLTaskMessageSteps::dumpNetworkData(const turbo::refcount_ptr<DLTaskMessage>& message, int32_t maxFiles) {
    // Created with the first dump. The file limit is taken only then, so a later change of the
    // setting has no effect on this helper.
    if (!_dumpHelper) _dumpHelper = std::make_unique<DumpRawNetworkDataHelper>(maxFiles);
    _dumpHelper->dumpRawDataAsync(message->_urlIndex, message->_data, static_cast<uint32_t>(message->_length),
                                  message->_position);
}

void DLTaskMessageSteps::stopDump() {
    if (_dumpHelper) _dumpHelper->stop();
}

// ---- Response header checks ----

bool DLTaskMessageSteps::discardCacheIfReplaced(int64_t serverSize) {
    // A server repeating the size it announced before has not replaced the
    // file, though the cache may have learned another size since: a total
    // that overstates where the bytes end is cut to the end they reached.
    if (serverSize == _state.announcedFileSize.load()) return false;
    auto w = _host.writer();
    const int64_t cached = w ? w->getFileSize(_host.urlIndex()) : -1;
    // With 1000 cached and 1200 named, the cache is discarded. A cached size below 1 means there
    // is nothing to compare, which includes having no writer.
    if (cached < 1 || cached == serverSize) return false;
    // Left cached, the old version's bytes would fail every later open of
    // the file the same way.
    w->discardCacheOnStop();
    return true;
}

bool DLTaskMessageSteps::discardCacheIfOtherVersion(const net::qo::HttpParams& params, bool compare) {
    auto w = _host.writer();
    if (!w) return false;
    const DLEntryValidators answered = answeredValidators(params);
    if (answered.empty()) return false;
    const DLEntryValidators cached = w->getValidators(_host.urlIndex());
    // An entry without validators takes over those of this answer, so that the next answers have
    // something to be compared with.
    if (cached.empty()) {
        w->setValidators(_host.urlIndex(), answered);
        return false;
    }
    // With compare false the method only fills in missing validators and never discards.
    if (!compare || !namesAnotherVersion(cached, answered)) return false;
    w->discardCacheOnStop();
    return true;
}

bool DLTaskMessageSteps::discardSegmentIfOtherVersion(const std::shared_ptr<DLTask>& task, const std::string& url,
                                                      const net::qo::HttpParams& params) {
    if (task->getSegmentNumber() < 0) return false;
    auto w = _host.writer();
    if (!w) return false;
    const DLEntryValidators answered = answeredValidators(params);
    if (answered.empty()) return false;
    const DLEntryValidators cached = w->getValidators(url);
    // First contact with this segment: the answer's validators are kept for later requests and
    // nothing is thrown away.
    if (cached.empty()) {
        w->setValidators(url, answered);
        return false;
    }
    if (!namesAnotherVersion(cached, answered)) return false;
    // Also an answer from the first byte: bytes of the old version may lie
    // past where it would break off.
    VLOGW("segment %d replaced by the server: another version", task->getSegmentNumber());
    w->noteOtherVersion(url);
    w->resetIndexData(url);
    w->resetFileSize(url);
    // Cleared and not set to the new ones: this answer is rejected, so the retry's answer finds
    // none and stores its own. Keeping the old ones would reject every retry again.
    w->setValidators(url, DLEntryValidators{});
    return true;
}

bool DLTaskMessageSteps::discardSegmentIfReplaced(const std::shared_ptr<DLTask>& task, const std::string& url,
                                                  const net::qo::HttpParams& params) {
    const int32_t segment = task->getSegmentNumber();
    // The size is compared only when the segment resumes past its first byte; other answers are
    // judged by their validators alone.
    if (segment < 0 || task->readStartPosition() < 1) return false;
    const int64_t total = params.GetLengthFromContentRange();
    auto w = _host.writer();
    const int64_t cached = w ? w->getFileSize(url) : -1;
    // A segment cached as 5000 bytes and answered with a total of 6000 is another one. If either
    // size is unknown, nothing can be said.
    if (total < 1 || cached < 1 || total == cached) return false;
    {
        // Segments cut from one file by byte ranges name the file's size.
        std::lock_guard guard(_host.stateLock());
        const auto parser = _host.hlsSession()->getParser();
        if (parser && parser->getSegmentSize(segment) > 0) return false;
    }
    VLOGW("segment %d replaced by the server: %lld bytes, cached as %lld", segment, static_cast<long long>(total),
          static_cast<long long>(cached));
    w->noteOtherVersion(url);
    w->resetIndexData(url);
    w->resetFileSize(url);
    return true;
}

bool DLTaskMessageSteps::checkHeader(const std::shared_ptr<DLTask>& task, const std::string& url,
                                     const net::qo::HttpParams& params) {
    const int32_t code = params.GetResponseCode();
    // Redirects and errors pass unchecked and post no header event; only answers that bring a body
    // are judged.
    if (code != 200 && code != 206) return true;
    const std::string contentType = params.getContentType();
    const std::string contentEncoding = task->getContentEncoding();
    {
        std::lock_guard guard(_host.stateLock());
        // An answer that names no type or encoding keeps what an earlier one told.
        if (!contentType.empty()) _state.contentType = contentType;
        if (!contentEncoding.empty()) _state.contentEncoding = contentEncoding;
    }
    int32_t reject = 0;
    // The first branch that matches decides. The type comes first, so a text page sent in place of
    // media is never compared with the cache and cannot cause it to be discarded.
    if (_host.messageConfig().verifyContentType && isInvalidMediaContentType(contentType)) {
        VLOGW("kDLMediaInvalidContentType");
        reject = velora::status::kDLTaskErrorInvalidContentType;
    } else if (discardSegmentIfReplaced(task, url, params) || discardSegmentIfOtherVersion(task, url, params)) {
        // The answer is of another version: the segment starts over.
        reject = velora::status::kDLTaskErrorFileReplaced;
    } else if (url == _host.urlIndex() && _host.hlsSession()->getMediaType() == velora::kDLMediaTypeUnknown) {
        // The first answer comes before the media type is known: the version
        // it names is the one its bytes belong to.
        discardCacheIfOtherVersion(params, false);
    } else if (url == _host.urlIndex() && _host.hlsSession()->getMediaType() == velora::kDLMediaTypeFile) {
        const int64_t rangeLength = params.GetLengthFromContentRange();
        const int64_t total = std::max(params.GetContentLen(), rangeLength);
        if (discardCacheIfOtherVersion(params, true)) {
            VLOGW("notifyFileReplacedByServer version");
            reject = velora::status::kDLTaskErrorFileReplaced;
        } else if (_host.supportRangeDetectResult() == 1 && task->readStartPosition() >= 0 && rangeLength < 0) {
            VLOGW("notifyUnexpected200");
            reject = velora::status::kDLTaskErrorRangeIgnored;
        } else if (total >= 1 && discardCacheIfReplaced(total)) {
            VLOGW("notifyFileReplacedByServer");
            reject = velora::status::kDLTaskErrorFileReplaced;
        } else if (total >= 1) {
            // Stored only after the comparison above. Stored earlier, it would equal the size
            // being checked, and discardCacheIfReplaced would always return false.
            _state.announcedFileSize.store(total);
        }
    }
    if (reject == 0) {
        _host.postEvent(velora::DLEventTaskNormalHeader, task);
        return true;
    }
    // The error is set before notifyTaskError reads it back from the task. The caller then drops
    // the head, so the writer gets nothing of this answer.
    task->forceError(reject);
    task->stop();
    notifyTaskError(task);
    return false;
}

void DLTaskMessageSteps::recordCdnCacheHeader(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams& params) {
    const std::string value = params.GetHeaderValue("X-Cache");
    if (value.empty()) return;
    // Only the start of the value counts, in any case: "hit from edge" is a hit, while "TCP_HIT"
    // is counted as neither hit nor miss.
    if (startsWithNoCase(value, "HIT")) {
        _figures.addCdnAnswer(true, task->getResponseTimeMs());
    } else if (startsWithNoCase(value, "MISS")) {
        _figures.addCdnAnswer(false, task->getResponseTimeMs());
    }
}

void DLTaskMessageSteps::dealWithCustomResponseHeader(const net::qo::HttpParams& params) {
    if (!_host.messageConfig().detectCustomResponseHeader) return;
    if (auto provider = _host.provider()) {
        // The provider takes a non-const pointer. It gets the message's own parameters and not a
        // copy, so the steps that follow see any change it makes.
        provider->dealWithCustomResponseHeader(const_cast<net::qo::HttpParams*>(&params));
    }
}

void DLTaskMessageSteps::checkTsSupportRangeRequest(const std::shared_ptr<DLTask>& task,
                                                    const net::qo::HttpParams& params) {
    // Zero is final: neither this method nor notifyTaskError moves the flag away from it, so one
    // refused range settles it for as long as this state lives.
    if (_state.tsSupportRangeRequest.load() == 0) return;
    const int32_t result = _host.tsSupportRangeRequestResult(task, &params);
    // As in notifyTaskError, the writer hears of the result only when it differs from the last
    // one, not with each segment's head.
    if (_state.tsSupportRangeRequest.exchange(result) != result) {
        if (auto w = _host.writer()) w->setTsSupportRangeRequest(_host.urlIndex(), result);
    }
}

}  // namespace dl
