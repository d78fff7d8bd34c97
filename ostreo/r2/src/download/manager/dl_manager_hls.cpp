// DLManager: the HLS side. The session holds the playlist state; the manager
// hosts it (DLManagerHlsHost) and forwards the demuxer's HLS calls to it.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// The session's view of the manager's writer.
class DLManagerHlsWriter final : public velora::DLHlsCacheWriter {
public:
    // The adapter shares ownership of the writer, so a session that is still using it can finish
    // its call after the manager has switched to another writer or dropped this one.
    explicit DLManagerHlsWriter(std::shared_ptr<DLAssetWriter> writer) : _w(std::move(writer)) {}

    void updateMemoryMode(bool force) override { _w->updateMemoryMode(force); }
    void updateDiskMode() override { _w->updateDiskMode(); }
    int32_t deleteFile(const std::string& urlIndex) override { return _w->deleteFile(urlIndex); }
    int32_t resetUrlIndex(const std::string& urlIndex) override { return _w->resetUrlIndex(urlIndex); }
    void setDestUrl(const std::string& urlIndex, const std::string& url) override { _w->setDestUrl(urlIndex, url); }
    void setBandWidth(const std::string& urlIndex, const std::string& bandwidth) override {
        _w->setBandWidth(urlIndex, bandwidth);
    }
    void setFileSize(const std::string& urlIndex, int64_t size) override { _w->setFileSize(urlIndex, size); }
    int64_t getFileSize(const std::string& urlIndex) override { return _w->getFileSize(urlIndex); }
    void resetFileSize(const std::string& urlIndex) override { _w->resetFileSize(urlIndex); }
    void setMediaType(velora::DLMediaType type) override { _w->setMediaType(type); }
    void setHlsURLs(const std::vector<std::string>& urls) override { _w->setHlsURLs(urls); }
    void notifyProbeM3u8MediaType() override { _w->notifyProbeM3u8MediaType(); }
    int32_t hlsOpenTs(const std::string& urlIndex, int32_t tsNo) override { return _w->hlsOpenTs(urlIndex, tsNo); }
    int32_t hlsOpenKey(const std::string& urlIndex, int32_t number) override {
        return _w->hlsOpenKey(urlIndex, number);
    }
    int32_t hlsOpenInitSection(const std::string& urlIndex, int32_t number) override {
        return _w->hlsOpenInitSection(urlIndex, number);
    }
    int32_t onNewURL(const std::string& urlIndex, int32_t number, bool isTs) override {
        return _w->onNewURL(urlIndex, number, isTs);
    }
    bool isDataComplete(const std::string& urlIndex) override { return _w->isDataComplete(urlIndex); }
    int32_t readBuffer(const std::string& urlIndex, int64_t position, uint8_t* buffer, int32_t size) override {
        return _w->readBuffer(urlIndex, position, buffer, size);
    }
    // The writer returns a numeric mark and the session asks a yes-or-no question, so every
    // nonzero mark counts as downloaded.
    bool getDownloadMark(const std::string& urlIndex) override { return _w->getDownloadMark(urlIndex) != 0; }

private:
    const std::shared_ptr<DLAssetWriter> _w;
};

}  // namespace

// Owned by its manager. The session holds it through a weak pointer that
// shares the manager's ownership: a locked host keeps the manager alive, and
// an expired one means the manager is gone.
class DLManagerHlsHost final : public velora::DLHlsManagerHost {
public:
    // The host keeps a plain reference. The manager owns the host, so a shared pointer back to the
    // manager would form a cycle and neither would be freed.
    explicit DLManagerHlsHost(DLManager& manager) : _m(manager) {}

