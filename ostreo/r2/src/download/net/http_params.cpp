/*
 * Turns a response into plain values that outlive it. The HttpParams constructor copies the
 * headers, builds a second map that ignores case, and parses length, range and transfer coding
 * from that map with parseLeadingDecimal and findCaseInsensitive. The body type is settled last,
 * since it depends on the other results.
 */
#include "ostreo/r2/src/download/net/http_params.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "ostreo/turbo/log.h"

namespace net::qo {

namespace {

// tolower is undefined for negative values other than EOF, so bytes above 127 go through unsigned
// char first.
char httpParamsLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string httpParamsLowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), httpParamsLower);
    return text;
}

}  // namespace

// Names that differ only in case are equivalent here, as neither orders before the other; the map
// lookups below rest on that.
bool ci_less::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return httpParamsLower(x) < httpParamsLower(y); });
}

int64_t parseLeadingDecimal(const std::string& text, size_t from) {
    size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, so value never overflows. With value 922337203685477580 a
        // digit 7 still fits and gives the maximum, while 8 saturates.
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    // Saturated negatives end at -kMax, one above the smallest int64_t, so the negation can't
    // overflow.
    return negative ? -value : value;
}

// Lowering works byte by byte and keeps lengths, so the position found is also valid in the
// original haystack.
size_t HttpParams::findCaseInsensitive(const std::string& haystack, const std::string& needle, size_t from) {
    if (from > haystack.size()) return std::string::npos;
    return httpParamsLowered(haystack).find(httpParamsLowered(needle), from);
}

HttpParams::HttpParams(const IResponse& response) {
    _headers = response.GetResponseHeaders();
    _ciHeaders.insert(_headers.begin(), _headers.end());
    _responseCode = response.GetHttpStatusCode();
    _keepAlive = response.IsKeepAlive();

    // In a multimap find may return any of several equal names; lower_bound gives the first, and
    // the key_comp test rejects a mere successor.
    if (auto it = _ciHeaders.lower_bound("Content-Length");
        it != _ciHeaders.end() && !_ciHeaders.key_comp()("Content-Length", it->first)) {
        // A value without digits gives 0, not -1, and so counts as a known length.
        _contentLength = parseLeadingDecimal(it->second);
    }
    if (auto it = _ciHeaders.lower_bound("Content-Range");
        it != _ciHeaders.end() && !_ciHeaders.key_comp()("Content-Range", it->first)) {
        const std::string& v = it->second;
        if (findCaseInsensitive(v, "bytes", 0) != std::string::npos) {
            // The number follows the unit word and one blank.
            _offset = parseLeadingDecimal(v, 6);
            if (size_t dash = v.find('-'); dash != std::string::npos) {
                _responseRangeEnd = parseLeadingDecimal(v, dash + 1);
            }
        }
        // Runs for any unit: "items 1-2/3" sets the total to 3 while the offset stays -1.
        const size_t slash = v.find('/');
        if (slash != std::string::npos && slash + 1 < v.size()) {
            _lengthFromContentRange = parseLeadingDecimal(v, slash + 1);
        } else {
            VLOGW("range not valid %s", v.c_str());
        }
    }
    if (auto it = _ciHeaders.lower_bound("Transfer-Encoding");
        it != _ciHeaders.end() && !_ciHeaders.key_comp()("Transfer-Encoding", it->first)) {
        if (findCaseInsensitive(it->second, "chunked", 0) != std::string::npos) _chunkType = kChunkTypeChunked;
    }
    // Needs both headers parsed first. A negative Content-Length such as -5 counts as no length.
    if (_responseCode >= 200 && _responseCode <= 299 && _chunkType == kChunkTypeKnownLength && _contentLength < 0) {
        _chunkType = kChunkTypeIdentity;
        VLOGD("resp 200, not chunked, no content-length, so consider as Identity Encoding");
    }
}

std::string HttpParams::GetHeaderValue(const std::string& name) const {
    auto it = _ciHeaders.lower_bound(name);
    return it != _ciHeaders.end() && !_ciHeaders.key_comp()(name, it->first) ? it->second : std::string();
}

// The pointer must come from new HttpParams, since the cast can't check the type.
void freeHttpParams(void* params) { delete static_cast<HttpParams*>(params); }

std::string HttpConnectionMetrics::getMetrics(HttpConnectionMetricsType i) const {
    // Kept signed so that -1 is rejected before the cast to size_t.
    const auto index = static_cast<int64_t>(i);
    if (index < 0 || index >= static_cast<int64_t>(_metrics.size())) return {};
    return _metrics[static_cast<size_t>(index)];
}

}  // namespace net::qo
