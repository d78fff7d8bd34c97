#pragma once

// The copy of a response that a range task keeps after the delegate call
// (status, headers, keep-alive, and the pre-parsed length, Content-Range and
// transfer coding), and a read-only view of a request's connection metrics.
// Immutable after construction; safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/i_request.h"

namespace net::qo {

// Orders texts ignoring ASCII case.
struct ci_less {
    bool operator()(const std::string& a, const std::string& b) const;
};

using CaseInsensitiveHeaderMap = std::multimap<std::string, std::string, ci_less>;

// How the body length is known.
inline constexpr int32_t kChunkTypeKnownLength = 0;  // also for statuses outside 2xx
inline constexpr int32_t kChunkTypeChunked = 1;
inline constexpr int32_t kChunkTypeIdentity = 2;  // read until the connection ends

class HttpParams {
public:
    explicit HttpParams(const IResponse& response);

    int32_t GetResponseCode() const { return _responseCode; }
    int64_t GetContentLen() const { return _contentLength; }
    int64_t GetLengthFromContentRange() const { return _lengthFromContentRange; }
    int32_t GetChunkType() const { return _chunkType; }
    int64_t GetOffset() const { return _offset; }
    int64_t GetResponseRangeEnd() const { return _responseRangeEnd; }
    bool isSupportKeepAlive() const { return _keepAlive; }
    const HeaderMap& GetHeaders() const { return _headers; }
    const CaseInsensitiveHeaderMap& GetCaseInsensitiveHeaders() const { return _ciHeaders; }

    // First header whose name equals name ignoring case; empty when none.
    std::string GetHeaderValue(const std::string& name) const;
    std::string getContentType() const { return GetHeaderValue("Content-Type"); }

    // Position of needle in haystack at or after from, ignoring case; npos
    // when absent. An empty needle is found at from when from is in the text.
    static size_t findCaseInsensitive(const std::string& haystack, const std::string& needle, size_t from);

private:
    int32_t _responseCode = -1;
    int64_t _contentLength = -1;
    int64_t _lengthFromContentRange = -1;
    int32_t _chunkType = kChunkTypeKnownLength;
    int64_t _offset = -1;
    bool _keepAlive = false;
    int64_t _responseRangeEnd = 0;
    HeaderMap _headers;
    CaseInsensitiveHeaderMap _ciHeaders;
};

// Release function of a message that carries HttpParams; null is ignored.
void freeHttpParams(void* params);

// Leading blanks, an optional sign, then digits up to the first other
// character; 0 without digits; saturates instead of overflowing.
int64_t parseLeadingDecimal(const std::string& text, size_t from = 0);

// Indexes into a request's metrics vector.
enum class HttpConnectionMetricsType : int32_t {
    kTiming1 = 0,
    kConnect = 1,
    kSslConnect = 2,
    kTiming4 = 3,
    kBeforeResponse = 4,
    kPeerAddress = 10,
};

// A view over one metrics vector, which must outlive it.
class HttpConnectionMetrics {
public:
    explicit HttpConnectionMetrics(const std::vector<std::string>& metrics) : _metrics(metrics) {}
    // Entry i, empty when i is outside the vector.
    std::string getMetrics(HttpConnectionMetricsType i) const;

private:
    const std::vector<std::string>& _metrics;
};

}  // namespace net::qo