    bool postToManagerQueue(std::function<void()> task) override {
        // The lock fails while no shared_ptr owns the manager yet and once its last owner is gone.
        // In both cases the task is not queued and the caller gets false.
        auto self = _m.weak_from_this().lock();
        if (!self) return false;
        // The queued closure captures self, which keeps the manager, and with it this host, alive
        // until the task has run.
        return _m._taskQueue.post(TURBO_HERE, [self, task = std::move(task)] { task(); });
    }
    bool isManagerRunning() override { return _m._isRunning.load() != 0; }
    std::shared_ptr<DownloadUserInfoProvider> copyDownloadInfoProvider() override {
        return _m.getDownloadInfoProvider();
    }
    // The mutex itself is handed out, so the session can hold it across several of its own steps
    // and shut out manager code that takes the same lock. The reference is valid only while the
    // manager lives.
    std::mutex& stopLock() override { return _m._stopLock; }
    std::shared_ptr<velora::DLHlsCacheWriter> getCacheWriter() override {
        auto w = _m.writer();
        // Each call wraps the current writer in a new adapter, so two results can differ as
        // pointers yet lead to the same writer. With no writer the result is null.
        return w ? std::make_shared<DLManagerHlsWriter>(std::move(w)) : nullptr;
    }
    void deleteCacheIdxAndContent(const std::string& urlIndex) override {
        if (_m._cacheUtils) _m._cacheUtils->deleteIdxAndContent(urlIndex);
    }
    std::string getMainRequestUrl() override { return _m.getMainRequestUrl(); }
    std::string getRedirUrl() override {
        std::lock_guard guard(_m._stateLock);
        // The return value is copied while the guard still holds the lock, so the caller gets its
        // own string and not a view of one that setRedirUrl may replace.
        return _m._redirUrl;
    }
    void setRedirUrl(const std::string& url) override {
        std::lock_guard guard(_m._stateLock);
        _m._redirUrl = url;
    }
    void stopAllTasks() override { _m.stopAllTasks(); }
    void restartMainDownload() override { _m.restartMainDownload(); }
    void switchDLSchedulerIfNeeded() override { _m.switchDLSchedulerIfNeeded(); }
    void postDLEvent(int32_t event, const std::shared_ptr<DLTask>& task, int64_t argument) override {
        auto self = _m.weak_from_this().lock();
        if (!self) return;
        // The event is handled later on the manager's queue, not inside this call. The closure
        // holds both the manager and the task until then; with no owned manager the event is
        // dropped without notice.
        _m._taskQueue.post(TURBO_HERE, [self, event, task, argument] { self->_onDLEvent(event, task, argument); });
    }
    bool forwardEventToScheduler(int32_t event, const std::shared_ptr<DLTask>& task, int64_t argument) override {
        auto current = _m.scheduler();
        if (!current) return false;
        // Unlike postDLEvent, this calls the scheduler directly on the caller's thread. The local
        // pointer keeps the scheduler alive if the manager replaces it meanwhile, and false tells
        // the session that there was none.
        current->onDLEvent(static_cast<velora::DLEventType>(event), task, static_cast<int>(argument));
        return true;
    }
    bool isM3u8LiveStream() override { return _m.isM3u8LiveStream(); }
    int32_t getSwitchState() override { return _m._in->switching.state.load(); }
    void handleSwitchSourceIfNeed() override { _m._in->switchSteps.handleSwitchSourceIfNeeded(); }
    void notifySupportRangeRequestResultIfNeeded() override { _m.notifySupportRangeRequestResultIfNeeded(); }
    std::vector<std::shared_ptr<velora::DLTaskView>> copyRunningTasks() override {
        std::lock_guard guard(_m._dlTasksLock);
        // The list is copied under the lock, so the caller can walk it unlocked. It is a snapshot:
        // a task in it may already have left the manager, but its shared pointer stays valid.
        return {_m._dlTasks.begin(), _m._dlTasks.end()};
    }
    std::shared_ptr<DLTask> doCreateDLTask(const std::string& urlIndex, const std::string& url, int64_t rangeStart,
                                           int64_t rangeEnd, int32_t tsNo, bool flag) override {
        return _m.doCreateDLTask(urlIndex, url, rangeStart, rangeEnd, tsNo, flag, nullptr);
    }
    std::shared_ptr<DLTask> createM3u8TsDLTask(int32_t tsNo) override { return _m.createM3u8TsDLTask(tsNo, nullptr); }
    void handleDownloadM3u8KeyIfNeeded(int32_t tsNo) override { _m.handleDownloadM3u8KeyIfNeeded(tsNo); }
    void handleDownloadM3u8InitSectionIfNeeded(int32_t tsNo) override {
        _m.handleDownloadM3u8InitSectionIfNeeded(tsNo);
    }
    // The manager itself serves as the parameter provider. The result is null while no shared_ptr
    // owns it, so the caller has to check.
    std::shared_ptr<velora::DLParamProvider> getParamProvider() override { return _m.weak_from_this().lock(); }
    void handleDLTaskMessage(const MessagePtr& message, bool last) override {
        // The message is passed on by reference, so a null one is dropped here, as is any message
        // that arrives while there is no writer.
        if (auto w = _m.writer(); w && message) w->handleDLTaskMessage(*message, last);
    }
    void sendInfo(int32_t type, int64_t value1, int64_t value2, const std::string& text) override {
        _m._onInfo(static_cast<DLInfoMsgType>(type), value1, value2, text);
    }
    std::string getHeader() override { return _m.getHeader(true); }
    int32_t keyTsNoForUrl(const std::string& keyUrl) override { return _m._in->hls.keyIndexFor(keyUrl, -1); }
    bool hasScheduler() override { return _m.scheduler() != nullptr; }
    std::set<int32_t> getDownloadedM3u8TsNos() override {
        auto current = _m.scheduler();
        // Without a scheduler the answer is an empty set, the same as when nothing has been
        // downloaded. A caller that must tell the two apart can ask hasScheduler().
        return current ? current->getDownloadedM3u8TsNos() : std::set<int32_t>();
    }
    bool isPreviewTsNotified(int32_t tsNo) override { return _m._writtenPreviewTsNos.count(tsNo) > 0; }
    void handlePreviewTsWriteCompleted(int32_t tsNo) override { _m.handlePreviewTsWriteCompleted(tsNo); }
    int64_t getLiveStreamRestartPosition() override { return _m._liveStreamRestartPosition.load(); }

private:
    DLManager& _m;
};

