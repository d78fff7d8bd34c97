// DLManager: preview and specific-data downloads. Everything that announces
// runs on the manager's task queue.

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/dl_utils.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Size at which a preview announcement goes out at once instead of waiting for the flush task.
// With 250 segments already written, onPreviewSchedulerEnabled sends 100, 100 and 50.
constexpr size_t kPreviewBatch = 100;
// The announcement of a file complete at start goes out in batches of 101.
constexpr size_t kPreviewStartBatch = 101;
// 100 ms: how long a batch below kPreviewBatch may wait for further entries before the tagged task
// sends it.
constexpr int64_t kPreviewFlushDelayUs = 100000;

// Preview JSON of cached playlist segments: number, local file, start and end
// ms, and the key for encrypted segments.
std::string previewJsonOfSegments(const velora::DLHLSParserPtr& parser, const std::set<int32_t>& segments,
                                  const std::string& dir, const std::function<std::string(int32_t)>& keyContent) {
    // An empty set gives {"ts":[]}, which is still valid JSON; the handling of DLInfoMsgMoved
    // relies on that when it announces no segments.
    std::ostringstream out;
    out << "{\"ts\":[";
    bool first = true;
    for (int32_t no : segments) {
        if (!first) out << ",";
        first = false;
        out << "{\"no\":" << no << ",\"path\":\""
            << velora::StringUtils::escapeJson(dir + CacheUtils::getTsFileName(no)) << "\"";
        // Without a parser there are no times to give, so both fields are left out rather than
        // sent as zero.
        if (parser) {
            out << ",\"start\":" << parser->getSegmentStartPos(no) << ",\"end\":" << parser->getSegmentEndPos(no);
        }
        // An empty function and an empty result mean the same here: the segment is listed without
        // a "key" field.
        const std::string key = keyContent ? keyContent(no) : std::string();
        if (!key.empty()) out << ",\"key\":\"" << velora::StringUtils::escapeJson(key) << "\"";
        out << "}";
    }
    out << "]}";
    return out.str();
}

// Preview JSON of sample ranges of one file.
template <class Samples>
std::string previewJsonOfSamples(const std::string& path, const Samples& samples) {
    // Works for the pending vector and for the provider's set alike, since it just iterates and
    // dereferences. Elements must not be null; handlePreviewDataDownloadCompleted filters nulls
    // out before queueing.
    std::ostringstream out;
    out << "{\"path\":\"" << velora::StringUtils::escapeJson(path) << "\",\"samples\":[";
    bool first = true;
    for (const auto& sample : samples) {
        if (!first) out << ",";
        first = false;
        out << "{\"time\":" << sample->timeStampMs << ",\"start\":" << sample->startPosition
            << ",\"end\":" << sample->endPosition << "}";
    }
    out << "]}";
    return out.str();
}

// The action must not be null, so callers test it first. The parameter map is a local and lives
// just until execute returns.
void previewExecute(const std::shared_ptr<r2::IVeloraAction>& action, const std::string& json) {
    std::map<std::string, std::string> params{{"type", "download"}, {"info", json}};
    action->execute(&params, nullptr);
}

}  // namespace

// Hands out a shared pointer copied under the lock. The action then stays alive for the caller
// even if it is reset meanwhile, and execute runs with the state lock released.
std::shared_ptr<r2::IVeloraAction> DLManager::previewAction() {
    std::lock_guard guard(_stateLock);
    return _previewAction;
}

// An empty string leaves the present setting alone, "1" switches the preview scheduler on, and any
// other value switches it off without touching what was already queued.
void DLManager::enablePreview(int32_t userId, const std::string& params) {
    if (params.empty()) return;
    if (params != "1") {
        _enablePreviewScheduler = false;
        return;
    }
    if (!_forbidSubScheduler) _in->flow.isNeedMobileFlowControl = false;
    VLOGD("disable flow control when preview scheduler");
    if (auto provider = servicesProvider()) {
        // Asked outside the state lock: the provider takes locks of its own.
        std::string schedulerParams = provider->getSettingOption("rw.instance.preview_scheduler_params");
        std::lock_guard guard(_stateLock);
        _previewSchedulerParams = std::move(schedulerParams);
    }
    // Raised before the task is posted: the handlers that the task reaches return early while the
    // flag is down. The parameters are stored first, so whoever sees the flag up can already read
    // them.
    _enablePreviewScheduler = true;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE, [self, userId] { self->onPreviewSchedulerEnabled(userId); });
}

