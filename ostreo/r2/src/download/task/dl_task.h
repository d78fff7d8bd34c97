#pragma once

// One HTTP range request of a download, driven through the request layer and
// reported to one listener as DLTaskMessage values (head, data, states). The
// owner creates the task in a shared pointer, sets its listener, flow
// controller and options, then calls start(); pause/stop/getters come from
// the owner's loop, request callbacks from the request layer's thread,
// onNotify from the flow controller. Lock order inside: flow control, byte
// buffer or burst, listener. Listener calls are made under the listener lock: a
// listener must not call back into the task's locking operations.
//
//   auto task = std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = index, .url = url, .headers = headers,
//                                                              .maxRetryCount = 3, .rangeStart = 0});
//   task->setListener(manager);
//   task->setFlowController(flowControl.get());
//   task->setFlowControlExtra(dl::DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, index);
//   if (task->start() != 0) { ... }   // errors also arrive as messages
//   ...
//   task->stop();

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/task/abs_flow_controller.h"
#include "ostreo/r2/src/download/task/dl_task_byte_buffer_controller.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/r2/src/download/task/dl_task_speed_calculator.h"
#include "ostreo/r2/src/download/net/i_request.h"
#include "ostreo/r2/src/download/net/ns_proxy_info.h"
#include "ostreo/r2/src/download/scheduler/dl_task_listener.h"
#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace dl {

// Error codes of a range task (besides HTTP statuses and request-layer codes).
// kDLTaskErrorBodyMismatch: a body shorter than its length or its
// Content-Range span, or a 206 that names no span.
using velora::status::kDLTaskErrorBodyMismatch;
using velora::status::kDLTaskErrorCausedByControl;
using velora::status::kDLTaskErrorInflateInit;
using velora::status::kDLTaskErrorInflateInput;
using velora::status::kDLTaskErrorInflateOutput;
using velora::status::kDLTaskErrorIntercepted;
using velora::status::kDLTaskErrorNoRequest;
using velora::status::kDLTaskErrorNotRunning;
using velora::status::kDLTaskErrorTooManyRedirects;

inline constexpr int32_t kDLTaskMaxRedirectCount = 8;

// Where a task gets its requests, time and timer loop. Empty members take
// the process's: the request front, the steady clock, the default looper.
struct DLTaskEnv {
    // fromRedirect: the URL came from a server's Location header.
    std::function<std::shared_ptr<net::qo::IRequest>(const std::string& url, bool fromRedirect)> createRequest;
    std::function<bool(net::qo::NetFeatureType)> isFeatureSupported;
    std::shared_ptr<const turbo::Clock> clock;
    std::shared_ptr<turbo::Looper> looper;
};

// The steps of DLTask::start_download (dl_task.cpp).
enum class DLTaskStartStep : int32_t;

// What one range task asks for. rangeStart -1: no range; rangeEnd -1: open
// end (inclusive otherwise). segmentNumber -1 for file ranges. useProxy "1"
// asks the listener for a proxy; preResolvedAddresses is a comma-separated
// IP list. ifRange, when not empty, is sent as If-Range with a range that
// starts past the first byte. Every member has an initializer, so callers name only what they
// set.
struct DLTaskOptions {
    std::string index{};
    std::string url{};
    std::string headers{};
    std::string method = "GET";
    std::string postBody{};
    int maxRetryCount = 0;
    int64_t rangeStart = -1;
    int64_t rangeEnd = -1;
    int segmentNumber = -1;
    std::string proxyUrl{};
    std::string useProxy{};
    std::string preResolvedAddresses{};
    std::string ifRange{};
};

