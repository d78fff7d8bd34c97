/*
 * Feeds HttpParams hand-made responses and compares the parsed fields, mostly through tables of
 * header values and expected numbers. TableResponse supplies the status and headers; its other
 * answers are fixed. The remaining tests cover header lookup, text search, and the bounds of the
 * metrics view. The odd inputs pin down which default stays when a header is absent or only partly
 * readable.
 */
#include "ostreo/r2/src/download/net/http_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace net::qo {
namespace {

// A response with fixed status and headers, as a request shows it.
class TableResponse final : public IResponse {
public:
    // Takes a list of pairs and not a map, so a table can repeat a header name in a chosen order.
    TableResponse(int32_t status, std::vector<std::pair<std::string, std::string>> headers)
        : _status(status), _headers(std::move(headers)) {}
    int32_t GetHttpStatusCode() const override { return _status; }
    std::string GetHttpStatusText() const override { return std::to_string(_status); }
    // Inserting the pairs in turn keeps equal names in their listed order, as IResponse asks of
    // its implementations.
    HeaderMap GetResponseHeaders() const override { return HeaderMap(_headers.begin(), _headers.end()); }
    bool EnumerateHeaderLines(size_t&, std::string&, std::string&) const override { return false; }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return {}; }
    std::string Proxy() const override { return {}; }
    std::string GetStatusLine() const override { return {}; }
    bool IsKeepAlive() const override { return true; }

private:
    int32_t _status;
    std::vector<std::pair<std::string, std::string>> _headers;
};

TEST(HttpParamsTest, ContentRangeForms) {
    struct Case {
        std::string value;
        int64_t offset, end, total;
    };
    const Case cases[] = {
        {"bytes 100-199/1000", 100, 199, 1000},
        {"bytes */1000", 0, 0, 1000},
        {"bytes 100-199/", 100, 199, -1},
        {"BYTES 5-9/10", 5, 9, 10},
        {"bytes 0-0/*", 0, 0, 0},
        {"items 1-2/3", -1, 0, 3},
        {"bytes 7-", 7, 0, -1},
        {"bytes 9223372036854775807-99999999999999999999/99999999999999999999", INT64_MAX, INT64_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        // The response is a temporary that is gone after this line, so the checks below also rely
        // on HttpParams holding its own copies.
        const HttpParams p(TableResponse(206, {{"Content-Range", c.value}}));
        EXPECT_EQ(p.GetOffset(), c.offset) << c.value;
        EXPECT_EQ(p.GetResponseRangeEnd(), c.end) << c.value;
        EXPECT_EQ(p.GetLengthFromContentRange(), c.total) << c.value;
    }
}

TEST(HttpParamsTest, LengthAndChunkType) {
    struct Case {
        int32_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        int64_t length;
        int32_t chunkType;
    };
    // Identity needs a 2xx status, no chunked coding and a negative length. So 404 without headers
    // stays at known length, "x" parses to 0 and stays there too, and "-5" turns into identity.
    // "gzip, chunked" shows that the word may stand anywhere in the value.
    const Case cases[] = {
        {200, {{"content-length", "  1234abc"}}, 1234, kChunkTypeKnownLength},
        {206, {{"Transfer-Encoding", "Chunked"}}, -1, kChunkTypeChunked},
        {200, {{"transfer-encoding", "gzip, chunked"}}, -1, kChunkTypeChunked},
        {200, {}, -1, kChunkTypeIdentity},
        {299, {{"Transfer-Encoding", "identity"}}, -1, kChunkTypeIdentity},
        {404, {}, -1, kChunkTypeKnownLength},
        {200, {{"Content-Length", "x"}}, 0, kChunkTypeKnownLength},
        {200, {{"Content-Length", "-5"}}, -5, kChunkTypeIdentity},
    };
    for (const Case& c : cases) {
        const HttpParams p(TableResponse(c.status, c.headers));
        EXPECT_EQ(p.GetResponseCode(), c.status);
        EXPECT_EQ(p.GetContentLen(), c.length) << c.status;
        EXPECT_EQ(p.GetChunkType(), c.chunkType) << c.status;
    }
}

TEST(HttpParamsTest, HeadersIgnoreCase) {
    const HttpParams p(TableResponse(
        200, {{"content-type", "video/mp4"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Cache", "HIT"}}));
    EXPECT_EQ(p.GetHeaderValue("Content-Type"), "video/mp4");
    EXPECT_EQ(p.getContentType(), "video/mp4");
    EXPECT_EQ(p.GetHeaderValue("x-cache"), "HIT");
    // Two cookies share the name; the lookup returns the first one listed.
    EXPECT_EQ(p.GetHeaderValue("SET-COOKIE"), "a=1");
    EXPECT_EQ(p.GetHeaderValue("Missing"), "");
    // The map that ignores case keeps both cookies, and the plain map below still has 4 entries,
    // so repeated headers are not merged.
    EXPECT_EQ(p.GetCaseInsensitiveHeaders().count("set-cookie"), 2u);
    EXPECT_EQ(p.GetHeaders().size(), 4u);
    EXPECT_TRUE(p.isSupportKeepAlive());
}

TEST(HttpParamsTest, FindCaseInsensitive) {
    EXPECT_EQ(HttpParams::findCaseInsensitive("Bytes 1-2", "BYTES", 0), 0u);
    // The first match starts at 2, before the search position 3, so the second one at 12 is found.
    EXPECT_EQ(HttpParams::findCaseInsensitive("a chunked b chunked", "CHUNKED", 3), 12u);
    // An empty needle matches at the search position itself, but position 4 below lies past the 3
    // characters and gives npos.
    EXPECT_EQ(HttpParams::findCaseInsensitive("abc", "", 2), 2u);
    EXPECT_EQ(HttpParams::findCaseInsensitive("abc", "", 4), std::string::npos);
    EXPECT_EQ(HttpParams::findCaseInsensitive("abc", "d", 0), std::string::npos);
}

TEST(HttpParamsTest, MetricsOutOfRangeAreEmpty) {
    // Ten entries, so the last index is 9 and kPeerAddress, which is 10, falls just outside. The
    // view keeps a reference, so the vector needs a name and must outlive it.
    const std::vector<std::string> stream = {"0", "0", "", "0", "", "-1", "-1", "1", "0", "0"};
    const HttpConnectionMetrics metrics(stream);
    EXPECT_EQ(metrics.getMetrics(HttpConnectionMetricsType::kTiming1), "0");
    EXPECT_EQ(metrics.getMetrics(static_cast<HttpConnectionMetricsType>(7)), "1");
    EXPECT_EQ(metrics.getMetrics(HttpConnectionMetricsType::kPeerAddress), "");
    // A negative index must be caught as well and not wrap round to a huge one.
    EXPECT_EQ(metrics.getMetrics(static_cast<HttpConnectionMetricsType>(-1)), "");
    // Null must be accepted; the next line hands over an object made with new, as the release
    // function expects.
    freeHttpParams(nullptr);
    freeHttpParams(new HttpParams(TableResponse(200, {})));
}

}  // namespace
}  // namespace net::qo
