#include "ostreo/r2/src/download/net/front/network_keys.h"

#include "ostreo/r2/src/download/disable_cache_protocol_host_list_manager.h"
#include "ostreo/r2/src/download/dl_pre_connect.h"
#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/network_util.h"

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
