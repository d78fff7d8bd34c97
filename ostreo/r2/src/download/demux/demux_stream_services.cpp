#include "ostreo/r2/src/download/demux/demux_stream_services.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "ostreo/r2/src/settings/velora_settings.h"

namespace r2 {
namespace {

std::mutex& streamRegistryLock() {
    static std::mutex lock;
    return lock;
}

std::map<const AVIOInterruptCB*, std::weak_ptr<FFmpegMediaStream>>& streamRegistry() {
    static auto* registry = new std::map<const AVIOInterruptCB*, std::weak_ptr<FFmpegMediaStream>>();
    return *registry;
}

std::atomic<FFmpegDataSource::ProxyInfoHook>& proxyInfoHookSlot() {
    static std::atomic<FFmpegDataSource::ProxyInfoHook> slot{nullptr};
    return slot;
}

void presetOnOwner(const AVIOInterruptCB* callback, const std::string& key, const std::string& text) {
    const auto stream = FFmpegMediaStream::mediaStreamFromICB(callback);
    const auto source = stream ? stream->getFFmpegMediaStreamInfoProvider() : nullptr;
    const auto settings = source ? source->getVeloraSettings() : nullptr;
    if (settings) settings->__setPresetValue(key, text);
}

}  // namespace

std::shared_ptr<FFmpegMediaStream> FFmpegMediaStream::mediaStreamFromICB(const AVIOInterruptCB* callback) {
    if (callback == nullptr) return nullptr;
    std::lock_guard guard(streamRegistryLock());
    auto it = streamRegistry().find(callback);
    return it == streamRegistry().end() ? nullptr : it->second.lock();
}

void FFmpegMediaStream::registerInterruptCallback(const AVIOInterruptCB* callback,
                                                  const std::weak_ptr<FFmpegMediaStream>& stream) {
    std::lock_guard guard(streamRegistryLock());
    streamRegistry()[callback] = stream;
}

void FFmpegMediaStream::unregisterInterruptCallback(const AVIOInterruptCB* callback) {
    std::lock_guard guard(streamRegistryLock());
    streamRegistry().erase(callback);
}

void FFmpegDataSource::ReceiveServerIP(const std::string& text, const AVIOInterruptCB* callback) {
    presetOnOwner(callback, "ro.instance.ip", text);
}

void FFmpegDataSource::ReceiveResponseHeader(const std::string& text, const AVIOInterruptCB* callback) {
    presetOnOwner(callback, "ro.instance.header", text);
}

void FFmpegDataSource::setProxyInfoHook(ProxyInfoHook hook) { proxyInfoHookSlot().store(hook); }

bool FFmpegDataSource::hasProxyInfoHook() { return proxyInfoHookSlot().load() != nullptr; }

void FFmpegDataSource::GetProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                                    std::string& auth, const AVIOInterruptCB* callback) {
    const ProxyInfoHook hook = proxyInfoHookSlot().load();
    if (hook == nullptr) return;
    // The hook writes into fixed buffers, as the build hands them out; what
    // it leaves untouched keeps the caller's value.
    char ipOut[kProxyTextCapacity];
    char authOut[kProxyTextCapacity];
    const size_t hostLength = std::min(host.size(), kProxyTextCapacity - 1);
    host.copy(ipOut, hostLength);
    ipOut[hostLength] = '\0';
    const size_t authLength = std::min(auth.size(), kProxyTextCapacity - 1);
    auth.copy(authOut, authLength);
    authOut[authLength] = '\0';
    int typeValue = type != nullptr ? *type : 0;
    int portValue = port != nullptr ? *port : 0;
    hook(url.c_str(), &typeValue, ipOut, &portValue, authOut, callback);
    ipOut[kProxyTextCapacity - 1] = '\0';
    authOut[kProxyTextCapacity - 1] = '\0';
    host = ipOut;
    auth = authOut;
    if (type != nullptr) *type = typeValue;
    if (port != nullptr) *port = portValue;
}

}  // namespace r2
