// DLManager: the main resource's bytes on their way to the cache while the
// playlist parser decides what they are (a plain file passes unchanged, a
// playlist reaches the cache as its rewritten text), the URL the main tasks
// request, and the position fix-ups of the message path.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

std::string DLManager::getMainRequestUrl() {
    auto provider = getDownloadInfoProvider();
    const bool ignoreRedirect =
        provider && provider->getSettingOption("rw.instance.ignore_redirect_url_when_start") == "1";
    std::lock_guard guard(_stateLock);
    if (!_switchRedirUrl.empty() && !ignoreRedirect) return _switchRedirUrl;
    if (!_switchUrl.empty()) return _switchUrl;
    if (!_recordSwitchUrl.empty()) {
        VLOGD("recordSwitchUrl:%s", URLUtils::getRedactedURL(_recordSwitchUrl).c_str());
        return _recordSwitchUrl;
    }
    if (!_redirUrl.empty() && !ignoreRedirect) return _redirUrl;
    if (!_httpsUrl.empty()) return _httpsUrl;
    return _url;
}

int DLManager::parserHls(const turbo::refcount_ptr<DLTaskMessage>& message) {
    auto cache = _hlsParserDataCache;
    if (!cache) return 0;
    cache->insertData(message);
    // The probe must see the text from its first byte.
    if (_mediaType.load() == velora::kDLMediaTypeUnknown) cache->mReadPosition = 0;
    if (auto data = cache->readContinuousData(_urlIndex)) {
        parserHlsByContinuousData(data, false);
        if (_mediaType.load() != velora::kDLMediaTypeUnknown && data->_length > 0) {
            if (auto w = writer()) w->handleDLTaskMessage(*data, false);
        }
    }
    if (_hlsParseFinished.load()) consumeRemainDataInHlsParserDataCache();
    return 0;
}

int DLManager::parserHlsByContinuousData(const turbo::refcount_ptr<DLTaskMessage>& message, bool isEnd) {
    if (_mediaType.load() == velora::kDLMediaTypeM3u8Vod || _hlsParseFinished.load()) {
        _hlsParseFinished.store(true);
        return 0;
    }
    velora::DLHLSParserPtr parser;
    {
        std::lock_guard guard(_stateLock);
        parser = _hlsParser;
    }
    if (!parser) return 0;
    auto w = writer();
    const char* data = reinterpret_cast<const char*>(message->_data);
    const size_t size = message->_data != nullptr && message->_length > 0 ? static_cast<size_t>(message->_length) : 0;
    if (_mediaType.load() == velora::kDLMediaTypeUnknown) {
        if (size == 0) return 0;
        _mediaType.store(parser->probe(data, size));
        parser->setBaseUrl(getMainRequestUrl());
        if (_mediaType.load() == velora::kDLMediaTypeM3u8Live) {
            _hlsParsedSize.store(0);
            if (w) {
                w->resetFileSize(_urlIndex);
                w->notifyProbeM3u8MediaType();
            }
        }
    }
    const int32_t probed = _mediaType.load();
    if (probed == velora::kDLMediaTypeM3u8Live || probed == velora::kDLMediaTypeM3u8Other) {
        std::string out;
        _mediaType.store(isEnd ? parser->parseFinish(out) : parser->parse(data, size, out));
        message->releaseData();
        message->_type = kDLTaskMessageData;
        message->_length = static_cast<int64_t>(out.size());
        message->_position = _hlsParsedSize.load();
        if (!out.empty()) {
            message->_data = static_cast<uint8_t*>(std::malloc(out.size()));
            if (message->_data != nullptr) {
                std::memcpy(message->_data, out.data(), out.size());
            } else {
                message->_length = 0;
            }
        }
        _hlsParsedSize.fetch_add(message->_length);
        if (_mediaType.load() == velora::kDLMediaTypeM3u8Other) {
            _isMasterPlaylist.store(true);
            _playlistCount.store(parser->getPlaylistCount());
            _hlsHasAlternateMedia.store(parser->hasAlternateMedia());
        }
    }
    const int32_t type = _mediaType.load();
    if (parser->isParseFinished() && type == velora::kDLMediaTypeM3u8Other && parser->getPlaylistCount() > 0) {
        if (_configHlsHighestResolution) parser->setDefaultHighestResolution(true);
        std::vector<velora::ResolutionItem> items;
        parser->exportResolutionItems(items);
        std::lock_guard guard(_stateLock);
        _defaultResolution = parser->getDefaultResolution();
        _highestResolution = parser->getHighestResolution();
        _defaultBandwidth = parser->getDefaultBandWidth();
        _maxBandwidth = parser->getMaxBandWidth();
        _resolutionItems = std::move(items);
    }
    if (type == velora::kDLMediaTypeFile || type == velora::kDLMediaTypeM3u8Vod ||
        (type == velora::kDLMediaTypeM3u8Live && isEnd)) {
        _hlsParseFinished.store(true);
        if (w) {
            w->setMediaType(static_cast<velora::DLMediaType>(type));
            w->setHlsURLs(parser->getSegmentUrls());
            if (velora::DLUtils::isM3U8MediaType(type)) w->setFileSize(_urlIndex, _hlsParsedSize.load());
        }
        switchDLSchedulerIfNeeded();
        notifySupportRangeRequestResultIfNeeded();
    }
    return 0;
}

