/*
 * Checks how connection requests are shared and counted by replacing the request layer's hook with
 * a recorder and comparing the (origin, count) pairs it collects. The manager is one process-wide
 * object, so the two tests use different hosts.
 */
#include "ostreo/r2/src/download/net/dns/connection_persist_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"

namespace {

using net::qo::ConnectionPersistManager;

class ConnectionPersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        net::qo::setPreConnectFunction(
            [this](const std::string& url, int32_t count) { _calls.emplace_back(url, count); });
    }
    // Handles local to a test are gone before this runs, so their closing count 0 still reaches
    // _calls; afterwards the hook no longer points into the fixture.
    void TearDown() override { net::qo::setPreConnectFunction(nullptr); }

    std::vector<std::pair<std::string, int32_t>> _calls;
};

TEST_F(ConnectionPersistTest, SameOriginSharesOneObjectAndAnotherPortDoesNot) {
    auto* manager = ConnectionPersistManager::Instance();
    EXPECT_EQ(manager, ConnectionPersistManager::Instance());
    auto a = manager->getIdleConnectionPersistFromUrl("https://cdn.test/a.mp4?sig=1");
    // 443 is the default port of https, so this URL has the origin of the first one; port 8443 and
    // plain http each give another.
    auto b = manager->getIdleConnectionPersistFromUrl("https://cdn.test:443/b.mp4");
    auto c = manager->getIdleConnectionPersistFromUrl("https://cdn.test:8443/a.mp4");
    auto d = manager->getIdleConnectionPersistFromUrl("http://cdn.test/a.mp4");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_TRUE(_calls.empty());
}

TEST_F(ConnectionPersistTest, RequestsReachTheRequestLayerOnlyOnChangeAndReleaseWithdrawsThem) {
    auto* manager = ConnectionPersistManager::Instance();
    auto holder = manager->getIdleConnectionPersistFromUrl("https://persist.test/v.mp4");
    auto second = manager->getIdleConnectionPersistFromUrl("https://persist.test/w.mp4");
    EXPECT_EQ(holder->requestConnectionPersist(6), 6);
    // The shared count is already 6, so this request is answered without a call and is absent from
    // the list below.
    EXPECT_EQ(second->requestConnectionPersist(6), 6);
    EXPECT_EQ(holder->requestConnectionPersist(3), 3);
    holder->cancelConnectionPersist();
    EXPECT_EQ(second->requestConnectionPersist(4), 4);
    const std::string origin = "https://persist.test:443";
    EXPECT_EQ(_calls,
              (std::vector<std::pair<std::string, int32_t>>{{origin, 6}, {origin, 3}, {origin, 0}, {origin, 4}}));

    _calls.clear();
    holder.reset();
    EXPECT_TRUE(_calls.empty()) << "another holder remains";
    second.reset();
    // The destructor sends 0 whatever the count was, here 4.
    EXPECT_EQ(_calls, (std::vector<std::pair<std::string, int32_t>>{{origin, 0}}));

    // A new object with count 0: asking for 0 changes nothing.
    _calls.clear();
    auto fresh = manager->getIdleConnectionPersistFromUrl("https://persist.test/v.mp4");
    // The interface has no requestedCount; the cast holds because the manager creates only
    // ConnectionPersist objects.
    EXPECT_EQ(static_cast<net::qo::ConnectionPersist*>(fresh.get())->requestedCount(), 0);
    fresh->requestConnectionPersist(0);
    EXPECT_TRUE(_calls.empty());
}

}  // namespace
