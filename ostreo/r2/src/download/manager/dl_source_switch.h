#pragma once

// The state of one same-source switch of a download manager: the new URL and
// its headers, the check task that fetches from it, the playlist it parsed,
// how the switch went, and the one-shot URL fallbacks (redirect, HTTPS) a
// scheduler may ask for after a task error. The state machine's transitions
// live here; the manager drives them and holds the lock named below.
//
//   if (sw.moveTo(kDLSwitchStateChecking)) notifyListeners(sw.state.load());
//   sw.dropTask(stateLock);

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace dl {

// Same-source switch states.
enum kDLSwitchState : int32_t {
    kDLSwitchStateIdle = 0,
    kDLSwitchStateRequested = 1,
    kDLSwitchStateChecking = 2,
    kDLSwitchStateComparing = 3,
    kDLSwitchStateSwitching = 4,
    kDLSwitchStateSucceeded = 5,
    kDLSwitchStateFailed = 6,
};

class DLSourceSwitch {
public:
    // Whether the machine may go from `from` to `to`; staying put is allowed.
    static bool allowed(int32_t from, int32_t to);
    // Takes the transition when allowed; false leaves the state as it was.
    bool moveTo(int32_t to);
    // The check task of this switch; any thread.
    bool isCheckTask(const DLTask* task) const { return task && taskPtr.load() == task; }
    // Stops and drops the check task; stop may race with this from another
    // thread, so the slot is emptied under the manager's state lock.
    void dropTask(std::mutex& stateLock);
    // Sets the check task and its identity; under the manager's state lock.
    void setTask(std::shared_ptr<DLTask> checkTask);

    // Under the manager's state lock: the texts, the parser and the task.
    std::string url;
    std::string recordedUrl;
    std::string header;
    std::string requestHeader;
    std::string redirUrl;
    std::string httpsUrl;
    velora::DLHLSParserPtr hlsParser;
    std::shared_ptr<DLTask> task;
    // On the manager's task queue only.
    std::vector<std::string> playlistChunks;
    int64_t parsedSize = 0;
    int64_t contentLength = -1;
    bool parseFinished = false;
    int32_t retryCount = 0;
    bool segmentErrorSwitchDone = false;
    bool redirectFallbackTried = false;
    // Read from any thread.
    std::atomic<bool> requested{false};
    std::atomic<bool> autoSwitchedM3u8Url{false};
    std::atomic<int32_t> mediaType{0};
    std::atomic<int32_t> state{kDLSwitchStateIdle};
    std::atomic<int32_t> failedType{0};
    std::atomic<int32_t> failedCode{0};
    std::atomic<bool> httpsFallbackUsed{false};
    // Identity of `task` for the request threads.
    std::atomic<const DLTask*> taskPtr{nullptr};
};

}  // namespace dl
