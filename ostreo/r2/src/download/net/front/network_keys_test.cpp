#include "ostreo/r2/src/download/net/front/network_keys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/settings/global_settings.h"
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

// Installs recording targets for the network keys; each call is recorded as
// one text.
class NetworkKeyTargetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto text = [this](std::string name) {
            return [this, name](const std::string& v) { calls.push_back(name + ":" + v); };
        };
        auto number = [this](std::string name) {
            return [this, name](int v) { calls.push_back(name + ":" + std::to_string(v)); };
        };
        velora::NetworkKeyTargets net;
        net.setNetworkType = number("networkType");
        net.setNetworkSubType = number("networkSubType");
        net.deleteDumpFiles = [this](int kind, int count) {
            calls.push_back("deleteDump:" + std::to_string(kind) + ":" + std::to_string(count));
        };
        net.processPreConnect = text("preConnect");
        net.parsePreDnsRecord = text("preDns");
        net.parseDisableCacheProtocolHostList = text("noCacheHosts");
        net.parseInterceptHostList = text("interceptHosts");
        net.setNetModuleType = number("netModule");
        velora::registerNetworkKeys(net);
    }
    void TearDown() override { velora::registerNetworkKeys({}); }

    std::vector<std::string> calls;
};

struct RouteCase {
    const char* key;
    const char* value;
    const char* call;
};

class NetworkKeyRouting : public NetworkKeyTargetsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(NetworkKeyRouting, CallsItsTargetAndStoresNothing) {
    const RouteCase& c = GetParam();
    {
        std::lock_guard lock(velora::getGlobalSettingsLock());
        velora::getGlobalSettings()->erase(c.key);
    }
    EXPECT_EQ(velora::SettingsBase::setGlobal(c.key, c.value), 0);
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
    std::lock_guard lock(velora::getGlobalSettingsLock());
    EXPECT_FALSE(velora::getGlobalSettings()->contains(c.key));
}

INSTANTIATE_TEST_SUITE_P(
    NetworkKeys, NetworkKeyRouting,
    ::testing::Values(RouteCase{"rw.global.clean_dump_rd", "ignored", "deleteDump:0:-1"},
                      RouteCase{"rw.global.pre_connect", "url=x&count=2", "preConnect:url=x&count=2"},
                      RouteCase{"rw.global.pre_dns_record", "h=1.1.1.1", "preDns:h=1.1.1.1"},
                      RouteCase{"rw.global.disable_cache_protocol_host_list", "a|b", "noCacheHosts:a|b"},
                      RouteCase{"rw.global.connectivity_network_type", "4g", "networkType:4"},
                      RouteCase{"rw.global.connectivity_network_subtype", "x", "networkSubType:0"},
                      RouteCase{"rw.global.network_module_type", "2", "netModule:2"},
                      RouteCase{"rw.global.intercept_host_list", "c|d", "interceptHosts:c|d"}));

}  // namespace network_keys_test
