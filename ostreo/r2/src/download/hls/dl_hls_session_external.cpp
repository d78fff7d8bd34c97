// Keys and init sections: one-shot fetches kept one per cache file, their
// results written into the cache, and the byte-range helpers of task data.

#include <cstdlib>
#include <cstring>
#include <utility>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

bool hlsStartsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Keys and init sections are fetched from the network only: a local scheme
// would let a playlist or a switch source read local files into the cache.
bool hlsIsFetchableUrl(const std::string& url) {
    // The test needs an absolute URL, so an empty or relative one is refused along with other
    // schemes.
    return hlsStartsWithNoCase(url, "http://") || hlsStartsWithNoCase(url, "https://");
}

// Wraps a whole body as one data message. The position is 0 even when the request had a byte
// range, because each key or init section has a cache file of its own: bytes 1000 to 1499 of a
// remote file are stored from 0. An empty body gives a message without data.
turbo::refcount_ptr<DLTaskMessage> hlsBodyMessage(const std::string& urlIndex, const std::string& body) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageData;
    message->_state = kDLTaskStateDownloading;
    message->_urlIndex = urlIndex;
    message->_position = 0;
    if (body.empty()) return message;
    auto* bytes = static_cast<uint8_t*>(std::malloc(body.size()));
    if (bytes == nullptr) return message;
    std::memcpy(bytes, body.data(), body.size());
    message->_data = bytes;
    message->_length = static_cast<int64_t>(body.size());
    return message;
}

// Here the position carries the total size of the file, for instance 16 for a key, and not the
// start of some data.
turbo::refcount_ptr<DLTaskMessage> hlsFinishedMessage(const std::string& urlIndex, int64_t size) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageState;
    message->_state = kDLTaskStateFinished;
    message->_urlIndex = urlIndex;
    message->_position = size;
    return message;
}

}  // namespace

// Returns 0 on every path, so the result says nothing about whether the key exists or can be
// fetched. The open type is recorded before the early returns and thus also holds for a configured
// key.
int DLHlsSession::hlsOpenKey(const std::string& url, int32_t tsNo) {
    VLOGD("hlsOpenKey %s", dl::URLUtils::getRedactedURL(url).c_str());
    _hlsOpenType.store(kHlsOpenTypeKey);
    // The read path serves the configured key.
    if (_config.hasHlsEncryptKey) return 0;
    auto owner = host();
    if (!owner) return 0;
    if (auto writer = owner->getCacheWriter()) {
        writer->hlsOpenKey(url, tsNo);
    }
    // The check is posted because it reads _hlsParser without the lock, which is allowed on the
    // manager's queue only. The captured shared pointer keeps the session alive until the check
    // has run.
    owner->postToManagerQueue([self = shared_from_this(), tsNo] { self->downloadKeyIfNeeded(tsNo); });
    return 0;
}

// Works like hlsOpenKey. A section number of -1 reaches the writer unchanged and is resolved from
// the parser later, on the manager's queue.
int DLHlsSession::hlsOpenInitSection(const std::string& url, int32_t tsNo, int32_t initSectionNo) {
    VLOGD("hlsOpenInitSection %s", dl::URLUtils::getRedactedURL(url).c_str());
    _hlsOpenType.store(kHlsOpenTypeInitSection);
    auto owner = host();
    if (!owner) return 0;
    if (auto writer = owner->getCacheWriter()) {
        writer->hlsOpenInitSection(url, initSectionNo);
    }
    owner->postToManagerQueue(
        [self = shared_from_this(), tsNo, initSectionNo] { self->downloadInitSectionIfNeeded(tsNo, initSectionNo); });
    return 0;
}

void DLHlsSession::downloadKeyIfNeeded(int32_t tsNo) { createM3u8KeyDownloadTask(tsNo); }

