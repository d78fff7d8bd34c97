// The main resource while it downloads: recognised, parsed in order from the
// parser data cache and cached as rewritten playlist text; the first segments
// fetched beside a long playlist.

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

// Puts `text` into the message as its bytes (none when empty or when the
// copy fails).
void hlsReplaceMessageBytes(DLTaskMessage& message, const std::string& text, int64_t position) {
    // The old buffer is released while _freeFunction still has its earlier value; the new buffer
    // comes from malloc and leaves that field null.
    message.releaseData();
    message._freeFunction = nullptr;
    message._type = kDLTaskMessageData;
    message._position = position;
    message._length = 0;
    // Empty text still gives a data message, with length 0, which finishHlsParseAtEnd uses to
    // decide that there is nothing to write.
    if (text.empty()) return;
    auto* bytes = static_cast<uint8_t*>(std::malloc(text.size()));
    if (bytes == nullptr) return;
    std::memcpy(bytes, text.data(), text.size());
    message._data = bytes;
    message._length = static_cast<int64_t>(text.size());
}

}  // namespace

// Parser and data cache are replaced together, so bytes that were waiting behind a hole are lost
// and the resource must be fed again from byte 0.
void DLHlsSession::resetParse() {
    _hlsParseFinished = false;
    _mediaType.store(kDLMediaTypeUnknown);
    _hlsParsedSize = 0;
    replaceParser(DLHLSParserPtr(new DLHLSParser()));
    _hlsParserDataCache = DLHLSParserDataCachePtr(new DLHLSParserDataCache());
}

void DLHlsSession::replaceParser(DLHLSParserPtr parser) {
    std::lock_guard<std::mutex> lock(_parserLock);
    _hlsParser = std::move(parser);
}

// The lock guards the pointer, not the parser: callers get a copy of the pointer and use the
// parser after the lock is released.
DLHLSParserPtr DLHlsSession::getParser() const {
    std::lock_guard<std::mutex> lock(_parserLock);
    return _hlsParser;
}

// The piece goes into the data cache and whatever is continuous there comes back out, so pieces
// may arrive in any order. The parse changes the returned message in place, and that changed
// message is what the host gets.
int DLHlsSession::parserHls(const MessagePtr& message) {
    // Once the playlist is parsed its cache file holds the rewritten text:
    // raw bytes would land at raw positions inside it.
    if (!message || shouldDropRawMainData()) return 0;
    auto owner = host();
    _hlsParserDataCache->insertData(message);
    // The probe always sees the text from its first byte.
    if (_mediaType.load() == kDLMediaTypeUnknown) _hlsParserDataCache->mReadPosition = 0;
    // Once the type is known, reading goes on from where it stopped. Before that it restarts at 0:
    // with 6 bytes too few to decide and 60 more arriving, the probe gets all 66.
    MessagePtr piece = _hlsParserDataCache->readContinuousData(_urlIndex);
    if (piece && piece->_type == kDLTaskMessageData) {
        parserHlsByContinuousData(piece, false);
        // The type is read again because the parse has just set it. While it is still unknown
        // nothing is passed on, since the same bytes will be read once more.
        if (_mediaType.load() != kDLMediaTypeUnknown && owner) owner->handleDLTaskMessage(piece, false);
    }
    if (_hlsParseFinished) consumeRemainDataInHlsParserDataCache();
    return 0;
}

