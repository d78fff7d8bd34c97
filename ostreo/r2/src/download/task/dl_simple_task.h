#pragma once

// Fetches one small piece of a playlist stream (a key or an init section)
// into memory with a range task and hands the whole body to its listener;
// retries a failed fetch with a fresh range task up to max(1, max retry
// count) times. Always held by shared pointer. start, stop and setListener
// come from the owner's loop; message handling, retries and the listener
// calls run on the task's own queue. A body longer than the piece may be
// (kMaxKeyBytes for a key, kMaxPieceBytes otherwise) fails the fetch.
//
//   auto task = std::make_shared<dl::DLSimpleTask>(index, url, headers, retries, -1, -1);
//   task->setListener(manager);  // weak
//   task->start();
//   ...  // onSuccess or onFail, then
//   task->stop();

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/scheduler/dl_task_listener.h"
#include "ostreo/turbo/task_queue.h"

namespace dl {

class DLSimpleTask;

// Implemented by the download manager; called on the one-shot task's queue.
class DLSimpleTaskListener {
public:
    virtual ~DLSimpleTaskListener() = default;
    // The body has the announced length, when a length was announced.
    virtual void onSuccess(const std::shared_ptr<DLSimpleTask>& task, const std::string& body) = 0;
    virtual void onFail(const std::shared_ptr<DLSimpleTask>& task) = 0;
};

class DLSimpleTask final : public DLTaskListener, public std::enable_shared_from_this<DLSimpleTask> {
public:
    // Largest body of an encryption key, and of any other piece.
    static constexpr int64_t kMaxKeyBytes = 64 * 1024;
    static constexpr int64_t kMaxPieceBytes = 4 * 1024 * 1024;
    static constexpr int64_t kRetryDelayUs = 1000;

    // rangeStart and rangeEnd -1: the whole resource. env: where the range
    // tasks get their requests; its looper (default "velora_Main") also runs
    // this task's own queue.
    DLSimpleTask(std::string urlIndex, std::string url, std::string headers, int32_t maxRetryCount, int64_t rangeStart,
                 int64_t rangeEnd, DLTaskEnv env = {});
    ~DLSimpleTask() override;
    DLSimpleTask(const DLSimpleTask&) = delete;
    DLSimpleTask& operator=(const DLSimpleTask&) = delete;

    void setListener(std::weak_ptr<DLSimpleTaskListener> listener);
    // One attempt with a new range task: 0 when it started, 1 when the own
    // queue cannot run, else the range task's start code.
    int start();
    // Drops pending work and stops the range task; no retry starts after it.
    int stop();

    std::string getUrl() const { return _url; }
    std::string getUrlIndex() const { return _urlIndex; }
    // The code of the last failed request (an HTTP status or a negative
    // error); 0 while none failed. Readable from onFail.
    int32_t getRequestErrorCode() const { return _requestErrorCode.load(); }

    // DLTaskListener: messages are posted to the own queue.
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
    void processDLTaskMessage(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void notifyFinished();
    void handleFail();
    void notifyFail();
    void retry();
    void failTooLarge(int64_t size);
    // Task lock held.
    int startLocked();
    bool isCurrentTask(const DLTask* task) const;

    const std::string _urlIndex;
    const std::string _url;
    const std::string _headers;
    const int32_t _maxRetryCount;
    const int64_t _rangeStart;
    const int64_t _rangeEnd;
    const int64_t _maxBodyBytes;
    const int32_t _retryLimit;
    const DLTaskEnv _env;

    std::mutex _listenerMutex;
    std::weak_ptr<DLSimpleTaskListener> _listener;

    // Serialises the swap of the range task in retry with stop.
    mutable std::mutex _taskMutex;
    std::shared_ptr<DLTask> _task;
    bool _stopped = false;

    // Own queue only.
    std::string _response;
    int64_t _expectedLength = 0;
    int32_t _retriesDone = 0;
    bool _done = false;
    std::atomic<int32_t> _requestErrorCode{0};

    // Last member: its tasks capture shared pointers to this object.
    turbo::TaskQueue _taskQueue;
};

}  // namespace dl
