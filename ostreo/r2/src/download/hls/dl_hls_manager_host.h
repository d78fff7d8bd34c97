#pragma once

// What the HLS side of a download manager (DLHlsSession) needs of the manager
// that owns it: its task queue, its running state, its main-resource URLs, its
// tasks, scheduler and listener, and its cache writer. The manager implements
// DLHlsManagerHost and is always held by shared pointer (the session keeps a
// weak one). Implementations must be thread-safe: the demuxer's thread, the
// manager's queue and the one-shot tasks' queues all call in, and no call may
// call back into the session while a lock of the manager is held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/r2/src/download/download_user_info_provider.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace dl {
class DLTask;
}  // namespace dl

namespace velora {

class DLParamProvider;
class DLTaskView;

// The cache-writer calls of the HLS side; the manager forwards each to its
// writer. Thread-safe like the writer itself.
class DLHlsCacheWriter {
public:
    virtual ~DLHlsCacheWriter() = default;

    virtual void updateMemoryMode(bool force) = 0;
    virtual void updateDiskMode() = 0;
    virtual int32_t deleteFile(const std::string& urlIndex) = 0;
    virtual int32_t resetUrlIndex(const std::string& urlIndex) = 0;
    virtual void setDestUrl(const std::string& urlIndex, const std::string& url) = 0;
    virtual void setBandWidth(const std::string& urlIndex, const std::string& bandwidth) = 0;
    virtual void setFileSize(const std::string& urlIndex, int64_t size) = 0;
    virtual int64_t getFileSize(const std::string& urlIndex) = 0;
    virtual void resetFileSize(const std::string& urlIndex) = 0;
    virtual void setMediaType(DLMediaType type) = 0;
    virtual void setHlsURLs(const std::vector<std::string>& urls) = 0;
    virtual void notifyProbeM3u8MediaType() = 0;
    virtual int32_t hlsOpenTs(const std::string& urlIndex, int32_t tsNo) = 0;
    virtual int32_t hlsOpenKey(const std::string& urlIndex, int32_t number) = 0;
    virtual int32_t hlsOpenInitSection(const std::string& urlIndex, int32_t number) = 0;
    virtual int32_t onNewURL(const std::string& urlIndex, int32_t number, bool isTs) = 0;
    virtual bool isDataComplete(const std::string& urlIndex) = 0;
    virtual int32_t readBuffer(const std::string& urlIndex, int64_t position, uint8_t* buffer, int32_t size) = 0;
    virtual bool getDownloadMark(const std::string& urlIndex) = 0;
};

class DLHlsManagerHost {
public:
    using MessagePtr = turbo::refcount_ptr<DLTaskMessage>;

    virtual ~DLHlsManagerHost() = default;

    // --- Queue and state ---

    // Runs `task` on the manager's queue; false when the queue refused it
    // (the task is then destroyed unrun).
    virtual bool postToManagerQueue(std::function<void()> task) = 0;
    virtual bool isManagerRunning() = 0;
    // The main download user's answers, copied under the provider lock.
    virtual std::shared_ptr<DownloadUserInfoProvider> copyDownloadInfoProvider() = 0;
    // The manager's stop lock; the variant take-over runs under it.
    virtual std::mutex& stopLock() = 0;
    // Null without a writer.
    virtual std::shared_ptr<DLHlsCacheWriter> getCacheWriter() = 0;
    // Deletes the cache index and contents of a resource.
    virtual void deleteCacheIdxAndContent(const std::string& urlIndex) = 0;

    // --- Main resource URLs (see DLHlsSession::chooseMainRequestUrl) ---

    virtual std::string getMainRequestUrl() = 0;
    virtual std::string getRedirUrl() = 0;
    virtual void setRedirUrl(const std::string& url) = 0;

    // --- Tasks, scheduler and switch ---

    virtual void stopAllTasks() = 0;
    // The main entry starts over on another playlist: a completion told for
    // what it held no longer holds, and the scheduler runs again.
    virtual void restartMainDownload() = 0;
    virtual void switchDLSchedulerIfNeeded() = 0;
    // Posts the manager event to the manager's queue, where it reaches
    // DLHlsSession::onDLEvent.
    virtual void postDLEvent(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument) = 0;
    // Hands an event to the scheduler; false when there is none.
    virtual bool forwardEventToScheduler(int32_t event, const std::shared_ptr<dl::DLTask>& task, int64_t argument) = 0;
    virtual bool isM3u8LiveStream() = 0;
    virtual int32_t getSwitchState() = 0;
    virtual void handleSwitchSourceIfNeed() = 0;
    virtual void notifySupportRangeRequestResultIfNeeded() = 0;
    // The running range tasks, copied under the task-list lock.
    virtual std::vector<std::shared_ptr<DLTaskView>> copyRunningTasks() = 0;
    // A started range task of the whole resource, or null.
    virtual std::shared_ptr<dl::DLTask> doCreateDLTask(const std::string& urlIndex, const std::string& url,
                                                       int64_t rangeStart, int64_t rangeEnd, int32_t tsNo,
                                                       bool flag) = 0;
    // A started task for one segment, or null when the segment is unknown.
    virtual std::shared_ptr<dl::DLTask> createM3u8TsDLTask(int32_t tsNo) = 0;
    virtual void handleDownloadM3u8KeyIfNeeded(int32_t tsNo) = 0;
    virtual void handleDownloadM3u8InitSectionIfNeeded(int32_t tsNo) = 0;
    // Where the live playlist updater gets its tasks and proxies.
    virtual std::shared_ptr<DLParamProvider> getParamProvider() = 0;

    // --- Data and messages ---

    // Hands a message of the resource to the writer as a task message.
    virtual void handleDLTaskMessage(const MessagePtr& message, bool last) = 0;
    virtual void sendInfo(int32_t type, int64_t value1, int64_t value2, const std::string& text) = 0;
    // The request header text of the manager's tasks.
    virtual std::string getHeader() = 0;

    // --- Keys and previews ---

    // Segment under which the key of this URL is cached, -1 when none.
    virtual int32_t keyTsNoForUrl(const std::string& keyUrl) = 0;
    virtual bool hasScheduler() = 0;
    virtual std::set<int32_t> getDownloadedM3u8TsNos() = 0;
    virtual bool isPreviewTsNotified(int32_t tsNo) = 0;
    virtual void handlePreviewTsWriteCompleted(int32_t tsNo) = 0;
    // Read position where a single-file live stream was restarted; 0 otherwise.
    virtual int64_t getLiveStreamRestartPosition() = 0;
};

}  // namespace velora