// Probes if needed, parses, copies the variant data out and closes the parse once the type is
// settled. For a playlist the message leaves with rewritten text and a new position; for a plain
// file it keeps its raw bytes.
int DLHlsSession::parserHlsByContinuousData(const MessagePtr& message, bool isEnd) {
    // Later pieces of a finished plain file take this exit unchanged, and the caller then forwards
    // their raw bytes.
    if (_mediaType.load() == kDLMediaTypeM3u8Vod || _hlsParseFinished) {
        _hlsParseFinished = true;
        return 0;
    }
    auto owner = host();
    auto writer = owner ? owner->getCacheWriter() : nullptr;
    const char* bytes = message ? reinterpret_cast<const char*>(message->_data) : nullptr;
    const std::size_t size = message && message->_data != nullptr ? static_cast<std::size_t>(message->_length) : 0;
    if (_mediaType.load() == kDLMediaTypeUnknown) {
        _mediaType.store(_hlsParser->probe(bytes, size));
        _hlsParser->setBaseUrl(owner ? owner->getMainRequestUrl() : std::string());
        // The raw length does not describe the rewritten text, so the size in the writer is reset
        // and counting starts at 0.
        if (_mediaType.load() == kDLMediaTypeM3u8Live) {
            _hlsParsedSize = 0;
            if (writer) {
                writer->resetFileSize(_urlIndex);
                writer->notifyProbeM3u8MediaType();
            }
        }
    }
    int32_t type = _mediaType.load();
    if (type == kDLMediaTypeM3u8Live || type == kDLMediaTypeM3u8Other) {
        std::string text;
        // The type may change with each piece: a playlist that starts as live becomes VOD or
        // master as its tags are read.
        type = _hlsParser->parse(bytes, size, text);
        // The bytes of the last piece are parsed before the input ends.
        if (isEnd) type = _hlsParser->parseFinish(text);
        _mediaType.store(type);
        if (message) {
            // The position is the sum of the rewritten lengths so far, so it must be used before
            // the addition below. For example, the lines #EXTM3U and #EXT-X-VERSION:3 take 25 raw
            // bytes but 27 once rewritten with CR LF, so the next piece goes to 27.
            hlsReplaceMessageBytes(*message, text, _hlsParsedSize);
            message->_urlIndex = _urlIndex;
        }
        _hlsParsedSize += static_cast<int64_t>(text.size());
        if (type == kDLMediaTypeM3u8Other) {
            _isMasterPlaylist = true;
            _playlistCount = _hlsParser->getPlaylistCount();
            _hlsHasAlternateMedia = _hlsParser->hasAlternateMedia();
        }
    }
    if (_hlsParser->isParseFinished() && type == kDLMediaTypeM3u8Other && _hlsParser->getPlaylistCount() > 0) {
        // This must come before the getters, because it changes which variant they report as the
        // default.
        if (_config.configHlsHighestResolution) _hlsParser->setDefaultHighestResolution(true);
        _defaultResolution = _hlsParser->getDefaultResolution();
        _highestResolution = _hlsParser->getHighestResolution();
        _defaultBandwidth = _hlsParser->getDefaultBandWidth();
        _maxBandwidth = _hlsParser->getMaxBandWidth();
        _hlsParser->exportResolutionItems(_resolutionItems);
    }
    // A live playlist closes only at the end of input, since until then an end tag may still turn
    // it into VOD. A master playlist is not closed here; finishHlsParseAtEnd does that.
    if (type == kDLMediaTypeFile || type == kDLMediaTypeM3u8Vod || (type == kDLMediaTypeM3u8Live && isEnd)) {
        _hlsParseFinished = true;
        if (writer) {
            writer->setMediaType(static_cast<DLMediaType>(type));
            writer->setHlsURLs(_hlsParser->getSegmentUrls());
            // For a plain file _hlsParsedSize is still 0 and says nothing about its length, so no
            // size is set.
            if (DLUtils::isM3U8MediaType(type)) writer->setFileSize(_urlIndex, _hlsParsedSize);
        }
        if (owner) {
            owner->switchDLSchedulerIfNeeded();
            owner->notifySupportRangeRequestResultIfNeeded();
        }
    } else if (type == kDLMediaTypeM3u8Live) {
        downloadTsDuringHlsParseIfNeeded();
    }
    return 0;
}

