#include "ostreo/r2/src/download/net/net_manager_adapter.h"

#include <cstdint>

#include "ostreo/r2/src/download/net/dns/dns_manager.h"
#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_manager.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/r2/src/download/net/front/request_router.h"
#include "ostreo/turbo/log.h"

namespace net::qo {

namespace {
// Serialises the compare and swap of the module in SetNetModuleType.
std::mutex sCreateNetManagerLock;
}  // namespace

NetManagerAdapter& NetManagerAdapter::Instance(NetModuleType) {
    static NetManagerAdapter& adapter = *new NetManagerAdapter();  // never destroyed: threads may use it during exit
    return adapter;
}

NetManagerAdapter::NetManagerAdapter() : _module(std::make_shared<FFmpegNetManager>()) {
    // New connections resolve through the process's DNS manager (per-host
    // cache, one system lookup at a time, DNS over HTTPS as the fallback).
    FFmpegNetRequest::setDnsFetcher([](const std::string& host, int port, urllayer::AVIOAddrInfo* result,
                                       int64_t timeoutUs, const std::function<bool()>& cancel) {
        return ::DNSManager::instance().fetchDNS(host, port, result, timeoutUs, cancel);
    });
    // Pre-connect and connection-persistence requests reach the module here.
    setPreConnectFunction(
        [](const std::string& url, int32_t count) { NetManagerAdapter::Instance().preConnect(url.c_str(), count); });
}

std::shared_ptr<INetManager> NetManagerAdapter::module() const {
    std::lock_guard lock(_moduleMutex);
    return _module;
}

void NetManagerAdapter::SetNetModuleType(NetModuleType type) {
    if (static_cast<uint32_t>(type) > static_cast<uint32_t>(NetModuleType::kFFmpeg)) {
        VLOGE("invalid netModuleType ignored, netModuleType:%d", static_cast<int>(type));
        return;
    }
    std::lock_guard createLock(sCreateNetManagerLock);
    NetManagerAdapter& adapter = Instance();
    if (adapter.GetNetModuleType() == type) return;
    // The FFmpeg module is the only one built: it replaces the current module
    // only when there is none or the current one is of another type.
    auto fresh = std::make_shared<FFmpegNetManager>();
    auto current = adapter.module();
    if (!current || current->GetNetModuleType() != fresh->GetNetModuleType()) {
        std::lock_guard lock(adapter._moduleMutex);
        adapter._module = std::move(fresh);
    }
}

std::shared_ptr<IRequest> NetManagerAdapter::CreateRequest(const char* url) {
    return createRoutedRequest(url, UrlOrigin::kOpenedByApp, module());
}

void NetManagerAdapter::AddPreconnection(const char* url, int count) {
    auto current = module();
    if (current && current->IsInited()) current->AddPreconnection(url, count);
}

bool NetManagerAdapter::IsInited() {
    auto current = module();
    return current && current->IsInited();
}

void NetManagerAdapter::preConnect(const char* url, int count) {
    auto current = module();
    if (current && current->IsInited()) current->preConnect(url, count);
}

NetModuleType NetManagerAdapter::GetNetModuleType() {
    auto current = module();
    if (current && current->IsInited()) return current->GetNetModuleType();
    return NetModuleType::kModule0;
}

bool NetManagerAdapter::IsFeatureSupported(NetFeatureType feature) {
    auto current = module();
    return current && current->IsInited() && current->IsFeatureSupported(feature);
}

}  // namespace net::qo
