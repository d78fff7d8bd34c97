/*
 * Wraps one library player and joins it to the event channels and the texture. Creation is in two
 * steps, the factory and then prepare(), and clear() must end the life of each wrapper because its
 * listener and renderers hold it strongly. Events move to the main thread and go to the current
 * sink, while two kinds wait for a sink that is not there yet. Frames arrive on the render thread;
 * the newest is kept under _lock, with a reference of its own, for the texture side to copy.
 */
#include "plugins/lumette/player_wrapper.h"

#include <utility>

#include "plugins/lumette/velora_binding.h"
#include "plugins/lumette/velora_bridge.h"

namespace lumette {

using embedding::Value;
using embedding::ValueMap;

// Anything but a map gives an empty result. Values that are not strings are kept as empty text:
// {"a": "x", "b": 5} becomes a = "x" and b = "".
TextMap nsDict2stdMap(const Value* map) {
    TextMap out;
    if (map == nullptr || map->asMap() == nullptr) return out;
    for (const auto& [key, value] : *map->asMap()) out[key] = stdString(&value);
    return out;
}

std::string stdString(const Value* text) {
    if (text == nullptr || text->asString() == nullptr) return "";
    return *text->asString();
}

namespace {

void retainPixels(IVeloraPixelBufferC* pixels) { pixels->vtable->retain(pixels); }
void releasePixels(IVeloraPixelBufferC* pixels) { pixels->vtable->release(pixels); }

}  // namespace

void VeloraMediaPlayerWrapper::loadVelora() { velora::initVeloraPlayer(); }

int VeloraMediaPlayerWrapper::setGlobalOption(const std::string& key, const std::string& value) {
    return velora::setGlobalOption(key, value);
}

std::string VeloraMediaPlayerWrapper::getGlobalOption(const std::string& key, const std::string& param) {
    return velora::getGlobalOption(key, param);
}

// The listener needs a shared_ptr to the wrapper, which does not exist inside a constructor, hence
// this factory. From here on wrapper and listener hold each other, so dropping the returned
// pointer without clear() frees neither.
std::shared_ptr<VeloraMediaPlayerWrapper> VeloraMediaPlayerWrapper::initWithHardwareAccelerate(
    bool hardwareAccelerate, std::shared_ptr<embedding::MainThread> main) {
    auto wrapper = std::make_shared<VeloraMediaPlayerWrapper>(main);
    wrapper->media_listener_ = std::make_shared<MediaPlayerListener>(wrapper);
    wrapper->inner_player_ = velora::createUniqueMediaPlayer(wrapper->media_listener_, main);
    // The option is written only to switch acceleration off; otherwise the library's own setting
    // stays.
    if (!hardwareAccelerate) wrapper->setOption("rw.instance.vl_hwa_enable", "0");
    // Keeps the library from writing its log lines to the system log.
    setGlobalOption("rw.global.runtime_loglevel", "7");
    return wrapper;
}

// The handlers are detached before the channels are dropped. The last pixel buffer is released
// here and not in clear(), so a cleared wrapper can still supply its last picture while something
// holds it.
VeloraMediaPlayerWrapper::~VeloraMediaPlayerWrapper() {
    if (extendEventChannel) extendEventChannel->setStreamHandler(nullptr);
    if (eventChannel) eventChannel->setStreamHandler(nullptr);
    extendEventChannel.reset();
    eventChannel.reset();
    std::lock_guard lock(_lock);
    if (lastCVBuffer != nullptr) releasePixels(std::exchange(lastCVBuffer, nullptr));
}

std::unique_ptr<MediaPlayerDataSource> VeloraMediaPlayerWrapper::makeDataSource(const Value& arguments) const {
    // "asset" wins over "uri" whenever it is present, even if it is not a string, in which case
    // the address is empty. With neither key the address is empty too.
    const Value* uri = arguments.find("asset");
    if (uri == nullptr) uri = arguments.find("uri");
    return std::make_unique<MediaPlayerDataSource>(stdString(uri), nsDict2stdMap(arguments.find("headers")),
                                                   nsDict2stdMap(arguments.find("option")));
}

bool VeloraMediaPlayerWrapper::prepare(const Value& arguments) {
    // The source is stored before the library sees it, because the library gets only a raw pointer
    // and the wrapper must keep the object alive.
    data_source_ = makeDataSource(arguments);
    if (!inner_player_) return false;
    // The steps stop at the first nonzero status. The wrapper is then only partly set up, and the
    // caller has to clear it.
    if (inner_player_->setDataSource(data_source_.get()) != 0) return false;
    if (inner_player_->prepareAsync() != 0) return false;
    // The lock covers just the renderers, which the getters below read under the same lock. It is
    // taken after the library calls, so a callback that asks for a renderer from another thread
    // during them is not blocked.
    std::lock_guard lock(_lock);
    subtitles_renderer_ = std::make_unique<MediaPlayerSubtitlesRenderer>(shared_from_this());
    video_renderer_ = std::make_unique<MediaPlayerVideoRenderer>(shared_from_this());
    return true;
}

void VeloraMediaPlayerWrapper::setOption(const std::string& key, const std::string& value) {
    // An empty key or value is dropped silently, so an option cannot be reset to empty text this
    // way.
    if (inner_player_ && !key.empty() && !value.empty()) inner_player_->setOption(key.c_str(), value.c_str());
}

std::string VeloraMediaPlayerWrapper::getOption(const std::string& key, const std::string& param) {
    if (!inner_player_) return "";
    StringImpl out;
    // A nonzero status gives an empty string, which a caller cannot tell from an option that is
    // really empty.
    return inner_player_->getOption(key.c_str(), param.c_str(), &out) == 0 ? out.text() : "";
}

void VeloraMediaPlayerWrapper::setVolume(float volume) {
    if (inner_player_) inner_player_->setVolume(volume, volume);
}
void VeloraMediaPlayerWrapper::setLooping(bool looping) {
    if (inner_player_) inner_player_->setLooping(looping);
}
void VeloraMediaPlayerWrapper::seekTo(int ms) {
    if (inner_player_) inner_player_->seekTo(ms);
}
void VeloraMediaPlayerWrapper::play() {
    if (inner_player_) inner_player_->start();
}
void VeloraMediaPlayerWrapper::pause() {
    if (inner_player_) inner_player_->pause();
}
void VeloraMediaPlayerWrapper::stop() {
    if (inner_player_) inner_player_->stop();
}

int VeloraMediaPlayerWrapper::getCurrentPosition() {
    // The result stays -1 without a library player, or when the library writes no position.
    int position = -1;
    if (inner_player_) inner_player_->getCurrentPosition(&position);
    return position;
}

std::string VeloraMediaPlayerWrapper::getMetaData() {
    if (!inner_player_) return "";
    StringImpl out;
    return inner_player_->getMetaData(&out) == 0 ? out.text() : "";
}

void VeloraMediaPlayerWrapper::smoothSwitchVideo(const Value& arguments) {
    // The new source is handed over while the old one still exists, and the old one is destroyed
    // only by the assignment at the end. Swapping first would free an object the library may still
    // be pointing to.
    auto source = makeDataSource(arguments);
    if (inner_player_) inner_player_->smoothSwitchVideo(source.get());
    data_source_ = std::move(source);
}

void VeloraMediaPlayerWrapper::setEventChannel(std::shared_ptr<embedding::EventChannel> channel, bool extend) {
    auto& field = extend ? extendEventChannel : eventChannel;
    // The old channel's handler is detached only when the channel is being removed; a new channel
    // simply takes the field over.
    if (!channel && field) field->setStreamHandler(nullptr);
    field = std::move(channel);
}

void VeloraMediaPlayerWrapper::setEventSink(std::shared_ptr<embedding::EventSink> sink, bool extend) {
    // The extended sink has no waiting events, so storing it is all there is to do.
    if (extend) {
        extendEventSink = std::move(sink);
        return;
    }
    eventSink = std::move(sink);
    // The prepared event first: an error held beside it came after it.
    for (auto* held : {&retrySendPreparedEvent, &retrySendErrorEvent}) {
        if (!*held) continue;
        // The event is moved out of its field before it runs, because the retry may store a new
        // one in that same field and would otherwise overwrite the function being executed.
        auto retry = std::move(*held);
        *held = nullptr;
        retry();
        // Without a sink the retry parks the event again; it is lost then.
        if (!eventSink) *held = nullptr;
    }
}

void VeloraMediaPlayerWrapper::sendOn(std::shared_ptr<embedding::EventSink> sink, const std::string& name,
                                      ValueMap params) {
    ValueMap event{{"event", Value(name)}};
    // The parameters are laid over the name, so sending "bufferPercent" with percent 40 gives
    // {"event": "bufferPercent", "percent": 40}. A parameter called "event" would replace the
    // name.
    for (auto& [key, value] : params) event.insert_or_assign(key, std::move(value));
    sink->success(Value(std::move(event)));
}

void VeloraMediaPlayerWrapper::sendEvent(const std::string& name, ValueMap params) {
    // Off the main thread the call is posted and starts over there, so the sinks and the waiting
    // events are touched on one thread. The post holds the wrapper weakly and is dropped if the
    // wrapper has gone. Without a _main the event is handled where it was raised.
    if (_main && !_main->isCurrent()) {
        _main->post([weak = weak_from_this(), name, params = std::move(params)]() mutable {
            if (auto self = weak.lock()) self->sendEvent(name, std::move(params));
        });
        return;
    }
    if (eventSink) {
        sendOn(eventSink, name, std::move(params));
        return;
    }
    // An error that ends the play before the UI listens (an input refused
    // at once) waits as the prepared event does: dropped, the UI would never
    // learn that the play is over.
    if (name == "initialized" || name == "onError") {
        (name == "onError" ? retrySendErrorEvent : retrySendPreparedEvent) = [weak = weak_from_this(), name, params] {
            // The function is stored in the wrapper itself, so a strong reference here would be a
            // cycle. Each of the two fields holds one event: a second "onError" before anyone
            // listens replaces the first.
            if (auto self = weak.lock()) self->sendEvent(name, params);
        };
    }
}

void VeloraMediaPlayerWrapper::sendExtendEvent(const std::string& name, ValueMap params) {
    if (_main && !_main->isCurrent()) {
        _main->post([weak = weak_from_this(), name, params = std::move(params)]() mutable {
            if (auto self = weak.lock()) self->sendExtendEvent(name, std::move(params));
        });
        return;
    }
    if (extendEventSink) sendOn(extendEventSink, name, std::move(params));
}

void VeloraMediaPlayerWrapper::setOnFrameAvailableCallback(std::function<void()> callback) {
    // The callback is also run under this lock, so once null has been set from another thread, no
    // call to the old one is still going on.
    std::lock_guard lock(_lock);
    onFrameAvailableCallback = std::move(callback);
}

void VeloraMediaPlayerWrapper::cpp_onGenerateVeloraVideoBuffer(IVeloraPixelBufferC* buffer) {
    std::lock_guard lock(_lock);
    // The new buffer is retained before the old one is released. If the same buffer comes twice,
    // its count goes up and then down and never touches zero in between. A null buffer just
    // forgets the last picture and signals no frame.
    if (buffer != nullptr) retainPixels(buffer);
    IVeloraPixelBufferC* previous = std::exchange(lastCVBuffer, buffer);
    if (previous != nullptr) releasePixels(previous);
    if (buffer != nullptr && onFrameAvailableCallback) onFrameAvailableCallback();
}

// The caller receives a reference of its own and must release it; the wrapper keeps its reference,
// so the same picture can be copied repeatedly.
IVeloraPixelBufferC* VeloraMediaPlayerWrapper::copyPixelBuffer() {
    std::lock_guard lock(_lock);
    if (lastCVBuffer == nullptr) return nullptr;
    retainPixels(lastCVBuffer);
    return lastCVBuffer;
}

bool VeloraMediaPlayerWrapper::copyPixelBuffer(const std::function<void(IVeloraPixelBufferC*)>& upload) {
    // The lock is held throughout the upload, so a new frame waits until it is done. The other
    // overload takes _lock again, so it has to be a mutex that one thread may lock twice.
    std::lock_guard lock(_lock);
    IVeloraPixelBufferC* pixels = copyPixelBuffer();
    if (pixels == nullptr) return false;
    upload(pixels);
    releasePixels(pixels);
    return true;
}

velora::IVideoRenderer* VeloraMediaPlayerWrapper::cpp_getVideoRenderer() {
    // The lock protects only the reading of the pointer. The renderer stays owned by the wrapper
    // and is destroyed in clear().
    std::lock_guard lock(_lock);
    return video_renderer_.get();
}

velora::ISubtitleRenderer* VeloraMediaPlayerWrapper::cpp_getSubtitleRenderer() {
    std::lock_guard lock(_lock);
    return subtitles_renderer_.get();
}

void VeloraMediaPlayerWrapper::cpp_onVeloraLog(const std::string& text) {
    if (!text.empty()) sendEvent("onVeloraLog", {{"msg", Value(text)}});
}

void VeloraMediaPlayerWrapper::clear() {
    // The last references may be the ones dropped below.
    auto self = shared_from_this();
    // Removing the sinks and channels first means that events raised by the steps below reach no
    // listener.
    setEventSink(nullptr, true);
    setEventSink(nullptr, false);
    setEventChannel(nullptr, true);
    setEventChannel(nullptr, false);
    setOnFrameAvailableCallback(nullptr);
    retrySendPreparedEvent = nullptr;
    retrySendErrorEvent = nullptr;
    // The library player is released before the source, listener and renderers it was given, so
    // that it does not call into destroyed objects.
    if (inner_player_) inner_player_->release();
    data_source_.reset();
    media_listener_.reset();
    std::unique_ptr<MediaPlayerSubtitlesRenderer> subtitles;
    std::unique_ptr<MediaPlayerVideoRenderer> video;
    {
        std::lock_guard lock(_lock);
        // The renderers are moved out under the lock and destroyed after it. The video renderer's
        // destructor calls into the library to give back its frame, and that should not happen
        // with _lock held.
        subtitles = std::move(subtitles_renderer_);
        video = std::move(video_renderer_);
    }
    subtitles.reset();
    video.reset();
    _cleared = true;
}

}  // namespace lumette