// Manager queue only. The URL comes from the parser's request variant, which a source switch may
// have changed, and not from the URL the demuxer opened.
void DLHlsSession::createM3u8KeyDownloadTask(int32_t tsNo) {
    if (!_hlsParser) {
        VLOGE("download key fail no parser, tsNo:%d", tsNo);
        return;
    }
    if (tsNo < 0) {
        VLOGE("download key fail num:%d", tsNo);
        return;
    }
    const std::string url = _hlsParser->getSegmentKeyUrlForRequest(tsNo);
    if (url.empty()) return;
    if (!hlsIsFetchableUrl(url)) {
        VLOGE("download key refused, not a network URL, tsNo:%d", tsNo);
        return;
    }
    // The cache file is named by segment number and not by key URL, so two segments that share a
    // key URL have two file names; getTsKeyContent maps between them.
    const std::string index = CacheUtils::getM3u8KeyUrlHash(_urlIndex, tsNo);
    // This comes before the writer is asked, so a key that is already being fetched is not
    // announced to it a second time.
    if (hasExternalTask(index)) return;
    auto owner = host();
    if (!owner) return;
    if (auto writer = owner->getCacheWriter()) {
        if (writer->isDataComplete(index)) return;
        writer->onNewURL(index, tsNo, false);
        // An earlier play may have left it complete on disk.
        if (writer->isDataComplete(index)) return;
    }
    VLOGD("download key num:%d url:%s", tsNo, dl::URLUtils::getRedactedURL(url).c_str());
    startExternalDownloadIfNeeded(url, index, -1, -1);
}

void DLHlsSession::downloadInitSectionIfNeeded(int32_t tsNo, int32_t initSectionNo) {
    createM3u8InitSectionDownloadTask(tsNo, initSectionNo);
}

void DLHlsSession::createM3u8InitSectionDownloadTask(int32_t tsNo, int32_t initSectionNo) {
    if (!_hlsParser) {
        VLOGE("download init seciton fail no parser, tsNo:%d, initSectionNo:%d", tsNo, initSectionNo);
        return;
    }
    if (tsNo < 0) {
        VLOGE("download init seciton fail tsNo:%d, initSectionNo:%d", tsNo, initSectionNo);
        return;
    }
    // -1 means the caller does not know the section. If the parser has none for this segment
    // either, the number stays negative and the method ends below without a request.
    if (initSectionNo == -1) initSectionNo = _hlsParser->getSegmentInitSectionNo(tsNo);
    const std::string url = _hlsParser->getSegmentInitSectionUrlForRequest(tsNo);
    if (url.empty() || initSectionNo < 0) return;
    if (!hlsIsFetchableUrl(url)) {
        VLOGE("download init section refused, not a network URL, tsNo:%d", tsNo);
        return;
    }
    const int64_t offset = _hlsParser->getSegmentInitSectionOffset(tsNo);
    const int64_t size = _hlsParser->getSegmentInitSectionSize(tsNo);
    // The last byte is inclusive: 500 bytes at 1000 give 1499, and 720 bytes at 0 give 719.
    // Without a length the result is -1 whatever the offset, so an offset of 100 alone becomes the
    // range 100 to -1.
    const int64_t last = (size >= 1 ? offset + size : 0) - 1;
    int64_t start = -1;
    int64_t end = -1;
    if (offset > 0 || last > 0) {
        // An offset without a length runs to the end of the file.
        start = offset;
        end = last;
    }
    VLOGD("download init section tsNo:%d, initSectionNo:%d url:%s", tsNo, initSectionNo,
          dl::URLUtils::getRedactedURL(url).c_str());
    // Named by section number, so segments that share an init section share one file and one
    // fetch.
    const std::string index = CacheUtils::getM3u8InitSectionUrlHash(_urlIndex, initSectionNo);
    if (hasExternalTask(index)) return;
    auto owner = host();
    if (!owner) return;
    if (auto writer = owner->getCacheWriter()) {
        if (writer->isDataComplete(index)) return;
        writer->onNewURL(index, initSectionNo, false);
        if (writer->isDataComplete(index)) return;
    }
    startExternalDownloadIfNeeded(url, index, start, end);
}

// The answer may be outdated once the lock is released. It spares callers work;
// startExternalDownloadIfNeeded makes the binding check.
bool DLHlsSession::hasExternalTask(const std::string& urlIndex) {
    std::lock_guard<std::mutex> lock(_externalTasksLock);
    return _externalTasks.count(urlIndex) != 0;
}

