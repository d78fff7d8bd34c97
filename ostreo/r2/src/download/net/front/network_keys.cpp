#include "ostreo/r2/src/download/net/front/network_keys.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"
#include "ostreo/r2/src/download/dl_pre_connect.h"
#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/settings/global_key_registry.h"

namespace velora {
namespace {

std::vector<std::pair<std::string, GlobalKeyHandler>> networkKeys(NetworkKeyTargets t) {
    std::vector<std::pair<std::string, GlobalKeyHandler>> keys;
    auto cleanDump = [fn = t.deleteDumpFiles](const std::string&) -> std::optional<int> {
        if (fn) fn(0, -1);
        return 0;
    };
    keys.emplace_back("rw.global.clean_dump_rd", GlobalKeyHandler{cleanDump, nullptr});
    keys.emplace_back("rw.global.pre_connect", textKey(t.processPreConnect));
    keys.emplace_back("rw.global.pre_dns_record", textKey(t.parsePreDnsRecord));
    keys.emplace_back("rw.global.disable_cache_protocol_host_list", textKey(t.parseDisableCacheProtocolHostList));
    keys.emplace_back("rw.global.connectivity_network_type", numberKey(t.setNetworkType));
    keys.emplace_back("rw.global.connectivity_network_subtype", numberKey(t.setNetworkSubType));
    keys.emplace_back("rw.global.network_module_type", numberKey(t.setNetModuleType));
    keys.emplace_back("rw.global.intercept_host_list", textKey(t.parseInterceptHostList));
    return keys;
}

}  // namespace

void registerNetworkKeys(NetworkKeyTargets targets) { registerGlobalKeys(networkKeys(std::move(targets))); }

}  // namespace velora

namespace net::qo {

velora::NetworkKeyTargets defaultNetworkKeyTargets() {
    velora::NetworkKeyTargets t;
    t.setNetworkType = [](int type) { velora::NetworkUtil::setNetworkType(type); };
    t.setNetworkSubType = [](int subtype) { velora::NetworkUtil::setNetworkSubType(subtype); };
    t.deleteDumpFiles = [](int kind, int count) {
        dl::DumpRawNetworkDataHelper::deleteDumpFiles(
            static_cast<dl::DumpRawNetworkDataHelper::DeleteDumpFileType>(kind), count);
    };
    t.processPreConnect = [](const std::string& value) { DLPreConnect::processPreConnect(value); };
    t.parsePreDnsRecord = [](const std::string& value) { PreDnsRecordManager::getInstance().parsePreDnsRecord(value); };
    t.parseDisableCacheProtocolHostList = [](const std::string& value) {
        DisableCacheProtocolHostListManager::getInstance().parseDisableCacheProtocolHostList(value);
    };
    t.parseInterceptHostList = [](const std::string& value) {
        InterceptRequestHostListManager::getInstance().parseHostList(value);
    };
    t.setNetModuleType = [](int type) { NetManagerAdapter::SetNetModuleType(static_cast<NetModuleType>(type)); };
    return t;
}

void registerDefaultNetworkKeys() { velora::registerNetworkKeys(defaultNetworkKeyTargets()); }

}  // namespace net::qo