void DLManager::consumeRemainDataInHlsParserDataCache() {
    auto cache = _hlsParserDataCache;
    if (!cache) return;
    std::vector<velora::DLHLSParserDataCache::MessagePtr> rest;
    cache->fetchRemainData(_urlIndex, rest);
    VLOGD("remainDataMessages size %d", static_cast<int>(rest.size()));
    // Raw playlist bytes never reach a cache file that holds rewritten text.
    if (rest.empty() || _mediaType.load() != velora::kDLMediaTypeFile) return;
    auto w = writer();
    if (!w) return;
    for (const auto& message : rest) w->handleDLTaskMessage(*message, false);
}

void DLManager::adjustDataPosition(const std::shared_ptr<DLTask>& task,
                                   const turbo::refcount_ptr<DLTaskMessage>& message) {
    const int32_t segment = task->getSegmentNumber();
    if (segment < 0) {
        if (message->_urlIndex == _urlIndex) message->_position += _liveStreamRestartPosition.load();
        return;
    }
    velora::DLHLSParserPtr parser;
    {
        std::lock_guard guard(_stateLock);
        parser = _hlsParser;
    }
    const int64_t offset = parser ? parser->getSegmentOffset(segment) : 0;
    // Every segment file starts at 0 in the cache.
    if (offset >= 1 && message->_type == kDLTaskMessageData) message->_position -= offset;
}

bool DLManager::isRequestFileEndTask(const std::shared_ptr<DLTask>& task) {
    if (task->getSoftRangeEnd() > 0) return false;
    const int64_t end = task->getOriginRangeEnd();
    if (end < 0) return true;
    if (auto w = writer()) {
        const int64_t size = w->getFileSize(task->getUrlIndex());
        if (size >= 1 && end == size - 1) return true;
    }
    const int32_t segment = task->getSegmentNumber();
    if (segment >= 0) {
        velora::DLHLSParserPtr parser;
        {
            std::lock_guard guard(_stateLock);
            parser = _hlsParser;
        }
        if (parser && end == parser->getSegmentRequestEnd(segment)) return true;
    }
    return false;
}

void DLManager::reparseHlsIndex() {
    _hlsParseFinished.store(false);
    _mediaType.store(velora::kDLMediaTypeUnknown);
    {
        std::lock_guard guard(_stateLock);
        _hlsParser = velora::DLHLSParserPtr(new velora::DLHLSParser());
    }
    _hlsParserDataCache = velora::DLHLSParserDataCachePtr(new velora::DLHLSParserDataCache());
    _hlsParsedSize.store(0);
    switchDLSchedulerIfNeeded();
    auto self = weak_from_this().lock();
    if (!self) return;
    _taskQueue.post(TURBO_HERE, [self] { self->_onDLEvent(velora::DLEventHlsPlaylistParsed, nullptr, -1); });
}

}  // namespace dl
