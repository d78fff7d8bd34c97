#pragma once

// The three interfaces every request kind shares: the request a range task
// drives, the delegate it is called back on, and the response it is shown.
// Implementations need not be thread-safe beyond what each call says: the
// caller configures and starts from one thread; delegate calls arrive on the
// request's own loop; DestroyRequest may come from any thread.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"

namespace net::qo {

// The network module in use; 3 is the only one built in.
enum class NetModuleType : int32_t {
    kModule0 = 0,
    kModule1 = 1,
    kModule2 = 2,
    kFFmpeg = 3,
};

// Capabilities a caller can ask IsFeatureSupported about.
enum class NetFeatureType : int32_t {
    kFeature0 = 0,
    kForceStatReport = 1,
    kRawGzipBody = 2,
};

// Key of SetRequestParams.
enum class RequestParamsType : int32_t {
    kMaxRetryCount = 0,   // integer
    kProxy = 1,           // text
    kPostBody = 3,        // text, ignored by every kind
    kFileDescriptor = 4,  // integer, file requests only; not closed by them
    kRangeStart = 5,      // integer
    kRangeEnd = 6,        // integer, inclusive
};

// Codes request kinds report through OnError.
using velora::status::kNetErrorConnect1;
using velora::status::kNetErrorConnect2;
using velora::status::kNetErrorConnect3;
using velora::status::kNetErrorFileOpen;
using velora::status::kNetErrorFileRead;
using velora::status::kNetErrorLengthMismatch;
using velora::status::kNetErrorLoopStart;
using velora::status::kNetErrorOtherBase;
using velora::status::kNetErrorRead;
using velora::status::kNetErrorStreamStart;

// Load flags the range task may pass to SetLoadFlagExt.
inline constexpr int32_t kLoadFlagForceStatReport = 0x4000000;
inline constexpr int32_t kLoadFlagRawGzipBody = 0x8000000;

using HeaderMap = std::multimap<std::string, std::string>;

// A response as a request shows it to its delegate; valid only during that
// delegate call (copy what is needed, e.g. into HttpParams).
class IResponse {
public:
    virtual ~IResponse() = default;
    virtual int32_t GetHttpStatusCode() const = 0;
    virtual std::string GetHttpStatusText() const = 0;
    // Name to value, equal names in received order.
    virtual HeaderMap GetResponseHeaders() const = 0;
    virtual bool EnumerateHeaderLines(size_t& iter, std::string& name, std::string& value) const = 0;
    virtual bool WasCached() const = 0;
    virtual int64_t GetReceivedBytesCount() const = 0;
    virtual std::string Negotiated_protocol() const = 0;
    virtual std::string Proxy() const = 0;
    virtual std::string GetStatusLine() const = 0;
    virtual bool IsKeepAlive() const = 0;
};

// One fetch. Order of use: configure, Start, one ReadData per wanted chunk,
// DestroyRequest exactly once whatever happened, then drop the reference.
// Kinds are owned by shared pointers only.
class IRequest {
public:
    // The most one ReadData hands over, whatever the kind of request: what a
    // reader must have room for before it asks for the next read.
    static constexpr int32_t kLargestReadBytes = 131072;

    // Called on the request's own loop thread, one call at a time.
    class IEventDelegate {
    public:
        virtual ~IEventDelegate() = default;
        // A 3xx with a location; the request does not follow it.
        virtual void OnRedirectReceived(IRequest& request, const IResponse& response, const std::string& newLocation,
                                        int32_t statusCode) = 0;
        virtual void OnResponseStarted(IRequest& request, const IResponse& response) = 0;
        // The bytes are valid only during the call.
        virtual void OnDataReceived(IRequest& request, const char* bytes, int32_t size) = 0;
        // The same bytes in a malloc'd block the delegate owns from here on,
        // from requests that have one to give: kept without a copy.
        virtual void OnDataBlockReceived(IRequest& request, uint8_t* block, int32_t size) {
            OnDataReceived(request, reinterpret_cast<const char*>(block), size);
            std::free(block);
        }
        virtual void OnError(int32_t code, const std::string& message, int64_t bytesSoFar) = 0;
        virtual void OnSucceeded(int64_t totalBytes) = 0;
        virtual void OnCanceled() = 0;
    };

    virtual ~IRequest() = default;
    // Every request is a GET; returns 0.
    virtual int32_t SetHttpMethod(const std::string& method) = 0;
    // Raw header lines, each ended by CR LF.
    virtual bool AddHeaders(const std::string& headerText) = 0;
    // ipList is comma-separated.
    virtual void AddPreResolveDns(const std::string& host, const std::string& ipList) = 0;
    virtual void SetRequestParams(RequestParamsType type, const std::string& value) = 0;
    virtual void SetRequestParams(RequestParamsType type, int64_t value) = 0;
    virtual void Start(std::shared_ptr<IEventDelegate> delegate) = 0;
    // Asks for the next body chunk.
    virtual void ReadData() = 0;
    // Body bytes the next ReadData calls hand over without waiting for the
    // network; asked during a delegate call, on the request's loop. 0 when
    // none or not known.
    virtual int64_t BufferedBodyBytes() const { return 0; }
    virtual void Pause() = 0;
    virtual void DisableCache() = 0;
    virtual void SetLoadFlagExt(int32_t flags) = 0;
    virtual void SetRequestTimeoutMS(int32_t timeoutMs) = 0;
    // Connection metrics (see HttpConnectionMetrics for the layout).
    virtual std::vector<std::string> GetMetricInfoArray() = 0;
    // Any thread; tears the request down on the stop pool.
    virtual void DestroyRequest() = 0;
};

}  // namespace net::qo