namespace {

// The session's view of `manager`: a weak pointer that shares the manager's
// ownership, empty while the manager is not owned yet.
std::weak_ptr<velora::DLHlsManagerHost> hlsHostOf(DLManager& manager, std::shared_ptr<DLManagerHlsHost>& adapter) {
    auto self = manager.weak_from_this().lock();
    if (!self) return {};
    // The adapter is built once and kept in the caller's slot, so later sessions of the same
    // manager reuse it.
    if (!adapter) adapter = std::make_shared<DLManagerHlsHost>(manager);
    // This shared_ptr points at the adapter but counts references on the manager. The adapter's
    // own count plays no part, so the manager has to keep it in its slot for as long as sessions
    // may use it. Locking the resulting weak pointer therefore keeps the manager alive.
    return std::shared_ptr<velora::DLHlsManagerHost>(self, adapter.get());
}

}  // namespace

velora::DLHlsSessionPtr DLManager::hlsSession() const {
    // The check and the creation happen under one lock, so two threads that ask at the same time
    // get the same session.
    std::lock_guard guard(_in->hls.sessionLock);
    if (!_in->hls.session) {
        // The host calls methods that change the manager, so it needs a non-const reference
        // although this getter is const.
        auto& self = const_cast<DLManager&>(*this);
        // A session made on first use gets a default configuration. The manager's own settings are
        // applied in resetHlsSession(), which replaces this session.
        _in->hls.session =
            std::make_shared<velora::DLHlsSession>(hlsHostOf(self, _in->hls.host), _urlIndex, velora::DLHlsConfig{});
    }
    return _in->hls.session;
}

// Each of these short calls looks up the current session again. Two calls in a row can therefore
// reach different sessions if a reset falls between them; code that needs one consistent view
// should keep the pointer from a single hlsSession() call.
velora::DLHLSParserPtr DLManager::hlsParser() const { return hlsSession()->getParser(); }
int32_t DLManager::hlsMediaType() const { return hlsSession()->getMediaType(); }
void DLManager::setHlsMediaType(int32_t type) { hlsSession()->setMediaType(type); }
bool DLManager::hlsParseFinished() const { return hlsSession()->isHlsParseFinished(); }
void DLManager::setHlsParseFinished(bool finished) { hlsSession()->setHlsParseFinished(finished); }
int64_t DLManager::hlsParsedSize() const { return hlsSession()->getHlsParsedSize(); }

void DLManager::resetHlsSession() {
    velora::DLHlsConfig config;
    {
        // The inner scope lets go of the state lock before the session lock is taken further down,
        // so the two are not held together here.
        std::lock_guard guard(_stateLock);
        config.hasHlsEncryptKey = !_in->hls.encryptKey.empty();
    }
    config.enablePerformanceOptimize = _enablePerformanceOptimize;
    config.freeFlowEnable = _freeFlowEnable;
    config.enablePreviewScheduler = _enablePreviewScheduler.load();
    config.configHlsHighestResolution = _configHlsHighestResolution;
    config.enableDownloadTsDuringHlsParse = _enableDownloadTsDuringHlsParse;
    config.cacheRetryCount = _cacheRetry;
    config.simpleTaskEnv = _env.taskEnv;
    config.liveUpdaterLooper = _env.looper;
    // The option counts in microseconds and is used from one second up. Empty or non-numeric text
    // parses as 0, so "" and "500000" both leave the default in place, while "3000000" sets three
    // seconds.
    if (const int64_t timeoutUs = std::strtoll(findOption("timeout").c_str(), nullptr, 10); timeoutUs >= 1000000) {
        config.networkTimeoutUs = timeoutUs;
    }
    // Both pointers are declared outside the locked block, so the old session is stopped and
    // released after the lock is free.
    velora::DLHlsSessionPtr old;
    velora::DLHlsSessionPtr session;
    {
        std::lock_guard guard(_in->hls.sessionLock);
        session = std::make_shared<velora::DLHlsSession>(hlsHostOf(*this, _in->hls.host), _urlIndex, std::move(config));
        old = std::exchange(_in->hls.session, session);
    }
    // The new session is already in place when the old one stops. stop() runs without the session
    // lock because a callback through the host could end in hlsSession(), which takes that lock.
    if (old) old->stop();
    // The fetchers hold the session weakly, so storing them in the manager does not keep a
    // replaced session alive. They are bound to this one session, which is why every reset
    // installs a new pair; a fetcher whose session is gone does nothing.
    std::weak_ptr<velora::DLHlsSession> weak = session;
    setM3u8ItemFetchers(
        [weak](int32_t tsNo) {
            if (auto hls = weak.lock()) hls->downloadKeyIfNeeded(tsNo);
        },
        [weak](int32_t tsNo, int32_t initSectionNo) {
            if (auto hls = weak.lock()) hls->downloadInitSectionIfNeeded(tsNo, initSectionNo);
        });
}

