/*
 * Checks header parsing, repeated names, case-blind lookup and the keep-alive answer on literal
 * header texts, with no connection opened.
 */
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_response.h"

#include <gtest/gtest.h>

#include <string>

namespace net::qo {
namespace {

TEST(FFmpegNetResponseTest, ParsesHeaderText) {
    struct Case {
        const char* text;
        size_t headerCount;
        bool keepAlive;
    };
    // The sixth text keeps just A: the blank line, the line without a colon, the empty value and
    // the empty name are each dropped. The second text holds a header but is a single line, so it
    // counts 0.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\nContent-Length: 10\nConnection: Close", 2, false},
        {"Content-Length: 10", 0, true},
        {"HTTP/1.1 200 OK\nConnection: keep-alive", 1, true},
        {"HTTP/1.1 200 OK\nConnection: closed", 1, true},
        {"HTTP/1.1 200 OK\nServer: x", 1, true},
        {"HTTP/1.1 200 OK\n\nno colon here\nEmpty:\n: novalue\nA:b:c", 1, true},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        const FFmpegNetResponse response(206, c.text);
        EXPECT_EQ(response.GetResponseHeaders().size(), c.headerCount) << c.text;
        EXPECT_EQ(response.IsKeepAlive(), c.keepAlive) << c.text;
        EXPECT_EQ(response.GetHttpStatusText(), "206");
    }
    // The split is at the first colon, so the value keeps the later one.
    const FFmpegNetResponse split(200, "HTTP/1.1 200 OK\nA:b:c");
    EXPECT_EQ(split.getHeaderValue("a"), "b:c");
}

TEST(FFmpegNetResponseTest, KeepsDuplicatesInOrderAndLooksUpIgnoringCase) {
    const FFmpegNetResponse response(
        302, "HTTP/1.1 302 Found\nSet-Cookie: a=1\nlocation: http://h/x\nSet-Cookie: b=2\nCONTENT-LENGTH: 0");
    const HeaderMap headers = response.GetResponseHeaders();
    // Both cookies stay, in the order received; a map with unique keys would keep one.
    auto [first, last] = headers.equal_range("Set-Cookie");
    ASSERT_EQ(std::distance(first, last), 2);
    EXPECT_EQ(first->second, "a=1");
    EXPECT_EQ(std::next(first)->second, "b=2");
    EXPECT_EQ(response.getHeaderValue("Location"), "http://h/x");
    EXPECT_EQ(response.getHeaderValue("content-length"), "0");
    EXPECT_EQ(response.getHeaderValue("Missing"), "");
    EXPECT_EQ(FFmpegNetResponse(nullptr).GetHttpStatusCode(), 0);
}

}  // namespace
}  // namespace net::qo
