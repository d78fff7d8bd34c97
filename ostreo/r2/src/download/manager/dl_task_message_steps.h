#pragma once

// The steps a download manager takes for the messages of its range tasks:
// one per message type (DNS time, head, data, state) and one per task state
// (connected, finished, error, redirect, ...), with the checks a response
// head must pass. The steps see their manager only through
// DLTaskMessageHost; the figures, message state and flow control they update
// are the manager's own collaborators. Runs on the manager's task queue.
//
//   DLTaskMessageSteps steps(host, figures, messageState, flow);
//   steps.handle(task, message);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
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

class DLFlowControl;
class DLTask;
struct DLTaskMessageState;
struct DLTransferFigures;
class DumpRawNetworkDataHelper;

// Settings the steps read, fixed at the manager's start.
struct DLTaskMessageConfig {
    // Tell the listener the server's address and the response headers.
    bool reportHeaders = false;
    bool freeFlowOn = false;
    bool verifyContentType = false;
    bool detectCustomResponseHeader = false;
    bool dumpRawData = false;
    int32_t dumpRawDataMaxFiles = 10;
};

// What the message steps need of their manager.
class DLTaskMessageHost {
public:
    virtual ~DLTaskMessageHost() = default;

    virtual const std::string& urlIndex() const = 0;
    virtual DLTaskMessageConfig messageConfig() const = 0;
    virtual int64_t nowUs() const = 0;
    virtual bool isRunning() const = 0;
    // Held while a finished task is counted, so that a stop waits for it.
    virtual std::mutex& stopLock() = 0;
    // Guards the texts of the message state that statistics read.
    virtual std::mutex& stateLock() = 0;

    // Copies of the replaceable parts; empty when absent.
    virtual std::shared_ptr<DLAssetWriter> writer() = 0;
    virtual std::shared_ptr<DownloadUserInfoProvider> provider() = 0;
    // Never null.
    virtual std::shared_ptr<velora::DLHlsSession> hlsSession() = 0;
    virtual std::string mainUrl() = 0;
    virtual std::string redirectUrl() = 0;
    virtual void setRedirectUrl(const std::string& url) = 0;

    // To the listener, while the manager runs.
    virtual void sendInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) = 0;
    // A manager event for the scheduler, run after the current message.
    virtual void postEvent(int32_t type, const std::shared_ptr<DLTask>& task) = 0;
    virtual void post(std::function<void()> work) = 0;
    virtual void notifyPlayRangeUpdate(bool force) = 0;

    // Cookies, connection reuse and the response-length report.
    virtual void parseCookies(const std::string& urlIndex, const std::string& host,
                              const net::qo::HttpParams& response) = 0;
    virtual void processConnectionPersist() = 0;
    virtual void updateContentLength() = 0;

    // Range-support detection.
    virtual int32_t supportRangeDetectResult() const = 0;
    virtual void checkSupportRangeRequestIfNeeded(const std::shared_ptr<DLTask>& task,
                                                  const net::qo::HttpParams* params) = 0;
    virtual int32_t tsSupportRangeRequestResult(const std::shared_ptr<DLTask>& task,
                                                const net::qo::HttpParams* params) = 0;

    // The HLS side.
    virtual int parserHls(const turbo::refcount_ptr<DLTaskMessage>& message) = 0;
    virtual void adjustDataPosition(const std::shared_ptr<DLTask>& task,
                                    const turbo::refcount_ptr<DLTaskMessage>& message) = 0;
    virtual bool isRequestFileEndTask(const std::shared_ptr<DLTask>& task) = 0;
    virtual void openPlaylist(const std::string& url) = 0;
    virtual bool isHttpLiveSingleStream() = 0;
    virtual bool isM3u8LiveStream() = 0;
    virtual void switchSchedulerIfNeeded() = 0;

    // Switching and the scheduler's error pause.
    virtual void handleSwitchSourceIfNeeded() = 0;
    virtual void checkConnectTimeForSwitch(int32_t taskId, int32_t redirectCount) = 0;
    virtual void suggestSwitchOnTaskError(int32_t code) = 0;
    virtual void resumeSchedulerPausedByError() = 0;
};

class DLTaskMessageSteps {
public:
    DLTaskMessageSteps(DLTaskMessageHost& host, DLTransferFigures& figures, DLTaskMessageState& state,
                       DLFlowControl& flow);
    ~DLTaskMessageSteps();
    DLTaskMessageSteps(const DLTaskMessageSteps&) = delete;
    DLTaskMessageSteps& operator=(const DLTaskMessageSteps&) = delete;

    // One message of a main-resource task (not a switch check).
    void handle(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    // Records a failed task and tells the scheduler.
    void notifyTaskError(const std::shared_ptr<DLTask>& task);
    // Stops the raw-data dump, when one was started.
    void stopDump();

private:
    void onHead(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    // A 200 or 206 head.
    void onHeadAccepted(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message,
                        const net::qo::HttpParams& params);
    void onData(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void onState(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void onFinished(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void onError(const std::shared_ptr<DLTask>& task);
    void onRedirect(const std::shared_ptr<DLTask>& task, const turbo::refcount_ptr<DLTaskMessage>& message);
    void onIntercepted(const std::shared_ptr<DLTask>& task, const std::string& text);
    // Counts a finished task while the manager runs.
    void onTaskDone(const std::shared_ptr<DLTask>& task);
    // On the task queue, after a finished playlist when the user asks for it.
    void openPlaylistWhenReady();
    // Whether the main file's cached size is known and differs from the size
    // the server names: the server replaced the file, and what is cached goes
    // when the writer stops.
    bool discardCacheIfReplaced(int64_t serverSize);
    // The same when the answer names another version (ETag, else
    // Last-Modified) than the cached bytes', if `compare`; the first version
    // named is kept.
    bool discardCacheIfOtherVersion(const net::qo::HttpParams& params, bool compare);
    // A resumed segment whose answer names another total than the cached
    // one: the server replaced it; its cached bytes are dropped.
    bool discardSegmentIfReplaced(const std::shared_ptr<DLTask>& task, const std::string& url,
                                  const net::qo::HttpParams& params);
    // A segment's answer naming another version (ETag, else Last-Modified)
    // than the one its cached bytes came with: they are dropped. The first
    // version named is kept with the segment.
    bool discardSegmentIfOtherVersion(const std::shared_ptr<DLTask>& task, const std::string& url,
                                      const net::qo::HttpParams& params);
    // False when the head is refused; the task is then stopped with an error.
    bool checkHeader(const std::shared_ptr<DLTask>& task, const std::string& url, const net::qo::HttpParams& params);
    void recordCdnCacheHeader(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams& params);
    void dealWithCustomResponseHeader(const net::qo::HttpParams& params);
    void checkTsSupportRangeRequest(const std::shared_ptr<DLTask>& task, const net::qo::HttpParams& params);
    void notifyDataReceived(int64_t networkBytes, int64_t payloadBytes);
    void dumpNetworkData(const turbo::refcount_ptr<DLTaskMessage>& message, int32_t maxFiles);

    DLTaskMessageHost& _host;
    DLTransferFigures& _figures;
    DLTaskMessageState& _state;
    DLFlowControl& _flow;
    std::unique_ptr<DumpRawNetworkDataHelper> _dumpHelper;
};

}  // namespace dl