// Brings a newly enabled preview up to date. Other media get the enabled event and the
// completed-at-start announcement; HLS first repeats the segments already announced or pending,
// then looks for downloaded ones not recorded yet.
void DLManager::onPreviewSchedulerEnabled(int32_t userId) {
    {
        std::lock_guard guard(_stateLock);
        // Dropped first, so that the "if needed" call below does not find the action of an earlier
        // enabling.
        _previewAction.reset();
    }
    initPreviewActionIfNeeded();
    if (!velora::DLUtils::isM3U8MediaType(getMediaType())) {
        _onDLEvent(velora::DLEventPreviewSchedulerEnabled, nullptr, -1);
        notifyPreviewDataDownloadedIfCompletedWhenStart();
        return;
    }
    std::set<int32_t> batch;
    // These segments are in the written set and would be skipped by handlePreviewTsWriteCompleted,
    // so they are sent directly here. The user id matters just when no action exists and the
    // message goes through _onInfo.
    for (int32_t no : _writtenPreviewTsNos) {
        batch.insert(no);
        if (batch.size() == kPreviewBatch) {
            notifyPreviewTsDownloaded(batch, userId);
            batch.clear();
        }
    }
    if (!batch.empty()) notifyPreviewTsDownloaded(batch, userId);
    if (auto scheduler = servicesScheduler()) {
        // The scheduler's list is a candidate list: each number must also carry the writer's
        // download mark before it is announced, and numbers already written are not added twice.
        const std::set<int32_t> downloaded = scheduler->getDownloadedM3u8TsNos();
        for (int32_t no : downloaded) handlePreviewTsDownloadedEver(no);
    }
    if (isFileCacheCompleted()) _previewStatus = velora::kSubSchedulerStatusCompleted;
}

// HLS counts as enabled even without an action because its announcements can fall back to _onInfo.
// Sample announcements of other media have no such fallback, so they need the action.
bool DLManager::isPreviewSchedulerEnabled() {
    if (!_enablePreviewScheduler.load() || _forbidSubScheduler) return false;
    return velora::DLUtils::isM3U8MediaType(getMediaType()) || previewAction() != nullptr;
}

std::string DLManager::getPreviewSchedulerParams() {
    std::lock_guard guard(_stateLock);
    return _previewSchedulerParams;
}

// Moves the work to the task queue, where the written and pending sets are used without a lock.
// The flag is tested here to save a pointless post and again when the task runs.
void DLManager::handleTsDownloadedEver(int32_t segment) {
    if (!_enablePreviewScheduler.load()) return;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE, [self, segment] { self->handlePreviewTsDownloadedEver(segment); });
}

// Confirms with the writer that the segment is stored, using the same mark name that the
// specific-data check builds, and then treats it like a fresh write.
void DLManager::handlePreviewTsDownloadedEver(int32_t segment) {
    auto writer = servicesWriter();
    if (!writer) return;
    const std::string name = CacheUtils::getTsUrlHashWithPrefix(CacheUtils::getTsUrlHashPrefix(_urlIndex), "", segment);
    if (writer->getDownloadMark(name)) handlePreviewTsWriteCompleted(segment);
}

void DLManager::handlePreviewTsWriteCompleted(int32_t segment) {
    if (!_enablePreviewScheduler.load()) return;
    // The written set makes repeated reports harmless: a segment enters the pending set once. It
    // is recorded together with the pending entry, so a segment refused for its key can still be
    // accepted later.
    if (_writtenPreviewTsNos.count(segment) == 0) {
        const int32_t keyStatus = getM3u8TsKeyDownloadStatus(segment);
        // A segment whose key is still missing waits for a later call.
        if (keyStatus == 4 || keyStatus == 2) {
            _pendingPreviewTsNos.insert(segment);
            _writtenPreviewTsNos.insert(segment);
        }
    }
    // The hundredth pending segment triggers the send immediately; clearing the set then keeps the
    // block below from scheduling a flush for it.
    if (_pendingPreviewTsNos.size() >= kPreviewBatch) {
        notifyPreviewTsDownloaded(_pendingPreviewTsNos, -1);
        _pendingPreviewTsNos.clear();
    }
    // At most one flush is outstanding under this tag, so a burst of segments shares one delay
    // instead of restarting it.
    if (!_pendingPreviewTsNos.empty() && !_taskQueue.hasPendingTask(TASK_TAG_NOTIFY_PREVIEW)) {
        auto self = shared_from_this();
        _taskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_NOTIFY_PREVIEW, kPreviewFlushDelayUs, 0, [self] {
            // The set is read when the task runs, so segments that arrive during the delay join
            // the same announcement.
            self->notifyPreviewTsDownloaded(self->_pendingPreviewTsNos, -1);
            self->_pendingPreviewTsNos.clear();
        });
    }
}

