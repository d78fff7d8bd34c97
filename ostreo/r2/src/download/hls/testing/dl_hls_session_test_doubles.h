/*
 * Surrounds an HLS session with a manager the test controls. The rig builds the host first, passes
 * it to the session and then gives the host a weak pointer back, which the host needs to find
 * segment URLs. Playlist text goes in through the rig; what the session asks for comes back as log
 * lines, events and info entries on the host and its writer. Without a looper, posted work waits
 * until the test runs the queue. Host and writer each guard their lists with a plain,
 * non-recursive mutex, so code that already holds it must not call a helper that locks again.
 */
#pragma once

// A scripted download manager for the HLS session's tests: its queue is a
// list the test runs by hand (or a real looper), its writer keeps every file
// in memory and logs each call as a line, and its tasks are range tasks on
// recording requests that the test answers. Thread-safe where the session
// calls it from the demuxer's or a one-shot task's thread.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/testing/dl_task_owner_test_support.h"
#include "ostreo/r2/src/download/hls/dl_hls_manager_host.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/net/ns_proxy_info.h"
#include "ostreo/r2/src/download/scheduler/dl_param_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_task_view.h"

namespace hlssessiontest {

// Settings are neutral, and the three values a test may want to change in mid-play are atomics, so
// it can flip them while another thread is asking.
class HlsFakeProvider : public DownloadUserInfoProvider {
public:
    std::string getSettingOption(const std::string&) override { return {}; }
    // Handing back the caller's fallback leaves the caller's own default in force.
    std::string getSettingOption(const std::string&, const std::string&, const std::string&,
                                 const std::string& fallback) override {
        return fallback;
    }
    bool isInterruptedBySeek() override { return interruptedBySeek.load(); }
    bool isReadInterrupted() override { return readInterrupted.load(); }
    int64_t getFirstBufferTimeMs() override { return firstBufferTimeMs.load(); }