void DLHlsSession::startExternalDownloadIfNeeded(const std::string& url, const std::string& urlIndex,
                                                 int64_t rangeStart, int64_t rangeEnd) {
    auto owner = host();
    if (!owner) return;
    std::shared_ptr<dl::DLSimpleTask> task;
    {
        std::lock_guard<std::mutex> lock(_externalTasksLock);
        // Looking up and inserting under one lock keeps two callers from both creating a task for
        // the same file.
        if (_externalTasks.count(urlIndex) != 0) return;
        task = std::make_shared<dl::DLSimpleTask>(urlIndex, url, owner->getHeader(), _config.cacheRetryCount,
                                                  rangeStart, rangeEnd, _config.simpleTaskEnv);
        _externalTasks[urlIndex] = task;
    }
    VLOGD("startExternalDownloadIfNeeded %s", dl::URLUtils::getRedactedURL(url).c_str());
    // The listener is set before the start so that an early result has a receiver, and the entry
    // is already in the table so that this result can close it. The reference is weak because the
    // table holds the task: a strong one would make a cycle. All this happens outside the lock,
    // which closeExternalTask takes again.
    task->setListener(weak_from_this());
    if (task->start() != 0) VLOGW("external task for %s did not start", urlIndex.c_str());
}

// Removes one task, or does nothing when the index is unknown; 0 either way. The task is copied
// out so that it can be stopped without holding the lock.
int DLHlsSession::closeExternalTask(const std::string& urlIndex) {
    std::shared_ptr<dl::DLSimpleTask> task;
    {
        std::lock_guard<std::mutex> lock(_externalTasksLock);
        auto it = _externalTasks.find(urlIndex);
        if (it == _externalTasks.end()) return 0;
        task = it->second;
    }
    // Detached before the stop, so that stopping is not reported back to this session as a result.
    task->setListener({});
    task->stop();
    std::lock_guard<std::mutex> lock(_externalTasksLock);
    auto it = _externalTasks.find(urlIndex);
    // While the lock was free another thread may have closed this entry and a new task may have
    // taken the index; comparing the pointers leaves such a newer task in place.
    if (it != _externalTasks.end() && it->second == task) _externalTasks.erase(it);
    return 0;
}

void DLHlsSession::stopAllExternalTask() {
    std::vector<std::shared_ptr<dl::DLSimpleTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(_externalTasksLock);
        // Stopping works on a copy, so entries may be erased by other threads meanwhile. The
        // entries themselves stay in the table; closeExternalTask is what erases them.
        for (const auto& entry : _externalTasks) tasks.push_back(entry.second);
    }
    for (const auto& task : tasks) task->stop();
}

// Turns the body into a data message and a finished message here, on the task's own queue, then
// posts both to the manager's queue to be written in that order.
void DLHlsSession::onSuccess(const std::shared_ptr<dl::DLSimpleTask>& task, const std::string& body) {
    if (!task) return;
    const std::string index = task->getUrlIndex();
    auto owner = host();
    if (!owner || !owner->getCacheWriter()) {
        closeExternalTask(index);
        return;
    }
    VLOGD("onSuccess index:%s size:%zu", index.c_str(), body.size());
    auto data = hlsBodyMessage(index, body);
    auto finished = hlsFinishedMessage(index, static_cast<int64_t>(body.size()));
    // The table entry stays until the result is written: a check queued
    // meanwhile must not find the file neither running nor cached.
    const bool posted = owner->postToManagerQueue([self = shared_from_this(), data, finished, index] {
        // The manager may have gone between the post and this run, so it is looked up again.
        if (auto owner = self->host()) {
            owner->handleDLTaskMessage(data, false);
            owner->handleDLTaskMessage(finished, true);
            // Runs after both messages, since the waiting segments need the key in the cache. Init
            // sections skip it.
            if (CacheUtils::isM3u8KeyUrlHash(index)) self->handleTsKeyDownloaded();
        }
        self->closeExternalTask(index);
    });
    // A refused post never runs the lambda, so the entry has to be removed here or the file could
    // not be fetched again.
    if (!posted) closeExternalTask(index);
}

void DLHlsSession::onFail(const std::shared_ptr<dl::DLSimpleTask>& task) {
    if (!task) return;
    const std::string index = task->getUrlIndex();
    VLOGE("onFail %s", index.c_str());
    // Closed before the report, so that an open made in answer to it finds no entry and starts a
    // new fetch.
    closeExternalTask(index);
    // Negative whichever sign the task uses: 404 and -404 both become -404.
    const int32_t code = -std::abs(task->getRequestErrorCode());
    if (auto owner = host()) owner->sendInfo(DLInfoMsgItemFailed, -1, code, task->getUrl());
}

