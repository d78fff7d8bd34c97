#pragma once

// Request kind for "cestream://" URLs: reads the app's registered stream on a
// loop of its own ("velora_StreamRequest") and feeds the bytes to the
// delegate as a 200 response, continuously until paused. Configure and Start
// from one thread; Pause, ReadData and DestroyRequest from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/i_request.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/turbo/task_queue.h"

namespace stream {

// Status 200, no headers, the received count it was built with.
class StreamResponse final : public net::qo::IResponse {
public:
    explicit StreamResponse(int64_t received) : _received(received) {}

    int32_t GetHttpStatusCode() const override { return 200; }
    std::string GetHttpStatusText() const override { return {}; }
    net::qo::HeaderMap GetResponseHeaders() const override { return {}; }
    bool EnumerateHeaderLines(size_t&, std::string&, std::string&) const override { return false; }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return _received; }
    std::string Negotiated_protocol() const override { return {}; }
    std::string Proxy() const override { return {}; }
    std::string GetStatusLine() const override { return {}; }
    bool IsKeepAlive() const override { return false; }

private:
    int64_t _received;
};

class StreamRequest final : public net::qo::IRequest, public std::enable_shared_from_this<StreamRequest> {
public:
    static constexpr int kReadBufferSize = 65536;
    // While the stream has nothing, the next read waits a little longer each
    // time (doubling from the first delay up to the cap), so an idle stream
    // does not keep a core busy; data resets it.
    static constexpr int64_t kIdleFirstDelayUs = 1000;
    static constexpr int64_t kIdleMaxDelayUs = 32000;

    enum State : int32_t {
        kStateReadData = 3,
        kStateStarted = 101,
        kStateReceiving = 102,
        kStateCompleted = 103,
        kStateFailed = 104,
    };

    // looper: the loop to read on; by default one of its own.
    static std::shared_ptr<StreamRequest> CreateRequest(std::shared_ptr<MediaInputStream> stream,
                                                        std::shared_ptr<turbo::Looper> looper = nullptr);
    ~StreamRequest() override;

    int32_t SetHttpMethod(const std::string&) override { return 0; }
    bool AddHeaders(const std::string&) override { return true; }
    void AddPreResolveDns(const std::string&, const std::string&) override {}
    void SetRequestParams(net::qo::RequestParamsType, const std::string&) override {}
    void SetRequestParams(net::qo::RequestParamsType, int64_t) override {}
    void Start(std::shared_ptr<IEventDelegate> delegate) override;
    // Resumes delivery after Pause.
    void ReadData() override;
    void Pause() override { pause(true); }
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t) override {}
    void SetRequestTimeoutMS(int32_t) override {}
    std::vector<std::string> GetMetricInfoArray() override;
    void DestroyRequest() override;

    int32_t state() const { return mState.load(); }

private:
    StreamRequest(std::shared_ptr<MediaInputStream> stream, std::shared_ptr<turbo::Looper> looper);

    // On the request's loop.
    void startDownload();
    void onLoop();
    bool readDataFromInputStream(bool& gotNothing);
    void scheduleLoop(int64_t delayUs);
    void resumeOnLoop();

    void pause(bool pause);
    void stopAll(bool notify);
    std::shared_ptr<IEventDelegate> currentDelegate();
    std::shared_ptr<IEventDelegate> takeDelegate();
    bool isTerminal() const;

    std::mutex mDelegateMutex;
    std::shared_ptr<IEventDelegate> mDelegate;
    std::shared_ptr<MediaInputStream> mStream;
    std::atomic<bool> mPaused{false};
    std::unique_ptr<char[]> mBuffer;
    int64_t mTotalRead = 0;  // loop only
    std::atomic<int32_t> mState{0};
    int64_t mIdleDelayUs = 0;   // loop only
    bool mLoopPending = false;  // loop only: one read chain at a time
    std::mutex mStartMutex;
    bool mLoopStarted = false;
    bool mDestroyed = false;
    // Last member: its tasks hold this request.
    turbo::TaskQueue mTaskQueue;
};

}  // namespace stream
