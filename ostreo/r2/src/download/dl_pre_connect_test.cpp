#include "ostreo/r2/src/download/dl_pre_connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"

namespace {

struct PreConnectCase {
    const char* text;
    bool called;
    const char* url;
    int count;
};

const PreConnectCase kPreConnectCases[] = {
    {"url=https%3A%2F%2Fcdn.test%2Fv.mp4%3Fa%3D1&count=3", true, "https://cdn.test/v.mp4?a=1", 3},
    {"count=2&url=http%3A%2F%2Fa.test%2F", true, "http://a.test/", 2},
    {"url=http%3A%2F%2Fa.test%2F&count=0", true, "http://a.test/", 0},
    {"url=http%3A%2F%2Fa.test%2F&count=1&count=4", true, "http://a.test/", 4},  // a later item wins
    {"url=http%3A%2F%2Fa.test%2F&count=x7", true, "http://a.test/", 0},         // read like atoi
    {"count=3", false, "", 0},
    {"url=http%3A%2F%2Fa.test%2F", false, "", 0},
    {"url=http%3A%2F%2Fa.test%2F&count=-1", false, "", 0},
    {"url=&count=3", false, "", 0},
    {"", false, "", 0},
};

TEST(DLPreConnectTest, PassesDecodedUrlAndCountOnOnlyWhenBothAreUsable) {
    struct Call {
        std::string url;
        int count;
    };
    std::vector<Call> calls;
    net::qo::setPreConnectFunction([&calls](const std::string& url, int32_t count) { calls.push_back({url, count}); });
    for (const auto& c : kPreConnectCases) {
        calls.clear();
        DLPreConnect::processPreConnect(c.text);
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u) << c.text;
        if (c.called) {
            EXPECT_EQ(calls[0].url, c.url) << c.text;
            EXPECT_EQ(calls[0].count, c.count) << c.text;
        }
    }
    net::qo::setPreConnectFunction(nullptr);
    EXPECT_FALSE(net::qo::callPreConnect("http://a.test/", 1));
}

}  // namespace
