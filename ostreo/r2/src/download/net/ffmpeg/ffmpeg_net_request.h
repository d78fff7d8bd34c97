#pragma once

// One HTTP GET through our URL layer: reuses an idle connection of the same
// origin or opens one, reports redirects instead of following them, hands
// the body over in chunks of at most 32,768 bytes on demand, checks its
// length and gives a kept-alive connection back to the pool. Configure and
// Start from one thread; delegate calls come on the request's own loop
// ("velora_FFNetRequest"); DestroyRequest from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/i_request.h"
#include "ostreo/r2/src/download/net/net_request_stop_helper.h"

struct AVDictionary;

struct AVIOAddrInfo;

namespace net::urllayer {
using AVIOAddrInfo = ::AVIOAddrInfo;
struct UrlInterruptCB;
}  // namespace net::urllayer

namespace net::qo {

class FFmpegNetResponse;
struct UrlContextEntry;
class FFmpegUrlContextPool;

// States of mRequestReadState.
inline constexpr int32_t kReadStateConnecting = 0;
inline constexpr int32_t kReadStateResponse = 3;
inline constexpr int32_t kReadStateReading = 4;
inline constexpr int32_t kReadStateDelivered = 5;
inline constexpr int32_t kReadStateFailed = 6;
inline constexpr int32_t kReadStateComplete = 7;
inline constexpr int32_t kReadStateStopping = 9;  // reconnecting or destroyed

class FFmpegNetRequest final : public IRequest, public std::enable_shared_from_this<FFmpegNetRequest> {
public:
    // Name resolution for new connections: host, port, the record to fill,
    // the time-out in microseconds and a cancel check. Results as the URL
    // layer's DNS hook (0 record filled, 2 resolve yourself, else failed).
    using DnsFetcher = std::function<int(const std::string& host, int port, urllayer::AVIOAddrInfo* result,
                                         int64_t timeoutUs, const std::function<bool()>& cancel)>;
    static constexpr int64_t kDnsTimeoutUs = 8000000;

    static std::shared_ptr<FFmpegNetRequest> CreateRequest(const std::string& url);
    // The DNS manager plugs in here; without one the URL layer resolves.
    static void setDnsFetcher(DnsFetcher fetcher);
    // The pool requests use; tests give their own. Null restores the process's.
    static void setUrlContextPoolForTest(FFmpegUrlContextPool* pool);

    ~FFmpegNetRequest() override;

    int32_t SetHttpMethod(const std::string& method) override;
    bool AddHeaders(const std::string& headerText) override;
    void AddPreResolveDns(const std::string& host, const std::string& ipList) override;
    void SetRequestParams(RequestParamsType type, const std::string& value) override;
    void SetRequestParams(RequestParamsType type, int64_t value) override;
    void Start(std::shared_ptr<IEventDelegate> delegate) override;
    void ReadData() override;
    int64_t BufferedBodyBytes() const override;
    void Pause() override {}
    void DisableCache() override {}
    void SetLoadFlagExt(int32_t) override {}
    void SetRequestTimeoutMS(int32_t timeoutMs) override;
    std::vector<std::string> GetMetricInfoArray() override;
    void DestroyRequest() override;

    int32_t readState() const { return mRequestReadState.load(); }

private:
    explicit FFmpegNetRequest(std::string url);

    void startDownload();
    int connectAndReadHeader();
    // The proxy this request goes through; empty when direct.
    std::string proxyInUse() const;
    void initRequestOptions(AVDictionary** options) const;
    bool checkRedirectReceived(const FFmpegNetResponse& response);
    void notifyResponseStarted(const FFmpegNetResponse& response);
    void onRead();
    // Reads and hands over one chunk; false when none was delivered (end,
    // error or stopped).
    bool deliverChunk();
    void notifyError(int ret);
    void notifyCancel();
    void fillMetrics();
    void setState(int32_t state);
    bool shouldStop() const;

    static int interruptCallback(void* opaque);
    static int dnsResolveCallback(const char* host, int port, urllayer::AVIOAddrInfo* result,
                                  const urllayer::UrlInterruptCB* interrupt);
    static void onNetworkPerfCallback(int kind, int64_t value, const char* text,
                                      const urllayer::UrlInterruptCB* interrupt);
    static std::shared_ptr<FFmpegNetRequest> requestOf(const void* opaque);

    std::shared_ptr<IEventDelegate> mDelegate;
    std::shared_ptr<UrlContextEntry> mContextEntry;
    std::string mUrl;
    std::string mPeerAddress;
    std::string mHeaderText;
    std::string mProxy;
    std::string mPreResolvedIp;
    int32_t mMaxRetryCount = 0;
    int32_t mRetryCount = 0;
    int64_t mRangeStart = -1;
    int64_t mRangeEnd = -1;  // exclusive
    int64_t mTimeoutUs = -1;
    int64_t mTotalReceivedBytes = 0;
    bool mKeepAlive = false;
    int64_t mTimings[5] = {0, 0, 0, 0, 0};
    int64_t mBuildError = 0;
    int64_t mContentLength = -1;
    std::string mErrorMsg;
    std::vector<std::string> mMetrics;
    std::mutex mMetricsMutex;  // GetMetricInfoArray may come from any thread
    std::atomic<int32_t> mRequestReadState{kReadStateConnecting};
    std::atomic<bool> mDestroyRequested{false};
    // Chunks delivered in one loop task at most, when the delegate asks for
    // the next one during a delivery.
    static constexpr int kInlineChunks = 8;
    // Loop thread only: a delivery is under way; the delegate asked for more.
    bool mDelivering = false;
    bool mReadAgain = false;
    RequestTaskLoop mLoop;  // last: its tasks hold references to this request
};

}  // namespace net::qo