    std::atomic<bool> interruptedBySeek{false};
    std::atomic<bool> readInterrupted{false};
    std::atomic<int64_t> firstBufferTimeMs{-1};
};

// Files in memory; every call is one line of the log.
class HlsFakeWriter : public velora::DLHlsCacheWriter {
public:
    // A bool is logged as a digit, so a forced call reads "updateMemoryMode 1".
    void updateMemoryMode(bool force) override { log("updateMemoryMode " + std::to_string(force)); }
    void updateDiskMode() override { log("updateDiskMode"); }
    // Removes the bytes only: the announced size and the complete mark stay, so getFileSize and
    // isDataComplete answer as before. The line is pushed directly because log() would lock the
    // mutex a second time.
    int32_t deleteFile(const std::string& index) override {
        std::lock_guard lock(_mutex);
        _calls.push_back("deleteFile " + index);
        _files.erase(index);
        return 0;
    }
    int32_t resetUrlIndex(const std::string& index) override {
        log("resetUrlIndex " + index);
        return 0;
    }
    void setDestUrl(const std::string& index, const std::string& url) override {
        log("setDestUrl " + index + " " + url);
    }
    void setBandWidth(const std::string& index, const std::string& bandwidth) override {
        log("setBandWidth " + index + " " + bandwidth);
    }
    // The announced size is kept apart from the stored bytes; write() never changes it, and a test
    // can announce 100 while the file holds 10.
    void setFileSize(const std::string& index, int64_t size) override {
        std::lock_guard lock(_mutex);
        _calls.push_back("setFileSize " + index + " " + std::to_string(size));
        _sizes[index] = size;
    }
    // -1 means that no size was announced, which keeps it distinct from a file announced as 0
    // bytes. Like isDataComplete and getDownloadMark, this query leaves no line in the log.
    int64_t getFileSize(const std::string& index) override {
        std::lock_guard lock(_mutex);
        auto it = _sizes.find(index);
        return it == _sizes.end() ? -1 : it->second;
    }
    void resetFileSize(const std::string& index) override {
        std::lock_guard lock(_mutex);
        _calls.push_back("resetFileSize " + index);
        _sizes.erase(index);
    }
    void setMediaType(velora::DLMediaType type) override { log("setMediaType " + std::to_string(type)); }
    void setHlsURLs(const std::vector<std::string>& urls) override { log("setHlsURLs " + std::to_string(urls.size())); }
    void notifyProbeM3u8MediaType() override { log("notifyProbeM3u8MediaType"); }
    // The number comes before the index in the line, so a test can match on the segment without
    // knowing the index. The result is whatever the test put into openTsResult, which lets it
    // script a failing open.
    int32_t hlsOpenTs(const std::string& index, int32_t tsNo) override {
        log("hlsOpenTs " + std::to_string(tsNo) + " " + index);
        return openTsResult.load();
    }
    int32_t hlsOpenKey(const std::string& index, int32_t n) override {
        log("hlsOpenKey " + std::to_string(n) + " " + index);
        return 0;
    }
    int32_t hlsOpenInitSection(const std::string& index, int32_t n) override {
        log("hlsOpenInitSection " + std::to_string(n) + " " + index);
        return 0;
    }
    // An index listed in onDisk becomes complete at once, but no bytes appear for it:
    // isDataComplete then says true while readBuffer still returns 0 until something is written.
    int32_t onNewURL(const std::string& index, int32_t n, bool isTs) override {
        std::lock_guard lock(_mutex);
        _calls.push_back("onNewURL " + index + " " + std::to_string(n) + " " + std::to_string(isTs));
        if (onDisk.count(index) != 0) _complete.insert(index);
        return 0;
    }
    bool isDataComplete(const std::string& index) override {
        std::lock_guard lock(_mutex);
        return _complete.count(index) != 0;
    }
    // Reads short at the end of the file and returns 0 for an unknown index or a position at or
    // past the end. With 10 bytes stored, asking for 4 at position 8 copies 2. The position must
    // not be negative, as it is added to the data pointer unchecked.
    int32_t readBuffer(const std::string& index, int64_t position, uint8_t* buffer, int32_t size) override {
        std::lock_guard lock(_mutex);
        log_locked("readBuffer " + index);
        auto it = _files.find(index);
        if (it == _files.end() || position >= static_cast<int64_t>(it->second.size())) return 0;
        const auto n = std::min<int64_t>(size, static_cast<int64_t>(it->second.size()) - position);
        std::copy_n(it->second.data() + position, n, buffer);
        return static_cast<int32_t>(n);
    }
    bool getDownloadMark(const std::string& index) override {
        std::lock_guard lock(_mutex);
        return marked.count(index) != 0;
    }

    // What the manager writes for a message.
    void write(const DLTaskMessage& message, bool last) {
        // Reached through the host's handleDLTaskMessage, not through the writer interface. Data
        // may arrive in any order: 3 bytes at position 4 of an empty file grow it to 7 bytes with
        // four leading zeros.
        std::lock_guard lock(_mutex);
        if (message._type == kDLTaskMessageData && message._data != nullptr && message._length > 0) {
            std::string& file = _files[message._urlIndex];
            const auto end = static_cast<std::size_t>(message._position + message._length);
            // Only ever grows the file, so rewriting an earlier range keeps the bytes behind it.
            if (file.size() < end) file.resize(end, '\0');
            std::copy_n(message._data, message._length, file.begin() + message._position);
            // Kept in a list of its own, in the form "index@4+3" for 3 bytes at position 4, so a
            // test can compare the exact pieces without the other calls in between.
            _writes.push_back(message._urlIndex + "@" + std::to_string(message._position) + "+" +
                              std::to_string(message._length));
        }
        // Stands outside the data check, so a closing message that carries no bytes still
        // completes the file.
        if (last) {
            _complete.insert(message._urlIndex);
            _calls.push_back("last " + message._urlIndex + " " + std::to_string(message._position));
        }
    }