// Segments can finish downloading before their key does. Once a key is written, this goes through
// the downloaded segments and completes those whose download mark is set and that have not been
// notified yet.
void DLHlsSession::handleTsKeyDownloaded() {
    if (!_config.enablePreviewScheduler) return;
    auto owner = host();
    if (!owner || !owner->hasScheduler()) return;
    auto writer = owner->getCacheWriter();
    if (!writer) return;
    const std::string prefix = CacheUtils::getTsUrlHashPrefix(_urlIndex);
    for (int32_t tsNo : owner->getDownloadedM3u8TsNos()) {
        if (owner->isPreviewTsNotified(tsNo)) continue;
        const std::string url = _hlsParser ? _hlsParser->getSegmentUrlForIndex(tsNo) : std::string();
        if (writer->getDownloadMark(CacheUtils::getTsUrlHashWithPrefix(prefix, url, tsNo))) {
            owner->handlePreviewTsWriteCompleted(tsNo);
        }
    }
}

std::string DLHlsSession::getTsKeyContent(int32_t tsNo) {
    const std::string url = _hlsParser ? _hlsParser->getSegmentKeyUrlForIndex(tsNo) : std::string();
    if (url.empty()) return {};
    auto owner = host();
    if (!owner) return {};
    // Segments with the same key URL may read one key file, that of the segment the host's map
    // names. If segment 1 maps to 0, file 0 is read; without a mapping the segment's own number is
    // used.
    int32_t keyTsNo = owner->keyTsNoForUrl(url);
    if (keyTsNo < 0) keyTsNo = tsNo;
    // The key of segment 0 is kept in memory after its first read, which saves later cache reads.
    if (keyTsNo == 0 && !_firstTsKeyContent.empty()) return _firstTsKeyContent;
    auto writer = owner->getCacheWriter();
    if (!writer) return {};
    unsigned char key[kKeyContentBytes] = {};
    const int32_t read =
        writer->readBuffer(CacheUtils::getM3u8KeyUrlHash(_urlIndex, keyTsNo), 0, key, kKeyContentBytes);
    // Nothing is remembered here, so a call made after the key has arrived reads the cache again.
    if (read <= 0) return {};
    // Two hex digits per byte: a 16-byte key gives 32 characters.
    std::string hex = StringUtils::bytesToHexString(key, read);
    if (keyTsNo == 0) _firstTsKeyContent = hex;
    return hex;
}

void DLHlsSession::adjustDataPosition(const DLTaskView& task, DLTaskMessage& message) {
    const int32_t tsNo = task.getTsNo();
    if (tsNo < 0) {
        // Without a segment number only the main resource is shifted: with a restart position of
        // 4096, data at 10 move to 4106.
        if (message._urlIndex != _urlIndex) return;
        auto owner = host();
        if (owner) message._position += owner->getLiveStreamRestartPosition();
        return;
    }
    const int64_t offset = _hlsParser ? _hlsParser->getSegmentOffset(tsNo) : 0;
    // A segment that starts at 5000 of a shared file has its data at 5000 stored at 0.
    if (offset >= 1) message._position -= offset;
}

// A soft end above 0 means that the task stops before its range does, so it is ruled out first. A
// negative range end is open and therefore reaches the end of the file. Otherwise the end must
// match the known file size or the segment's own last byte.
bool DLHlsSession::isRequestFileEndTask(const DLTaskView& task) {
    if (task.getSoftRangeEnd() > 0) return false;
    const int64_t end = task.getOriginRangeEnd();
    if (end < 0) return true;
    auto owner = host();
    auto writer = owner ? owner->getCacheWriter() : nullptr;
    if (writer) {
        // Ends are inclusive: a file of 100 bytes ends at 99. A size of 0 or less decides nothing,
        // and the segment's range is asked instead.
        const int64_t size = writer->getFileSize(task.getUrlIndex());
        if (size > 0 && end == size - 1) return true;
    }
    const int32_t tsNo = task.getTsNo();
    return tsNo >= 0 && _hlsParser && end == _hlsParser->getSegmentRequestEnd(tsNo);
}

}  // namespace velora