class DLTask : public net::qo::IRequest::IEventDelegate,
               public WaitingFlowControlReceiverInterface,
               public DLTaskByteBufferControllerListener,
               public velora::DLTaskView,
               public std::enable_shared_from_this<DLTask> {
public:
    static const char* const FLOW_CONTROL_EXTRA_KEY_POSITION;     // "pos"
    static const char* const FLOW_CONTROL_EXTRA_KEY_INDEX;        // "idx"
    static const char* const FLOW_CONTROL_EXTRA_KEY_QUEUED_SIZE;  // "q_size"
    static const char* const FLOW_CONTROL_EXTRA_KEY_TS_NO;        // "ts_no"

    explicit DLTask(DLTaskOptions options, DLTaskEnv env = {});
    ~DLTask() override;
    DLTask(const DLTask&) = delete;
    DLTask& operator=(const DLTask&) = delete;

    // Set by the creator before start().
    void setListener(std::shared_ptr<DLTaskListener> listener);
    void setFlowController(FlowControlInterface* controller);  // not owned
    void setFlowControlExtra(const std::string& key, const std::string& value);
    void setAllowGzip(bool allow) { _allowGzip.store(allow); }
    void setDelayRetryFor202TimeMs(int64_t delayMs) { _delayRetryFor202TimeMs.store(delayMs); }
    // Creates the byte buffer once; later calls do nothing.
    void enableByteBuffer(size_t capacity, int32_t maxDelayMs);

    // Control, from the owner's loop.
    int start();
    int start_download(int64_t start);
    int restart();
    void reinit();
    void pause(bool paused, velora::DLTaskPauseReason reason) override;
    // True when the request was asked for the next chunk.
    bool readData(bool fromNotify);
    void stop();
    void destroyRequest();
    void forceError(int32_t error) override;
    void notifyHttpErrorState(int32_t code, const std::string& message);
    void notifyInterceptRequest(const std::string& url);
    void dispatchDLTaskMessage(const turbo::refcount_ptr<DLTaskMessage>& message);
    void dispatchDLTaskMessages(const std::vector<turbo::refcount_ptr<DLTaskMessage>>& messages);
    bool obtainQueuedDataSize(int64_t& size);
    bool checkSupportTakeOverInflateHttpBody();
    // Called by the pool when it hands the task out.
    void notifyReused();

    // Header-block edits. The name matches a line start, ignoring case, and
    // must be followed by ':'. An empty name counts as present.
    static void addOrReplaceHeader(std::string& headers, const std::string& name, const std::string& value);
    static void addHeaderIfNotExists(std::string& headers, const std::string& name, const std::string& value);

    // IEventDelegate (request layer's thread).
    void OnRedirectReceived(net::qo::IRequest& request, const net::qo::IResponse& response,
                            const std::string& newLocation, int32_t statusCode) override;
    void OnResponseStarted(net::qo::IRequest& request, const net::qo::IResponse& response) override;
    void OnDataReceived(net::qo::IRequest& request, const char* bytes, int32_t size) override;
    void OnDataBlockReceived(net::qo::IRequest& request, uint8_t* block, int32_t size) override;
    void OnError(int32_t code, const std::string& message, int64_t bytesSoFar) override;
    void OnSucceeded(int64_t totalBytes) override;
    void OnCanceled() override;

    // WaitingFlowControlReceiverInterface.
    void onNotify() override;

    // DLTaskByteBufferControllerListener.
    bool shouldCallbackDataAsSoonAsPossible() override;
    void onCallbackByteBuffer(uint8_t* data, size_t size, size_t networkBytes, bool copy) override;

    // Identity and request.
    int32_t getTaskId() const { return _taskId; }
    int32_t getGeneration() const { return _generation.load(); }
    std::string getUrlIndex() const override { return _index; }
    int64_t unsatisfiableTotal() const { return _unsatisfiableTotal.load(); }
    std::string getUrl() const;  // current URL, after redirects
    std::string getOriginUrl() const override { return _originUrl; }
    std::string getRedirectUrl() const;
    int32_t getSegmentNumber() const { return _segmentNumber; }
    int32_t getTsNo() const override { return _segmentNumber; }
    DLTaskStateType getState() const { return _state.load(); }
    bool isRunning() const { return _isRunning.load(); }
    int32_t getErrorCode() const override { return _errorCode.load(); }
    std::string getErrorString() const;
    int64_t getReadBytes() const { return _readBytes.load(); }
    int32_t getRedirectCount() const { return _redirectCount.load(); }
    // The method asked for, upper case; requests go out as POST or GET.
    const std::string& getHttpMethod() const { return _method; }
    // The server answered 202 once and the task asked again.
    bool hadRetryFor202() const { return _hadRetryFor202.load(); }
    bool isProxyUsed() const { return _proxyUsed.load(); }
    // Text of connection metric 10 of the last response head.
    std::string getMetric10Text() const;
    velora::DLTaskPauseReason getPauseReason() const { return _pauseReason.load(); }
    void setForceStatisticsReport(bool force) { _forceStatReport.store(force); }

    // Positions.
    int64_t readStartPosition() const override { return _rangeStart; }
    int64_t curReadPosition() const override { return _curPosition.load(); }
    int64_t getOriginRangeEnd() const override { return _rangeEnd; }
    int64_t readEndPosition() const override;
    int64_t getSoftRangeEnd() const override { return _softRangeEnd.load(); }
    void setSoftRangeEnd(int64_t end) override { _softRangeEnd.store(end); }
    int64_t getProcessingPosition() const override { return _processingPosition.load(); }
    void setProcessingPosition(int64_t position) { _processingPosition.store(position); }
    int64_t getLastProcessedByte() const { return _lastProcessedByte.load(); }
    void setLastProcessedByte(int64_t byte) { _lastProcessedByte.store(byte); }

    // Flags.
    bool isPaused() const { return _paused.load(); }
    bool isStopped() const { return _stopped.load(); }
    bool isConnecting() const override { return _state.load() == kDLTaskStateConnecting; }
    bool isConnected() const override { return _state.load() != kDLTaskStateConnecting; }
    bool isInSpeedControl() const override;
    velora::TaskSchedulerType getTaskScheduler() const { return _schedulerType.load(); }
    velora::TaskSchedulerType getSchedulerType() const override { return _schedulerType.load(); }
    void setTaskScheduler(velora::TaskSchedulerType type) override { _schedulerType.store(type); }
    bool isFromSecondSegment() const override { return _fromSecondSegment.load(); }
    void setFromSecondSegment(bool from) { _fromSecondSegment.store(from); }
    bool isSecondSegmenting() const override { return _secondSegmenting.load(); }
    void setSecondSegmenting(bool splitting) override { _secondSegmenting.store(splitting); }

    // Sizes and timing.
    int64_t getExpectContentLength() const;
    int64_t getRemainingNetworkBytes() const override;
    int64_t getRecentSpeedAfterConnect(int64_t windowMs, bool cutToReadTime) const override;
    int64_t getContinuousReadTimeMs() const override;
    int64_t getReadTimeMs() const override;
    int64_t getConnectingTimeUs() const;
    bool isConnectTimeout() const override;
    bool isReadTimeout() const override;
    int64_t getCostTimeMsBeforeResponse() const override;
    int64_t getResponseTimeMs() const { return _timeBeforeResponseMs.load(); }
    int64_t getConnectTimeMs() const { return _connectTimeMs.load(); }
    int32_t getConnectionReusedState() const override { return _connectionReused.load(); }
    int64_t getTotalReceivedTimeMsWhenFinished() const { return _totalReceivedTimeMs.load(); }
    int64_t getReadDurationUsAfterReuse() const override;
    bool isCompressed() const { return _compressed.load(); }
    std::string getContentEncoding() const;
    // -1 unknown, 0 the connection cannot carry the next range, 1 it can.
    int32_t reusableAfterFinish() const override;
    int64_t getPredictReconnectTimeUs() const override;
    int64_t getContinueReadToleranceWhenReschedule() const override;

    static constexpr int64_t kConnectTimeoutMs = 15000;
    static constexpr int64_t kReadTimeoutMs = 10000;

private:
    // ---- start_download steps, in order (dl_task.cpp) ----
    // What one start_download carries from step to step.
    struct DownloadStart;
    // The pre-start hook's headers, the range and the accepted encodings.
    DLTaskStartStep startComposeHeaders(DownloadStart& run);
    DLTaskStartStep startResolveProxy(DownloadStart& run);
    // Fails when the task was stopped meanwhile or no request could be made.
    DLTaskStartStep startAttachRequest(DownloadStart& run);
    DLTaskStartStep startConfigureRequest(DownloadStart& run);

    struct InflateState;
    // Defined beside InflateState (dl_task_response.cpp), so the other
    // sources of the task need not see zlib.
    struct InflateStateDeleter {
        void operator()(InflateState* state) const;
    };

    int64_t nowMs() const { return _clock->nowUs() / 1000; }
    int64_t nowUs() const { return _clock->nowUs(); }
    std::shared_ptr<net::qo::IRequest> currentRequest() const;
    std::shared_ptr<DLTaskListener> currentListener() const;
    // Refreshes the last active time; true (and paused) when not running.
    bool checkIsInterrupted();
    void postState(DLTaskStateType state, int64_t position);
    void postPayload(DLTaskMessageType type, DLTaskStateType state, int64_t position, const void* data, size_t size);
    void dealWithMetrics(net::qo::IRequest& request);
    // following: bytes the request holds right behind these (handed over
    // together with them).
    // `owned`: data is a malloc'd block handed over with the bytes, kept
    // as the message's block instead of a copy; freed here otherwise.
    void receiveBody(net::qo::IRequest& request, const char* bytes, int32_t size, uint8_t* owned);
    void onBytesReceived(const uint8_t* data, size_t length, size_t networkBytes, int64_t following = 0,
                         uint8_t* owned = nullptr);
    void putBurst(const uint8_t* data, size_t length, size_t networkBytes, int64_t following, uint8_t* owned);
    void flushBurst();
    // _burstMutex held.
    void handOverBurstLocked();
    void dropBurst();
    // Tells the listener the burst grew or shrank by `bytes`; a shrink gives
    // back at most what this listener was told.
    void reportHeldBytes(int64_t bytes);
    // _listenerMutex held: gives the listener back every byte it was told.
    void releaseHeldBytesLocked();
    bool initInflateStream();
    void inflateGZipBytesAndNotifyResult(const uint8_t* data, size_t length);
    void flushByteBuffer();
    bool isRedirectTargetAllowed(const std::string& target) const;

    const DLTaskEnv _env;
    const std::shared_ptr<const turbo::Clock> _clock;
    const int32_t _taskId;
    std::atomic<int32_t> _generation{0};
    const std::string _originUrl;
    const std::string _index;
    const std::string _headers;
    const std::string _method;  // upper case
    const std::string _postBody;
    const int64_t _rangeStart;
    const int64_t _rangeEnd;
    const int32_t _maxRetryCount;
    const int32_t _segmentNumber;
    const std::string _proxyUrl;
    const std::string _useProxy;
    const std::string _preResolvedAddresses;
    const std::string _ifRange;

    // Texts changed by redirects and responses; guarded by _textMutex (a
    // leaf lock, never held while calling out).
    mutable std::mutex _textMutex;
    std::string _curUrl;
    std::string _redirectUrl;
    std::string _errorString;
    std::string _contentEncoding;
    std::string _metric10Text;

    std::atomic<int64_t> _softRangeEnd{-1};
    std::atomic<DLTaskStateType> _state{kDLTaskStateConnecting};
    std::atomic<int64_t> _curPosition;
    std::atomic<int64_t> _curHttpPosition;
    std::atomic<int64_t> _readBytes{0};
    std::atomic<int64_t> _processingPosition;
    std::atomic<int64_t> _lastProcessedByte;
    std::atomic<int64_t> _contentLength{-1};
    // Last byte the accepted 206 answer announced (its Content-Range end);
    // -1 when it named none.
    std::atomic<int64_t> _answeredRangeEnd{-1};
    // The file size a 416 answer named ("bytes */N"), -1 for none.
    std::atomic<int64_t> _unsatisfiableTotal{-1};
    std::atomic<int64_t> _lastActiveTimeMs;
    std::atomic<int32_t> _redirectCount{0};
    std::atomic<bool> _isRunning{false};
    std::atomic<bool> _proxyUsed{false};
    std::atomic<int64_t> _startTimeUs{-1};
    std::atomic<bool> _keepAlive{false};
    std::atomic<int64_t> _connectTimeMs{-1};
    std::atomic<int64_t> _delayRetryFor202TimeMs{0};
    std::atomic<bool> _hadRetryFor202{false};
    std::atomic<int32_t> _errorCode{0};
    std::atomic<int64_t> _responseStartTimeMs{0};
    std::atomic<int64_t> _readStartTimeMs{-1};
    std::atomic<int64_t> _totalReceivedTimeMs{0};
    std::atomic<int64_t> _timeToResponseUs{0};
    std::atomic<int32_t> _connectionReused{-1};
    std::atomic<int64_t> _timeBeforeResponseMs{-1};
    std::atomic<bool> _forceStatReport{false};
    std::atomic<bool> _fromSecondSegment{false};
    std::atomic<bool> _secondSegmenting{false};
    std::atomic<velora::TaskSchedulerType> _schedulerType{velora::kTaskSchedulerNone};
    std::atomic<bool> _paused{false};
    std::atomic<bool> _stopped{false};
    std::atomic<bool> _allowGzip{false};
    std::atomic<bool> _compressed{false};
    std::atomic<int64_t> _resumeTimeMs{-1};
    std::atomic<velora::DLTaskPauseReason> _pauseReason{velora::kDLTaskPauseReasonNone};
    std::atomic<int64_t> _reuseTimeUs{-1};
    std::atomic<bool> _takeOverInflate{false};

    // Tolerance cache (bytes, µs), guarded by _toleranceMutex.
    mutable std::mutex _toleranceMutex;
    mutable int64_t _toleranceBytes = -1;
    mutable int64_t _toleranceTimeUs = -1;

    mutable DLTaskSpeedCalculator _speedCalculator;

    // Guards the listener; held during every listener call.
    mutable std::mutex _listenerMutex;
    std::shared_ptr<DLTaskListener> _listener;
    // Burst bytes _listener was told of and not yet given back; guarded by
    // _listenerMutex.
    int64_t _heldReported = 0;

    // Guards the controller pointer, the waiting flag and the extras.
    std::mutex _flowControlMutex;
    FlowControlInterface* _flowController = nullptr;
    std::atomic<bool> _waitingForFlowControl{false};
    std::map<std::string, std::string> _flowControlExtras;

    // Guards the request pointer only (a leaf lock).
    mutable std::mutex _requestMutex;
    std::shared_ptr<net::qo::IRequest> _request;
    // DestroyRequest is called once per request.
    bool _requestDestroyed = false;

    // Request thread only (created at the first gzip head, freed with the task).
    std::unique_ptr<InflateState, InflateStateDeleter> _inflate;

    // A burst: chunks the request hands over back to back, sent to the
    // listener in one call (one hand-off instead of one per chunk). Each
    // chunk stays a data message and a cache block of its own: the memory
    // limit prunes whole blocks, and larger ones would make it drop more
    // than it must. Filled and sent on the request thread; _burstMutex sits
    // where the byte buffer's lock does in the lock order, and the messages
    // are sent under it. _burstSize is also read by flow control, which
    // counts the burst as queued.
    static constexpr size_t kBurstMaxBytes = 512 * 1024;
    std::mutex _burstMutex;
    struct BurstChunk {
        uint8_t* data;
        size_t size;
        size_t networkBytes;
    };
    std::vector<BurstChunk> _burstChunks;
    std::atomic<size_t> _burstSize{0};

    std::once_flag _byteBufferOnce;
    std::atomic<DLTaskByteBufferController*> _byteBufferRaw{nullptr};
    std::unique_ptr<DLTaskByteBufferController> _byteBuffer;

    // Last member: detached first, so no retry or flush timer runs on a task
    // that is being destroyed.
    turbo::TaskQueue _taskQueue;
};

}  // namespace dl