    std::string file(const std::string& index) {
        std::lock_guard lock(_mutex);
        auto it = _files.find(index);
        return it == _files.end() ? std::string() : it->second;
    }
    bool hasFile(const std::string& index) {
        std::lock_guard lock(_mutex);
        return _files.count(index) != 0;
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(_mutex);
        return _writes;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    // Matches by prefix: "hlsOpenTs 1" also counts segment 10, so end the prefix with the space
    // that follows the number to count one segment.
    size_t countCalls(const std::string& prefix) {
        std::lock_guard lock(_mutex);
        return static_cast<size_t>(
            std::count_if(_calls.begin(), _calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    std::atomic<int32_t> openTsResult{0};
    // Files an earlier play left complete on disk (found by onNewURL).
    std::set<std::string> onDisk;
    // Indexes for which getDownloadMark answers true. Like onDisk it is a bare set that a test
    // fills without the writer's lock, so fill both before other threads use the writer.
    std::set<std::string> marked;

private:
    void log(const std::string& line) {
        std::lock_guard lock(_mutex);
        _calls.push_back(line);
    }
    // For callers that already hold _mutex.
    void log_locked(const std::string& line) { _calls.push_back(line); }

    std::mutex _mutex;
    std::vector<std::string> _calls;
    std::vector<std::string> _writes;
    std::map<std::string, std::string> _files;
    std::map<std::string, int64_t> _sizes;
    // Entries are added by a last message or by onNewURL and are not taken out again, not even by
    // deleteFile.
    std::set<std::string> _complete;
};

// Builds the updater's playlist tasks on recording requests.
class HlsFakeParamProvider : public velora::DLParamProvider {
public:
    HlsFakeParamProvider(std::function<std::shared_ptr<dl::DLTask>(const std::string&)> create, bool proxy)
        : _create(std::move(create)), _proxy(proxy) {}
    // Without a proxy the caller's structure is left as it came in, so whatever it held before the
    // call still stands.
    void requestProxyInfo(net::qo::ns_proxy_info* info) override {
        if (!_proxy || info == nullptr) return;
        info->type = net::qo::kProxyTypeHttp;
        info->host = "127.0.0.1";
        info->port = 3128;
    }
    // Leaves the building to the host's function, so playlist tasks land in the same record and on
    // the same recording requests as range tasks.
    std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) override { return _create(url); }

private:
    std::function<std::shared_ptr<dl::DLTask>(const std::string&)> _create;
    const bool _proxy;
};

// Holds the task by shared pointer, so a test can still inspect it after the session has let go of
// it.
struct HlsEvent {
    int32_t event;
    std::shared_ptr<dl::DLTask> task;
    int64_t argument;
};

struct HlsInfo {
    int32_t type;
    int64_t value1;
    int64_t value2;
    std::string text;
};

// Must be owned by a shared pointer, as the rig does: getParamProvider relies on weak_from_this,
// and without an owner each playlist task would come out null.
class HlsFakeHost : public velora::DLHlsManagerHost, public std::enable_shared_from_this<HlsFakeHost> {
public:
    // With a looper the queue is real; without, the test runs it by hand.
    explicit HlsFakeHost(std::shared_ptr<turbo::Looper> looper = nullptr,
                         std::shared_ptr<const turbo::Clock> clock = nullptr)
        : _clock(std::move(clock)) {
        // With a looper, tasks go to the real queue and _pending stays empty, so runQueue returns
        // 0 and pendingCount tells nothing about work in flight.
        if (looper) {
            _queue = std::make_unique<turbo::TaskQueue>(looper);
            _queue->start();
        }
    }
    ~HlsFakeHost() override {
        // Done in the destructor's body, while the mutex and the lists are still alive.
        if (_queue) _queue->detachFromLooper(TURBO_HERE);
    }

    // --- The queue ---
    bool postToManagerQueue(std::function<void()> task) override {
        // Tested before the choice of queue, so a refusal works the same with and without a
        // looper. The task is dropped, and false tells the caller so.
        if (refuseTasks.load()) return false;
        if (_queue) return _queue->post(TURBO_HERE, std::move(task));
        std::lock_guard lock(_mutex);
        _pending.push_back(std::move(task));
        return true;
    }
    // Runs every pending task, also those posted meanwhile; returns how many.
    size_t runQueue() {
        // Goes on until the queue is empty: a task that posts one more gives a result of 2, and a
        // task that always posts itself again would keep this from returning.
        size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(_mutex);
                if (_pending.empty()) return ran;
                // Taken out under the lock but run after it is released, because a task may post
                // again or call other host methods that need the same mutex.
                task = std::move(_pending.front());
                _pending.pop_front();
            }
            task();
            ++ran;
        }
    }
    size_t pendingCount() {
        std::lock_guard lock(_mutex);
        return _pending.size();
    }

    bool isManagerRunning() override { return running.load(); }
    std::shared_ptr<DownloadUserInfoProvider> copyDownloadInfoProvider() override {
        std::lock_guard lock(_mutex);
        return provider;
    }
    // A mutex of its own, apart from the one guarding the lists, so a caller holding the stop lock
    // can still use the other host methods without locking itself out.
    std::mutex& stopLock() override { return _stopLock; }
    // Null when a test clears withWriter, which plays a manager that has no cache writer.
    std::shared_ptr<velora::DLHlsCacheWriter> getCacheWriter() override {
        std::lock_guard lock(_mutex);
        return withWriter ? writer : nullptr;
    }
    void deleteCacheIdxAndContent(const std::string& index) override { record("deleteIdxAndContent " + index); }

    std::string getMainRequestUrl() override {
        std::lock_guard lock(_mutex);
        // A redirect wins as long as it is not empty; setting it back to an empty string makes the
        // original URL count again.
        return redirUrl.empty() ? url : redirUrl;
    }
    std::string getRedirUrl() override {
        std::lock_guard lock(_mutex);
        return redirUrl;
    }
    void setRedirUrl(const std::string& value) override {
        std::lock_guard lock(_mutex);
        redirUrl = value;
    }

    void stopAllTasks() override { record("stopAllTasks"); }
    void restartMainDownload() override { record("restartMainDownload"); }
    void switchDLSchedulerIfNeeded() override { record("switchDLSchedulerIfNeeded"); }
    // Only noted, never delivered. Events sent this way and events forwarded to the scheduler go
    // into separate lists, so a test can tell which path was taken.
    void postDLEvent(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument) override {
        std::lock_guard lock(_mutex);
        postedEvents.push_back({event, task, argument});
    }
    bool forwardEventToScheduler(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument) override {
        std::lock_guard lock(_mutex);
        // Without a scheduler nothing is recorded, and false tells the caller that the event was
        // not taken.
        if (!scheduler) return false;
        schedulerEvents.push_back({event, task, argument});
        return true;
    }
    bool isM3u8LiveStream() override { return liveStream.load(); }
    int32_t getSwitchState() override { return switchState.load(); }
    void handleSwitchSourceIfNeed() override { record("handleSwitchSourceIfNeed"); }
    void notifySupportRangeRequestResultIfNeeded() override { record("notifySupportRange"); }
    std::vector<std::shared_ptr<velora::DLTaskView>> copyRunningTasks() override {
        std::lock_guard lock(_mutex);
        return runningTasks;
    }
    std::shared_ptr<dl::DLTask> doCreateDLTask(const std::string& index, const std::string& taskUrl, int64_t start,
                                               int64_t end, int32_t tsNo, bool flag) override {
        // Recorded before the task is built; the index is not part of the line. A playlist task
        // made through getParamProvider shows up as its URL followed by "-1 -1 -1 1".
        record("doCreateDLTask " + taskUrl + " " + std::to_string(start) + " " + std::to_string(end) + " " +
               std::to_string(tsNo) + " " + std::to_string(flag));
        return std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = index,
                                                              .url = taskUrl,
                                                              .maxRetryCount = 1,
                                                              .rangeStart = start,
                                                              .rangeEnd = end,
                                                              .segmentNumber = tsNo,
                                                              .useProxy = proxy.load() ? "1" : ""},
                                            requests.env(taskLooper, _clock));
    }
    std::shared_ptr<dl::DLTask> createM3u8TsDLTask(int32_t tsNo) override {
        // The session and its parser are asked before _mutex is taken: the session calls back into
        // this host, and holding the lock across that call could deadlock.
        std::shared_ptr<velora::DLHlsSession> owner = session.lock();
        auto parser = owner ? owner->getParser() : nullptr;
        const std::string segment = parser ? parser->getSegmentUrlForIndex(tsNo) : std::string();
        std::lock_guard lock(_mutex);
        // Noted before the URL is checked, so an attempt that ends in a null task, for want of a
        // session or a parser, still shows in the list.
        createdTsNos.push_back(tsNo);
        if (segment.empty()) return nullptr;
        return std::make_shared<dl::DLTask>(
            dl::DLTaskOptions{
                .index = "ts" + std::to_string(tsNo), .url = segment, .maxRetryCount = 1, .segmentNumber = tsNo},
            requests.env(taskLooper, _clock));
    }
    void handleDownloadM3u8KeyIfNeeded(int32_t tsNo) override { record("keyIfNeeded " + std::to_string(tsNo)); }
    void handleDownloadM3u8InitSectionIfNeeded(int32_t tsNo) override {
        record("initIfNeeded " + std::to_string(tsNo));
    }
    std::shared_ptr<velora::DLParamProvider> getParamProvider() override {
        // The provider may outlive the host. A weak pointer keeps it from prolonging the host's
        // life, and once the host is gone the function returns null. The proxy flag is copied
        // here, so changing it later affects only providers fetched afterwards, while each range
        // task reads it anew when it is made.
        std::weak_ptr<HlsFakeHost> weak = weak_from_this();
        return std::make_shared<HlsFakeParamProvider>(
            [weak](const std::string& playlistUrl) {
                auto self = weak.lock();
                return self ? self->doCreateDLTask("live", playlistUrl, -1, -1, -1, true) : nullptr;
            },
            proxy.load());
    }