// Ends the input and returns the final type. Playlists without an end tag, and resources too short
// for the probe, are settled here; a parse that is already finished goes straight to the leftover
// data.
int32_t DLHlsSession::finishHlsParseAtEnd() {
    auto owner = host();
    if (!_hlsParseFinished && _mediaType.load() != kDLMediaTypeFile) {
        if (_mediaType.load() == kDLMediaTypeUnknown) _hlsParserDataCache->mReadPosition = 0;
        MessagePtr piece = _hlsParserDataCache->readContinuousData(_urlIndex);
        if (!piece || piece->_type != kDLTaskMessageData) {
            // Only the end of input is left to parse.
            piece = MessagePtr(new DLTaskMessage());
            piece->_type = kDLTaskMessageData;
            piece->_urlIndex = _urlIndex;
        }
        parserHlsByContinuousData(piece, true);
        // The message now holds rewritten text, or nothing if the end of input added none.
        if (owner && piece->_length > 0) owner->handleDLTaskMessage(piece, false);
        // The parse above leaves this flag unset for master and unknown types.
        _hlsParseFinished = true;
        // A master playlist's size is known only now.
        if (_mediaType.load() == kDLMediaTypeM3u8Other && owner) {
            if (auto writer = owner->getCacheWriter()) writer->setFileSize(_urlIndex, _hlsParsedSize);
        }
    }
    consumeRemainDataInHlsParserDataCache();
    return _mediaType.load();
}

// Hands over blocks that were stuck behind a hole. In a plain file whose bytes 0 to 37 are parsed,
// a block waiting at 100 is written at 100 and the gap stays open.
void DLHlsSession::consumeRemainDataInHlsParserDataCache() {
    std::vector<MessagePtr> remaining;
    _hlsParserDataCache->fetchRemainData(_urlIndex, remaining);
    VLOGD("remainDataMessages size %d", static_cast<int>(remaining.size()));
    // Raw bytes belong only in the cache file of a plain resource; a
    // playlist's file holds the rewritten text at other positions.
    if (_mediaType.load() != kDLMediaTypeFile) return;
    auto owner = host();
    if (!owner) return;
    for (const auto& message : remaining) owner->handleDLTaskMessage(message, false);
}

// Both conditions matter: during the parse raw bytes are still input, and in a plain file they are
// the content itself.
bool DLHlsSession::shouldDropRawMainData() const {
    return _hlsParseFinished && DLUtils::isM3U8MediaType(_mediaType.load());
}

bool DLHlsSession::isHlsParsing() const { return _mediaType.load() != kDLMediaTypeUnknown && !_hlsParseFinished; }

int64_t DLHlsSession::getHlsParseDurationMs() const {
    return _hlsParser ? static_cast<int64_t>(_hlsParser->getTotalDurationMs()) : -1;
}

// Directory and name are joined as they are, so the directory must end with its separator. A known
// type finishes the parse without telling the host or the writer.
int32_t DLHlsSession::parserM3u8File(const std::string& directory, const std::string& name) {
    if (_hlsParser) {
        const std::string path = directory + name;
        _mediaType.store(_hlsParser->parseFile(path));
        if (_mediaType.load() != kDLMediaTypeUnknown) _hlsParseFinished = true;
        VLOGD("_mediaType %d path %s", _mediaType.load(), path.c_str());
    }
    return _mediaType.load();
}

// State is cleared first, so whatever the host asks during the two calls is answered from the
// fresh parse.
void DLHlsSession::reparseHlsIndex() {
    resetParse();
    auto owner = host();
    if (!owner) return;
    owner->switchDLSchedulerIfNeeded();
    owner->postDLEvent(DLEventHlsPlaylistParsed, nullptr, -1);
}