void DLManager::notifyPreviewTsDownloaded(const std::set<int32_t>& segments, int32_t userId) {
    auto writer = servicesWriter();
    // Without a writer the directory is empty and the paths shrink to bare file names.
    const std::string dir = writer ? writer->getFileDir(_urlIndex) : std::string();
    // Capturing this without a shared pointer suffices, as the function is called within
    // previewJsonOfSegments and not kept.
    const std::string json =
        previewJsonOfSegments(servicesHlsParser(), segments, dir, [this](int32_t no) { return getTsKeyContent(no); });
    if (auto action = previewAction()) {
        previewExecute(action, json);
    } else {
        _onInfo(DLInfoMsgPreviewInfo, userId, 0, json);
    }
}

// Reads the segment's key from the cache and returns it as hex, two characters per byte, so 16
// bytes give 32 characters. Each failure returns an empty string, which makes the JSON omit the
// key.
std::string DLManager::getTsKeyContent(int32_t segment) {
    const std::string keyUrl = getM3u8KeyUrlForIndex(segment);
    if (keyUrl.empty()) return {};
    const int32_t keyIndex = _in->hls.keyIndexFor(keyUrl, segment);
    auto writer = servicesWriter();
    if (!writer) return {};
    std::vector<uint8_t> key(16);
    const int32_t n = writer->readDownloadedBytes(CacheUtils::getM3u8KeyUrlHash(_urlIndex, keyIndex), 0, key.data(),
                                                  static_cast<int32_t>(key.size()));
    // A short read is accepted: just the n bytes that arrived are converted.
    if (n <= 0) return {};
    return velora::StringUtils::bytesToHexString(key.data(), n);
}

void DLManager::handlePreviewDataDownloadCompleted(const velora::DLPreviewInfoPtr& info) {
    // Null entries are refused here because the JSON builder dereferences each element.
    if (!_enablePreviewScheduler.load() || !info) return;
    _pendingPreviewInfos.push_back(info);
    // Up to 99 samples wait for the delayed flush, which is posted once; the hundredth falls
    // through and sends them all.
    if (_pendingPreviewInfos.size() < kPreviewBatch) {
        if (!_taskQueue.hasPendingTask(TASK_TAG_NOTIFY_PREVIEW)) {
            auto self = shared_from_this();
            _taskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_NOTIFY_PREVIEW, kPreviewFlushDelayUs, 0,
                                            [self] { self->handleWaitNotifyPreviewDatas(); });
        }
        return;
    }
    // The waiting flush is withdrawn because the call below sends everything it would have sent.
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_NOTIFY_PREVIEW);
    handleWaitNotifyPreviewDatas();
}

void DLManager::handleWaitNotifyPreviewDatas() {
    auto writer = servicesWriter();
    // Without a writer there is no path to report, so the samples stay pending for a later flush.
    if (!writer) return;
    const std::string json = previewJsonOfSamples(writer->getFileFullPath(), _pendingPreviewInfos);
    if (auto action = previewAction()) previewExecute(action, json);
    _pendingPreviewInfos.clear();
}

// Announces, once, the samples of a file that was complete when the manager started. It is tried
// on enabling and again after the stream information is parsed, whichever first finds samples.
void DLManager::notifyPreviewDataDownloadedIfCompletedWhenStart() {
    if (!_enablePreviewScheduler.load() || !_completedOnStart.load() || _previewNotifiedOnStart) return;
    auto provider = servicesProvider();
    if (!provider) return;
    DownloadUserInfoProvider::PreviewInfoSet samples;
    provider->getPreviewInfos(samples);
    // Leaves _previewNotifiedOnStart unset, so a later call can try again once the provider has
    // samples.
    if (samples.empty()) return;
    auto writer = servicesWriter();
    const std::string path = writer ? writer->getFileFullPath() : std::string();
    auto action = previewAction();
    std::vector<velora::DLPreviewInfoPtr> batch;
    for (const auto& sample : samples) {
        batch.push_back(sample);
        // For 250 samples the batches are 101, 101 and a remainder of 48, which is sent after the
        // loop.
        if (batch.size() == kPreviewStartBatch) {
            if (action) previewExecute(action, previewJsonOfSamples(path, batch));
            batch.clear();
        }
    }
    if (!batch.empty()) notifyPreviewDataDownloaded(previewJsonOfSamples(path, batch));
    _previewNotifiedOnStart = true;
}

// Returns whether an action was there to receive the JSON; false means nothing was sent.
bool DLManager::notifyPreviewDataDownloaded(const std::string& json) {
    auto action = previewAction();
    if (!action) return false;
    previewExecute(action, json);
    return true;
}

