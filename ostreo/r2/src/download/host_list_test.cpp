/*
 * Runs one table of list texts and hosts through HostList and through both process-wide managers,
 * so that the three give the same answer for each case. A second test follows one list through
 * replacement and clearing.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"

namespace {

struct HostMatchCase {
    const char* list;
    const char* host;
    bool matches;
};

// "myexample.test" ends with the entry "example.test", yet the character before that suffix is "y"
// and not a dot, so it must not match. "test" is shorter than its entry and fails on size alone.
const HostMatchCase kHostMatchCases[] = {
    {"example.test|video.test", "example.test", true},
    {"example.test|video.test", "cdn.example.test", true},
    {"example.test|video.test", "a.b.video.test", true},
    {"example.test|video.test", "myexample.test", false},
    {"example.test|video.test", "example.test.cn", false},
    {"example.test|video.test", "Example.test", false},  // exact in case
    {"example.test|video.test", "", false},
    {".example.test", "a.example.test", false},  // a leading dot needs a second one before it
    {".example.test", "a..example.test", true},
    {"", "example.test", false},
    {"example.test", "test", false},
};

TEST(HostListTest, EntriesMatchOnDotBoundariesInBothManagers) {
    for (const auto& c : kHostMatchCases) {
        HostList list;
        list.parse(c.list);
        EXPECT_EQ(list.matches(c.host), c.matches) << c.list << " / " << c.host;
        DisableCacheProtocolHostListManager::getInstance().parseDisableCacheProtocolHostList(c.list);
        EXPECT_EQ(DisableCacheProtocolHostListManager::getInstance().isHostDisableCache(c.host), c.matches)
            << c.list << " / " << c.host;
        InterceptRequestHostListManager::getInstance().parseHostList(c.list);
        EXPECT_EQ(InterceptRequestHostListManager::getInstance().shouldIntercept(c.host), c.matches)
            << c.list << " / " << c.host;
    }
    // The managers are singletons and keep the last list parsed, so both are emptied here for
    // whatever test runs after this one in the process.
    DisableCacheProtocolHostListManager::getInstance().parseDisableCacheProtocolHostList("");
    InterceptRequestHostListManager::getInstance().parseHostList("");
}

TEST(HostListTest, NewTextReplacesTheWholeListAndEmptyTextClearsIt) {
    HostList list;
    EXPECT_FALSE(list.matches("a.test")) << "no list before the first parse";
    list.parse("a.test|b.test");
    EXPECT_TRUE(list.matches("x.a.test"));
    list.parse("b.test");
    EXPECT_FALSE(list.matches("x.a.test"));
    EXPECT_TRUE(list.matches("b.test"));
    list.parse("");
    EXPECT_FALSE(list.matches("b.test"));
}

}  // namespace