// Besides answering, this can set _skipTsDownloadDuringHlsParse, which makes a refusal final for
// later pieces. Refusals that leave it unset are tried again with the next piece.
bool DLHlsSession::checkNeedDownloadTsDuringHlsParse() {
    if (_tsDownloadStartedDuringHlsParse || _hlsParseFinished || _skipTsDownloadDuringHlsParse ||
        !_config.enableDownloadTsDuringHlsParse || !_hlsParser || _hlsParser->segmentCount() == 0) {
        return false;
    }
    auto owner = host();
    if (!owner) return false;
    const std::string segmentHost = dl::URLUtils::getDomainFromURL(_hlsParser->getSegmentUrlForIndex(0));
    const std::string playlistHost = dl::URLUtils::getDomainFromURL(owner->getMainRequestUrl());
    // Another host is reason enough; length and speed count only when playlist and segment share
    // one.
    if (segmentHost != playlistHost) return true;
    // An unknown length of -1 also counts as short.
    if (_playlistContentLength <= kShortPlaylistBytes) {
        _skipTsDownloadDuringHlsParse = true;
        return false;
    }
    auto task = getM3u8PlaylistTaskDuringHlsParse();
    if (!task) {
        VLOGW("error mainIndexTask");
        return false;
    }
    const int64_t speed = task->getRecentSpeedAfterConnect(kPlaylistSpeedWindowMs, false);
    if (speed <= 0) return true;
    // Bytes over bytes per second give seconds, while the connection cost is in milliseconds. With
    // 30000 bytes left at 1000 bytes/s, 30000 ms remain: a cost of 200 ms starts the segment,
    // 40000 ms refuses it.
    const float remaining = static_cast<float>(task->getRemainingNetworkBytes()) / static_cast<float>(speed);
    if (remaining <= 0) return true;
    // The segment pays a connection of its own: worth it only when the
    // playlist will still take longer than that.
    if (static_cast<float>(task->getCostTimeMsBeforeResponse()) > remaining * 1000.0F) {
        _skipTsDownloadDuringHlsParse = true;
        return false;
    }
    return true;
}

std::shared_ptr<DLTaskView> DLHlsSession::getM3u8PlaylistTaskDuringHlsParse() {
    auto owner = host();
    if (!owner) return nullptr;
    auto tasks = owner->copyRunningTasks();
    // With more than one task running, nothing here tells which one is the playlist's.
    if (tasks.size() == 1) return tasks.front();
    VLOGW("error tasks size:%zu", tasks.size());
    return nullptr;
}

bool DLHlsSession::startTsTaskDuringHlsParse(DLHlsManagerHost& owner, int32_t tsNo) {
    auto task = owner.createM3u8TsDLTask(tsNo);
    if (!task) return false;
    _tsTaskDuringHlsParse = task;
    owner.handleDownloadM3u8KeyIfNeeded(tsNo);
    owner.handleDownloadM3u8InitSectionIfNeeded(tsNo);
    return true;
}

void DLHlsSession::downloadTsDuringHlsParseIfNeeded() {
    if (!checkNeedDownloadTsDuringHlsParse()) return;
    auto owner = host();
    if (!owner) return;
    startTsTaskDuringHlsParse(*owner, 0);
    // Set even when no task came back, so a failed start is not repeated with the next piece.
    _tsDownloadStartedDuringHlsParse = true;
}

// tsNo is the segment just done. False ends the chain; true lets it go on.
bool DLHlsSession::downloadNextTsDuringHlsParseTsIfNeeded(int32_t tsNo) {
    if (_hlsParseFinished || _tsDuringHlsParseState != kTsDuringParseRunning || !_hlsParser) return false;
    auto owner = host();
    if (!owner) return false;
    auto provider = owner->copyDownloadInfoProvider();
    if (!provider) return false;
    if (tsNo >= _hlsParser->segmentCount()) return false;
    // The next segment must start inside the first buffer. With 4 s segments and a 6000 ms buffer,
    // segment 1 at 4000 is fetched and segment 2 at 8000 is not.
    if (provider->getFirstBufferTimeMs() <= _hlsParser->getSegmentStartPos(tsNo + 1)) return false;
    // A segment not yet in the table gives no task; the chain then waits.
    startTsTaskDuringHlsParse(*owner, tsNo + 1);
    return true;
}

void DLHlsSession::stopM3u8TsTaskDuringHlsParseIfNeeded() {
    if (!_tsTaskDuringHlsParse) return;
    _tsTaskDuringHlsParse->stop();
    _tsTaskDuringHlsParse.reset();
    VLOGD("segment task of the playlist parse stopped");
}

std::shared_ptr<dl::DLTask> DLHlsSession::onPlaylistSchedulerTookOver() {
    // Only a parse that started a segment is taken over.
    if (_tsTaskDuringHlsParse) _tsDuringHlsParseState = kTsDuringParseSchedulerTookOver;
    // The session gives up the task with this return, and the changed state keeps
    // downloadNextTsDuringHlsParseTsIfNeeded from starting another.
    return std::exchange(_tsTaskDuringHlsParse, nullptr);
}

}  // namespace velora
