#include "ostreo/r2/src/download/net/front/network_keys.h"

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/network_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace network_keys_test {

class NetworkKeysTest : public ::testing::Test {
protected:
    void SetUp() override { net::qo::registerDefaultNetworkKeys(); }
    void TearDown() override {
        velora::SettingsBase::setGlobal("rw.global.intercept_host_list", "");
        velora::SettingsBase::setGlobal("rw.global.disable_cache_protocol_host_list", "");
        velora::registerNetworkKeys({});
    }
};

TEST_F(NetworkKeysTest, OptionsReachTheNetworkUnits) {
    const int32_t before = velora::NetworkUtil::getNetworkType();
    const int32_t wanted = before == 1 ? 2 : 1;
    EXPECT_EQ(velora::SettingsBase::setGlobal("rw.global.connectivity_network_type", std::to_string(wanted)), 0);
    EXPECT_EQ(velora::NetworkUtil::getNetworkType(), wanted);
    velora::SettingsBase::setGlobal("rw.global.connectivity_network_type", std::to_string(before));

    EXPECT_FALSE(InterceptRequestHostListManager::getInstance().shouldIntercept("a.blocked.example"));
    velora::SettingsBase::setGlobal("rw.global.intercept_host_list", "blocked.example|other.example");
    EXPECT_TRUE(InterceptRequestHostListManager::getInstance().shouldIntercept("a.blocked.example"));
    EXPECT_FALSE(InterceptRequestHostListManager::getInstance().shouldIntercept("notblocked.example"));

    velora::SettingsBase::setGlobal("rw.global.disable_cache_protocol_host_list", "live.example");
    EXPECT_TRUE(DisableCacheProtocolHostListManager::getInstance().isHostDisableCache("cdn.live.example"));
}

TEST_F(NetworkKeysTest, UnregisteredKeysTouchNothing) {
    velora::registerNetworkKeys({});
    velora::SettingsBase::setGlobal("rw.global.intercept_host_list", "blocked.example");
    EXPECT_FALSE(InterceptRequestHostListManager::getInstance().shouldIntercept("a.blocked.example"));
}

}  // namespace network_keys_test