int DLManager::hlsOpenPlaylist(const std::string& url, AVDictionary** options) {
    return hlsSession()->hlsOpenPlaylist(url, options);
}

int DLManager::hlsOpenTs(const std::string& urlIndex, const int32_t& tsNo) {
    // The kind is recorded before the open starts, so code that runs during the open already sees
    // what is being opened. It stays recorded even if the open fails. The key and init-section
    // calls below follow the same order.
    _in->hls.lastOpenedItemKind = velora::DLHlsSession::kHlsOpenTypeTs;
    return hlsSession()->hlsOpenTs(urlIndex, tsNo);
}

int DLManager::hlsOpenKey(const std::string& urlIndex, const int32_t& sequenceNo) {
    _in->hls.lastOpenedItemKind = velora::DLHlsSession::kHlsOpenTypeKey;
    return hlsSession()->hlsOpenKey(urlIndex, sequenceNo);
}

int DLManager::hlsOpenInitSection(const std::string& urlIndex, int32_t sequenceNo, int32_t initSectionNo) {
    _in->hls.lastOpenedItemKind = velora::DLHlsSession::kHlsOpenTypeInitSection;
    return hlsSession()->hlsOpenInitSection(urlIndex, sequenceNo, initSectionNo);
}

int32_t DLManager::getM3u8InitSectionNo(int32_t sequenceNo) {
    auto parser = hlsParser();
    // The result is -1 when there is no parser, so a caller must test for a negative number before
    // using it as an index.
    return parser ? parser->getSegmentInitSectionNo(sequenceNo) : -1;
}

int32_t DLManager::getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from) {
    auto parser = hlsParser();
    if (!parser || keyUrl.empty()) return -1;
    const int32_t count = parser->segmentCount();
    // A negative start becomes 0. A start past the end becomes count, which leaves the first loop
    // empty and lets the second search the whole list.
    from = std::clamp(from, 0, count);
    // Several segments can share one key, so the search prefers the first match at or after the
    // start and then wraps round. With 10 segments and a start of 7 it tries 7, 8, 9 and then 0 to
    // 6.
    for (int32_t n = from; n < count; ++n) {
        if (parser->getSegmentKeyUrlForIndex(n) == keyUrl) return n;
    }
    for (int32_t n = 0; n < from; ++n) {
        if (parser->getSegmentKeyUrlForIndex(n) == keyUrl) return n;
    }
    return -1;
}

int32_t DLManager::getM3u8InitSectionSegmentNo(const std::string& url) {
    auto parser = hlsParser();
    if (!parser || url.empty()) return -1;
    const int32_t count = parser->segmentCount();
    // There is no starting point here, so when several segments share an init section the lowest
    // segment number is returned.
    for (int32_t n = 0; n < count; ++n) {
        if (parser->getSegmentInitSectionUrlForRequest(n) == url) return n;
    }
    return -1;
}

void DLManager::innerHlsOpenPlaylist(const std::string& url) { hlsSession()->innerHlsOpenPlaylist(url); }

int32_t DLManager::getM3U8SegmentNo(const char* url, int64_t byteOffset) {
    // Building a std::string from a null pointer is undefined, so a null url is passed on as an
    // empty string. getM3U8SegmentNoBySequenceNo does the same.
    return hlsSession()->getM3U8SegmentNo(url != nullptr ? url : "", byteOffset);
}

int32_t DLManager::getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo) {
    return hlsSession()->getM3U8SegmentNoBySequenceNo(url != nullptr ? url : "", sequenceNo);
}

int32_t DLManager::findNextNeedDownloadTs() {
    auto current = scheduler();
    // The type check has to come before the static_cast, which checks nothing at run time. With no
    // scheduler, or one of another type, the answer is -1.
    if (!current || current->getType() != 1) return -1;
    // The local shared pointer keeps the scheduler alive through this call, even if the manager
    // switches schedulers meanwhile.
    return static_cast<velora::M3U8DLScheduler*>(current.get())->findNextNeedDownloadTs();
}

}  // namespace dl
