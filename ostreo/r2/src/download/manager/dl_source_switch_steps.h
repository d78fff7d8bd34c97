#pragma once

// The steps of a same-source switch after its check task is made: the check
// task's messages, parsing the new playlist, comparing the new source with
// the one being fetched, and taking it over (directly, or once the cached
// data is known to match) or giving up. The steps see their manager only
// through DLSourceSwitchHost and keep their state in its DLSourceSwitch.
// Runs on the manager's task queue.
//
//   DLSourceSwitchSteps steps(host, switching);
//   steps.handleMessage(checkTask, message);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/turbo/refcount_ptr.h"

class DLAssetWriter;
class DownloadUserInfoProvider;

namespace net::qo {
class HttpParams;
}

namespace velora {
class DLHlsSession;
}

namespace dl {

class DLSourceSwitch;
class DLTask;

// What the switch steps need of their manager.
class DLSourceSwitchHost {
public:
    virtual ~DLSourceSwitchHost() = default;

    virtual const std::string& urlIndex() const = 0;
    // The same locks as the manager's: the switch texts, parser and task
    // sit under stateLock; a stop waits on stopLock.
    virtual std::mutex& stateLock() = 0;
    virtual std::mutex& stopLock() = 0;

    virtual std::shared_ptr<DLAssetWriter> writer() = 0;
    virtual std::shared_ptr<DownloadUserInfoProvider> provider() = 0;
    // Never null.
    virtual std::shared_ptr<velora::DLHlsSession> hlsSession() = 0;
    virtual std::string mainRequestUrl() = 0;
    virtual int32_t runningTaskCount() = 0;
    // Ends the running tasks so that they come back on the new URL.
    virtual void forceErrorOnRunningTasks() = 0;

    // Takes the transition and tells whoever follows the switch.
    virtual bool changeSwitchState(int32_t state) = 0;
    virtual bool createCheckTask(const std::string& url, const std::string& headerText) = 0;
    // A new check task after a failed one, when retries are left.
    virtual bool recreateCheckTaskAfterError(int32_t code) = 0;

    virtual void parseCookies(const std::string& urlIndex, const std::string& host,
                              const net::qo::HttpParams& response) = 0;
    virtual void notifyInterceptRequest(const std::shared_ptr<DLTask>& task, const std::string& text) = 0;
    virtual void updateContentLength() = 0;

    virtual void switchSchedulerIfNeeded() = 0;
    virtual bool isSchedulePausedByError() = 0;
    virtual void resumeSchedulerPausedByError() = 0;
    virtual void startSchedulerTimer() = 0;

    // Runs work later on the manager's queue; false when the manager is going.
    virtual bool post(std::function<void()> work) = 0;
    // A manager event for the scheduler, now.
    virtual void runEvent(int32_t type) = 0;
    virtual void sendInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) = 0;
};

class DLSourceSwitchSteps {
public:
    DLSourceSwitchSteps(DLSourceSwitchHost& host, DLSourceSwitch& switching);
    DLSourceSwitchSteps(const DLSourceSwitchSteps&) = delete;
    DLSourceSwitchSteps& operator=(const DLSourceSwitchSteps&) = delete;

    // One message of the switch's check task.
    void handleMessage(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    // Compares the new source once its check is over, and switches or fails.
    void handleSwitchSourceIfNeeded();
    // Forgets what an earlier check fetched and parsed.
    void clearTaskInfo();
    // type: why (7 a check-task error with its code, otherwise the type).
    void fail(int32_t type, int32_t code);

private:
    int parsePlaylist(const turbo::refcount_ptr<DLTaskMessage>& message, bool finish);
    // False when it failed or a variant playlist is being checked first.
    bool checkNewSourceIsMatchAndReady();
    // Nothing cached yet, or the new source's variant replaces a master list.
    void switchDirectly();
    // The cached data must match the new source's.
    void switchAfterComparing();
    void switchToNewSource();
    // The new playlist's text to the writer, as the main resource's data.
    void fillHlsData();
    void succeed();

    DLSourceSwitchHost& _host;
    DLSourceSwitch& _sw;
};

}  // namespace dl
