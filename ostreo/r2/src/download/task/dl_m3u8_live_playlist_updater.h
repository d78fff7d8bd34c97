#pragma once

// Reloads a live playlist in the background and keeps the newest text, which
// the download manager parses whenever the player opens the playlist again.
// Reloads are paced by the playlist's duration, a reload that takes too long
// is replaced, failures back off, and ten failures in a row (other than "no
// network") stop the updater for good. With a network time-out set, a reload
// that gets no byte for that long stops it for good with the time-out code. Always held by shared pointer. The
// owner calls start, stop, the setters and the getters from its own thread;
// every other step runs on the updater's queue. stop waits for a running
// step, so the current task, the provider and the data callback are never
// touched by a step once stop has released them.
//
//   auto updater = std::make_shared<dl::DLM3u8LivePlaylistUpdater>(url, manager);
//   updater->setPlaylistDuration(durationMs * 1000);
//   updater->setDataCallback([](uint64_t bytes) { ... });
//   updater->start();
//   ... updater->getLatestPlaylistData() ...
//   updater->stop();

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/scheduler/dl_param_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_task_listener.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/turbo/task_queue.h"

namespace dl {

// A reload whose body grew past the largest playlist taken.
using velora::status::kDLErrorPlaylistTooLarge;

class DLM3u8LivePlaylistUpdater final : public DLTaskListener,
                                        public velora::CollectStatisticsListener,
                                        public std::enable_shared_from_this<DLM3u8LivePlaylistUpdater> {
public:
    using DLParamProvider = velora::DLParamProvider;
    // Called with the bytes of each body block fetched through a proxy.
    using DataCallback = std::function<void(uint64_t)>;

    static constexpr int64_t kMaxPlaylistBytes = 4 * 1024 * 1024;
    static constexpr int32_t kMaxErrorCount = 10;
    // Task keys of the slowness check and of the next reload.
    static const int32_t IDENTITY_CHECK_SLOW_TASK;
    static const int32_t IDENTITY_SCHEDULE_NEXT;
    static const int32_t IDENTITY_RELOAD_TIMEOUT;
    // The error a reload that waited out the network time-out ends with.
    static constexpr int32_t kReloadTimedOut = -110;

    // looper: runs the updater's steps; its clock paces them.
    DLM3u8LivePlaylistUpdater(std::string url, std::shared_ptr<DLParamProvider> provider,
                              std::shared_ptr<turbo::Looper> looper = turbo::Looper::defaultLooper());
    ~DLM3u8LivePlaylistUpdater() override;
    DLM3u8LivePlaylistUpdater(const DLM3u8LivePlaylistUpdater&) = delete;
    DLM3u8LivePlaylistUpdater& operator=(const DLM3u8LivePlaylistUpdater&) = delete;

    void start();
    // Final: a stopped updater cannot run again.
    void stop();

    // Set before start.
    void setDataCallback(DataCallback callback);
    // The parsed playlist's duration in microseconds.
    void setPlaylistDuration(int64_t durationUs) { _playlistDurationUs.store(durationUs); }
    // Set before start; 0 (the default) waits on a silent reload without end.
    void setNetworkTimeout(int64_t timeoutUs) { _networkTimeoutUs = timeoutUs; }

    // The newest non-empty playlist text; empty before the first success.
    std::string getLatestPlaylistData() const;
    bool isStoppedByErrors() const { return _stoppedByErrors.load(); }
    bool isRunning() const { return _running.load(); }
    int32_t getLastErrorCode() const { return _lastErrorCode.load(); }
    int32_t getSlowCount() const { return _slowCount.load(); }

    // CollectStatisticsListener.
    void onCollectStat(velora::VeloraStat* stat) override;
    void onStatEnd(velora::StatisticsCollector* collector) override;

    // DLTaskListener: messages are posted to the updater's queue.
    void postDLTaskMessage(const std::shared_ptr<DLTask>& task,
                           const turbo::refcount_ptr<DLTaskMessage>& message) override;
    void requestProxyInfo(net::qo::ns_proxy_info* info) override;
    void onRedirUrl(const std::string& from, const std::string& to) override;
    bool shouldHandleDLTaskPreStart() override;
    void onDLTaskPreStart(const std::map<std::string, std::string>& request,
                          std::map<std::string, std::string>& extra) override;
    int64_t getQueuedDataSize() const override;
    int requestCachedFD(const std::string& url) override;

private:
    // Own queue.
    void scheduleDLTask();
    void onDLTaskMessage(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void handleDownloadSucceeded();
    void scheduleNext();
    void handleDownloadFailed(int32_t code);
    void checkSlowTask();
    void checkReloadTimeout();
    void stopCurrentTask();
    int64_t nowUs() const;
    std::shared_ptr<DLParamProvider> currentProvider() const;

    const std::string _url;
    // Guards the provider: range tasks ask it for proxies on their threads.
    mutable std::mutex _providerMutex;
    std::shared_ptr<DLParamProvider> _provider;
    DataCallback _dataCallback;
    std::atomic<bool> _running{false};

    mutable std::mutex _playlistMutex;
    std::string _latestPlaylist;

    std::atomic<int64_t> _playlistDurationUs{0};
    std::atomic<int32_t> _slowCount{0};
    std::atomic<bool> _stoppedByErrors{false};
    std::atomic<int32_t> _lastErrorCode{0};

    // Own queue only (and stop, once no step can run).
    std::shared_ptr<DLTask> _currentTask;
    std::string _downloadBuffer;
    int64_t _taskStartTimeUs = 0;
    // When a reload last got an answer's head or a body block; it runs on
    // through replaced, failed and retried reloads, and starts again with
    // the first reload and each one after a success.
    int64_t _lastProgressUs = 0;
    bool _restartSilenceClock = true;
    int64_t _networkTimeoutUs = 0;  // set before start
    int64_t _slowTimeoutUs = 0;
    int32_t _notUpdatedCount = 0;
    int32_t _errorCount = 0;

    // Last member: its tasks capture shared pointers to this object.
    turbo::TaskQueue _taskQueue;
};

}  // namespace dl
