#include "ostreo/r2/src/download/demux/demux_stream_services.h"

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

}  // namespace r2