std::vector<velora::DLPreviewInfoPtr> DLManager::getPreviewInfos() {
    auto provider = servicesProvider();
    if (!provider) return {};
    DownloadUserInfoProvider::PreviewInfoSet samples;
    provider->getPreviewInfos(samples);
    return {samples.begin(), samples.end()};
}

std::vector<uint8_t> DLManager::getFmp4PreviewInfoData(int64_t start, int64_t end) {
    auto writer = servicesWriter();
    // Both ends are inclusive: 0 to 99 asks for 100 bytes. The span limit keeps the buffer at 1
    // GiB or less, so its size fits the int32_t passed to the writer.
    if (!writer || start < 0 || end < start || end - start >= (1 << 30)) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(end - start + 1));
    const int32_t n = writer->readDownloadedBytes(_urlIndex, start, bytes.data(), static_cast<int32_t>(bytes.size()));
    // Cuts the buffer to what was really read; a failed read gives an empty vector rather than
    // zero bytes that look like data.
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

void DLManager::handleSubSchedulerStatusChanged(velora::SubDownloadStrategyType type, velora::SubSchedulerStatus status,
                                                int64_t value) {
    if (type == velora::kSubDownloadStrategyPreview) {
        _previewStatus = status;
        // A status report without a positive value keeps the interval set earlier.
        if (value > 0) _previewIntervalMs = value;
    } else if (type == velora::kSubDownloadStrategySpecificData && status == velora::kSubSchedulerStatusCompleted) {
        checkAllM3U8SpecificTsWriteCompleted();
    }
}

// Takes a comma-separated list such as "3,7,12". The numbers are added to those still outstanding
// from earlier calls, so one announcement can answer several requests.
void DLManager::downloadSpecificData(const std::string& params) {
    if (params.empty()) return;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE, [self, params] {
        if (!velora::DLUtils::isM3U8MediaType(self->getMediaType())) return;
        std::vector<std::string> pieces;
        velora::StringUtils::splitString(params, pieces, ",");
        {
            std::lock_guard guard(self->_specificTsNosLock);
            for (const auto& piece : pieces) self->_specificTsNos.insert(std::atoi(piece.c_str()));
        }
        // The requested segments may all be cached already, in which case no later write would
        // trigger the check. It runs after the guard's scope ends because it takes the same lock.
        self->checkAllM3U8SpecificTsWriteCompleted();
    });
}

bool DLManager::isSpecificDataSchedulerEnabled() {
    std::lock_guard guard(_specificTsNosLock);
    return !_specificTsNos.empty();
}

std::set<int32_t> DLManager::getM3u8SubSchedulerSpecificTsNos() {
    std::lock_guard guard(_specificTsNosLock);
    return _specificTsNos;
}

// Filters out writes of segments nobody asked for, so the full check with its writer lookups runs
// just for wanted ones.
void DLManager::checkM3U8SpecificTsWriteCompleted(int32_t segment) {
    {
        std::lock_guard guard(_specificTsNosLock);
        if (_specificTsNos.count(segment) == 0) return;
    }
    checkAllM3U8SpecificTsWriteCompleted();
}

// Announces the wanted segments all together or not at all: with 3 and 7 wanted and just 3 stored,
// it returns and waits for the check that follows the write of 7.
void DLManager::checkAllM3U8SpecificTsWriteCompleted() {
    // Works on a copy, so the lock is not held during the writer's lookups or the _onInfo call.
    const std::set<int32_t> wanted = getM3u8SubSchedulerSpecificTsNos();
    if (wanted.empty()) return;
    auto writer = servicesWriter();
    if (!writer) return;
    const std::string prefix = CacheUtils::getTsUrlHashPrefix(_urlIndex);
    for (int32_t no : wanted) {
        if (!writer->getDownloadMark(CacheUtils::getTsUrlHashWithPrefix(prefix, "", no))) return;
    }
    const std::string dir = writer->getFileDir(_urlIndex);
    std::string json = "{\"ts\":[";
    bool first = true;
    for (int32_t no : wanted) {
        if (!first) json += ",\n";
        first = false;
        json += "{\"no\":" + std::to_string(no) + ",\"path\":\"" + velora::StringUtils::escapeJson(dir) +
                CacheUtils::getTsFileName(no) + "\"}";
    }
    json += "]}";
    _onInfo(DLInfoMsgSpecificDataPaths, 0, 0, json);
    std::lock_guard guard(_specificTsNosLock);
    // Emptying the set ends the request: isSpecificDataSchedulerEnabled turns false and later
    // checks return early instead of announcing again.
    _specificTsNos.clear();
}

}  // namespace dl