    void handleDLTaskMessage(const MessagePtr& message, bool last) override {
        // Goes straight to the writer, even when withWriter is false. A null message is ignored
        // together with its last flag.
        if (message) writer->write(*message, last);
    }
    void sendInfo(int32_t type, int64_t value1, int64_t value2, const std::string& text) override {
        std::lock_guard lock(_mutex);
        infos.push_back({type, value1, value2, text});
    }
    std::string getHeader() override { return "X-Test: 1\r\n"; }

    // -1 stands for a key URL the test has not entered in keyTsNos.
    int32_t keyTsNoForUrl(const std::string& keyUrl) override {
        std::lock_guard lock(_mutex);
        auto it = keyTsNos.find(keyUrl);
        return it == keyTsNos.end() ? -1 : it->second;
    }
    bool hasScheduler() override { return scheduler; }
    std::set<int32_t> getDownloadedM3u8TsNos() override {
        std::lock_guard lock(_mutex);
        return downloadedTsNos;
    }
    bool isPreviewTsNotified(int32_t tsNo) override {
        std::lock_guard lock(_mutex);
        return previewNotified.count(tsNo) != 0;
    }
    // Repeats stay visible in the list though not in the set: two calls for segment 3 leave
    // previewCompleted as 3, 3 and isPreviewTsNotified(3) simply true.
    void handlePreviewTsWriteCompleted(int32_t tsNo) override {
        std::lock_guard lock(_mutex);
        previewCompleted.push_back(tsNo);
        previewNotified.insert(tsNo);
    }
    int64_t getLiveStreamRestartPosition() override { return liveRestartPosition; }

    // Returns a copy taken under the lock, so the test can walk through it while other threads add
    // lines. The private overload with an argument is the one that adds them.
    std::vector<std::string> record() {
        std::lock_guard lock(_mutex);
        return _record;
    }
    size_t countRecord(const std::string& prefix) {
        std::lock_guard lock(_mutex);
        return static_cast<size_t>(std::count_if(_record.begin(), _record.end(),
                                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    std::vector<HlsInfo> infoList() {
        std::lock_guard lock(_mutex);
        return infos;
    }
    std::vector<HlsEvent> posted() {
        std::lock_guard lock(_mutex);
        return postedEvents;
    }

    // This and the plain fields below are open to the test without a lock, whereas the methods
    // read most of them under _mutex; set them before other threads are at work, and read lists
    // back through the copying getters where there is one.
    std::string url = "http://origin.test/v/index.m3u8";
    std::string redirUrl;
    std::atomic<bool> running{true};
    std::atomic<bool> refuseTasks{false};
    std::atomic<bool> liveStream{false};
    // Range tasks made here go through a proxy (free-flow counting).
    std::atomic<bool> proxy{false};
    std::atomic<int32_t> switchState{0};
    bool scheduler = true;
    bool withWriter = true;
    int64_t liveRestartPosition = 0;
    std::shared_ptr<HlsFakeProvider> provider = std::make_shared<HlsFakeProvider>();
    std::shared_ptr<HlsFakeWriter> writer = std::make_shared<HlsFakeWriter>();
    // Weak, so the host does not keep the session alive; the rig fills it in once the session
    // exists.
    std::weak_ptr<velora::DLHlsSession> session;
    std::vector<std::shared_ptr<velora::DLTaskView>> runningTasks;
    std::vector<int32_t> createdTsNos;
    std::vector<HlsEvent> postedEvents;
    std::vector<HlsEvent> schedulerEvents;
    std::vector<HlsInfo> infos;
    std::map<std::string, int32_t> keyTsNos;
    std::set<int32_t> downloadedTsNos;
    std::set<int32_t> previewNotified;
    std::vector<int32_t> previewCompleted;
    // Every task made by this host gets its environment from here, so this is where a test finds
    // the requests it has to answer.
    dl_owner_test::RequestLog requests;
    // Where the range tasks made here keep their timers; null: the default.
    std::shared_ptr<turbo::Looper> taskLooper;

private:
    // Takes _mutex itself, so call it before locking, never inside a locked block.
    void record(const std::string& line) {
        std::lock_guard lock(_mutex);
        _record.push_back(line);
    }

    std::shared_ptr<const turbo::Clock> _clock;
    std::mutex _mutex;
    std::mutex _stopLock;
    std::deque<std::function<void()>> _pending;
    std::vector<std::string> _record;
    // Declared last and therefore destroyed first, while the members above still exist.
    std::unique_ptr<turbo::TaskQueue> _queue;
};

// A session on a fresh scripted manager.
struct HlsSessionRig {
    // The host is declared before the session and so is built first, as the session's constructor
    // needs it. The link back is set afterwards, so a call for a segment task during that
    // constructor would find no session.
    explicit HlsSessionRig(velora::DLHlsConfig config = {}, std::shared_ptr<turbo::Looper> looper = nullptr,
                           std::shared_ptr<const turbo::Clock> clock = nullptr)
        : host(std::make_shared<HlsFakeHost>(std::move(looper), std::move(clock))),
          session(std::make_shared<velora::DLHlsSession>(host, kIndex, std::move(config))) {
        host->session = session;
    }
    // Stops the session while both objects are still held; after that the rig's session pointer is
    // released before its host pointer.
    ~HlsSessionRig() { session->stop(); }

    // A data message of the main resource.
    static turbo::refcount_ptr<DLTaskMessage> piece(const std::string& bytes, int64_t position) {
        auto message = dl_owner_test::dataMessage(bytes, position);
        // The same index the session was built with, which ties the piece to its main resource.
        message->_urlIndex = kIndex;
        return message;
    }
    // Feeds the text in pieces cut at `cuts`, then ends the input.
    void feed(const std::string& text, const std::vector<size_t>& cuts, bool end = true) {
        // Cuts are offsets into the text in rising order. "abcdef" with cuts 2, 2, 9 sends "ab" at
        // position 0 and "cdef" at 2: the repeated cut is skipped and 9 is held to the length 6.
        // Each call starts again at position 0, so a second call does not continue the first.
        size_t from = 0;
        std::vector<size_t> all = cuts;
        // The end of the text acts as a final cut, so an empty list sends everything in one piece.
        all.push_back(text.size());
        for (size_t cut : all) {
            const size_t to = std::min(cut, text.size());
            // Also keeps empty messages out: an empty text sends no piece at all and, unless told
            // otherwise, only ends the input.
            if (to <= from) continue;
            session->parserHls(piece(text.substr(from, to - from), static_cast<int64_t>(from)));
            from = to;
        }
        // With end set to false the input stays open, so a test can look at the state after a
        // partial playlist.
        if (end) session->finishHlsParseAtEnd();
    }

    static constexpr const char* kIndex = "0123456789abcdef0123456789abcdef";
    std::shared_ptr<HlsFakeHost> host;
    std::shared_ptr<velora::DLHlsSession> session;
};

}  // namespace hlssessiontest
