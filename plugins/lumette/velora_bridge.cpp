/*
 * Translates between the plug-in's C++ interfaces and the C structs with function tables that the
 * player library speaks. The CImpl classes face the library: a static function from the table
 * casts self back to the object and forwards to a C++ interface. The CBridge classes go the other
 * way and wrap a C struct that the library handed over. A player call runs from VeloraPlayer
 * through the C table into the library; notifications and renderer lookups come back through
 * MediaPlayerListenerCImpl, frames through the renderer classes. Wrappers built on the stack end
 * with the call, so a pointer to one must not be kept.
 */
#include "plugins/lumette/velora_bridge.h"

#include <cstring>
#include <utility>

// Returns the stored length, so "abc" gives 3 and null, stored as the empty text, gives 0.
// IStringImpl below answers with a status instead.
int StringImpl::setString(const char* text) {
    _text = text != nullptr ? text : "";
    return static_cast<int>(_text.size());
}

namespace velora {

namespace {

// The count is the number of function pointers that follow the header, 2 for strings and 7 for the
// video renderer, for example. Adding an entry to a table means raising its count, and the entries
// must keep the order of the struct's fields because they are filled in by position.
constexpr VeloraVTableHeader tableHeader(uint32_t count) { return VeloraVTableHeader{{'v', 'l', 'v', 't'}, count, {}}; }

}  // namespace

// An empty result counts as failure: null and "" both give -1, any other text gives 0.
int IStringImpl::setString(const char* text) {
    _text = text != nullptr ? text : "";
    return _text.empty() ? -1 : 0;
}

// A key that is already present gets the new value. A null value is stored as the empty text, so
// the key still exists; only a null key is refused.
int StringMapImpl::setKeyValue(const char* key, const char* value) {
    if (key == nullptr) return -1;
    _entries[key] = value != nullptr ? value : "";
    return 0;
}

int StringMapImpl::getValue(const char* key, IString* out) {
    if (key == nullptr || out == nullptr) return -1;
    auto it = _entries.find(key);
    if (it == _entries.end()) return -1;
    // The result of setString is ignored on purpose of the contract here: 0 means the key was
    // found. An entry with an empty value still answers 0, even when out is an IStringImpl, whose
    // setString returns -1 for it.
    out->setString(it->second.c_str());
    return 0;
}

// The index is a position in the map's iteration order, so callers count up from 0 until false
// comes back. With two entries 0 and 1 succeed and 2 ends the walk. Changing the map in between
// can shift the positions.
bool StringMapImpl::enumerate(int index, IString* key, IString* value) {
    if (index < 0 || static_cast<size_t>(index) >= _entries.size()) return false;
    auto it = std::next(_entries.begin(), index);
    if (key != nullptr) key->setString(it->first.c_str());
    if (value != nullptr) value->setString(it->second.c_str());
    return true;
}

// ---- strings ----

const IStringCVTable StringCImpl::gVTable = {tableHeader(2), &StringCImpl::getStringC, &StringCImpl::setStringC};

// The cast holds because the table is installed in StringCImpl objects, so self is the C base part
// of one. The other CImpl classes rely on the same rule.
const char* StringCImpl::getStringC(IStringC* self) { return static_cast<StringCImpl*>(self)->_string->getString(); }

int StringCImpl::setStringC(IStringC* self, const char* text) {
    return static_cast<StringCImpl*>(self)->_string->setString(text);
}

const char* StringCBridge::getString() { return _string->vtable->getString(_string); }
int StringCBridge::setString(const char* text) { return _string->vtable->setString(_string, text); }

int StringMapCBridge::setKeyValue(const char* key, const char* value) {
    if (_map == nullptr) return -1;
    return _map->vtable->setKeyValue(_map, key, value);
}

int StringMapCBridge::getValue(const char* key, IString* out) {
    if (_map == nullptr) return -1;
    // Lends the C++ string to the library as a C string for this one call; the library writes
    // through cOut straight into out.
    StringCImpl cOut(out);
    return _map->vtable->getValue(_map, key, &cOut);
}

bool StringMapCBridge::enumerate(int index, IString* key, IString* value) {
    if (_map == nullptr) return false;
    // Unlike StringMapImpl::enumerate, which skips a null output, this wraps both outputs
    // unchecked, so the caller passes real strings for key and value.
    StringCImpl cKey(key);
    StringCImpl cValue(value);
    return _map->vtable->enumerate(_map, index, &cKey, &cValue);
}

// ---- buffers ----

_videoformat_t VideoBufferCBridge::getVideoFormat() { return _buffer->vtable->getVideoFormat(_buffer); }
uint8_t* const* VideoBufferCBridge::getData() { return _buffer->vtable->getData(_buffer); }
const int32_t* VideoBufferCBridge::getLineSize() { return _buffer->vtable->getLineSize(_buffer); }
int VideoBufferCBridge::getDataSize() { return _buffer->vtable->getDataSize(_buffer); }

// Gives the C buffer back and then ends the bridge itself, so the bridge must come from new and
// neither may be used afterwards. bridgeFor creates it that way.
void VideoBufferCBridge::release() {
    _buffer->vtable->release(_buffer);
    delete this;
}

int SubtitleBufferCBridge::getSubtitleType() { return _buffer->vtable->getSubtitleType(_buffer); }
int64_t SubtitleBufferCBridge::getStartTimeMs() { return _buffer->vtable->getStartTimeMs(_buffer); }
int64_t SubtitleBufferCBridge::getEndTimeMs() { return _buffer->vtable->getEndTimeMs(_buffer); }
// Callers get a text in every case: a subtitle without one reads as "".
const char* SubtitleBufferCBridge::getText() {
    const char* text = _buffer->vtable->getText(_buffer);
    return text != nullptr ? text : "";
}
int SubtitleBufferCBridge::getBitmapCount() { return _buffer->vtable->getBitmapCount(_buffer); }

// ---- data source ----

const IDataSourceCVTable DataSourceCImpl::gVTable = {tableHeader(3), &DataSourceCImpl::getUriC,
                                                     &DataSourceCImpl::getHeadersC, &DataSourceCImpl::getOptionsC};

// The library asks for the address by passing its own C string; the bridge lets the C++ source
// fill it as an ordinary IString. Headers and options work alike with maps, and the source's
// result goes back unchanged.
int DataSourceCImpl::getUriC(IDataSourceC* self, IStringC* out) {
    StringCBridge string(out);
    return static_cast<DataSourceCImpl*>(self)->_source->getUri(&string);
}

int DataSourceCImpl::getHeadersC(IDataSourceC* self, IStringMapC* out) {
    StringMapCBridge map(out);
    return static_cast<DataSourceCImpl*>(self)->_source->getHeaders(&map);
}

int DataSourceCImpl::getOptionsC(IDataSourceC* self, IStringMapC* out) {
    StringMapCBridge map(out);
    return static_cast<DataSourceCImpl*>(self)->_source->getOptions(&map);
}

// ---- renderers ----

const IVideoRendererCVTable VideoRendererCImpl::gVTable = {tableHeader(7),
                                                           &VideoRendererCImpl::getPreferredVideoFormatC,
                                                           &VideoRendererCImpl::initC,
                                                           &VideoRendererCImpl::startC,
                                                           &VideoRendererCImpl::pauseC,
                                                           &VideoRendererCImpl::stopC,
                                                           &VideoRendererCImpl::preRenderC,
                                                           &VideoRendererCImpl::renderC};

_videoformat_t VideoRendererCImpl::getPreferredVideoFormatC(IVideoRendererC* self) {
    return static_cast<VideoRendererCImpl*>(self)->_renderer->getPreferredVideoFormat();
}
int VideoRendererCImpl::initC(IVideoRendererC* self, const _videoformat_t* format) {
    return static_cast<VideoRendererCImpl*>(self)->_renderer->init(format);
}
int VideoRendererCImpl::startC(IVideoRendererC* self) {
    return static_cast<VideoRendererCImpl*>(self)->_renderer->start();
}
int VideoRendererCImpl::pauseC(IVideoRendererC* self) {
    return static_cast<VideoRendererCImpl*>(self)->_renderer->pause();
}
int VideoRendererCImpl::stopC(IVideoRendererC* self) {
    return static_cast<VideoRendererCImpl*>(self)->_renderer->stop();
}

// Lets preRender and render see the same bridge object for one frame: preRender(A) creates a
// bridge, render(A) finds A as the last buffer and reuses it, and preRender(B) creates the next.
// The comparison is by buffer address. The object is on the heap because its release() deletes it.
VideoBufferCBridge* VideoRendererCImpl::bridgeFor(IVideoBufferC* buffer) {
    if (_lastBridge == nullptr || _lastBuffer != buffer) {
        _lastBridge = new VideoBufferCBridge(buffer);
        _lastBuffer = buffer;
    }
    return _lastBridge;
}

int VideoRendererCImpl::preRenderC(IVideoRendererC* self, IVideoBufferC* buffer) {
    auto* impl = static_cast<VideoRendererCImpl*>(self);
    return impl->_renderer->preRender(impl->bridgeFor(buffer));
}

int VideoRendererCImpl::renderC(IVideoRendererC* self, IVideoBufferC* buffer) {
    auto* impl = static_cast<VideoRendererCImpl*>(self);
    return impl->_renderer->render(impl->bridgeFor(buffer));
}

const ISubtitleRendererCVTable SubtitleRendererCImpl::gVTable = {tableHeader(5),
                                                                 &SubtitleRendererCImpl::initC,
                                                                 &SubtitleRendererCImpl::startC,
                                                                 &SubtitleRendererCImpl::pauseC,
                                                                 &SubtitleRendererCImpl::stopC,
                                                                 &SubtitleRendererCImpl::renderC};

int SubtitleRendererCImpl::initC(ISubtitleRendererC* self) {
    return static_cast<SubtitleRendererCImpl*>(self)->_renderer->init();
}
int SubtitleRendererCImpl::startC(ISubtitleRendererC* self) {
    return static_cast<SubtitleRendererCImpl*>(self)->_renderer->start();
}
int SubtitleRendererCImpl::pauseC(ISubtitleRendererC* self) {
    return static_cast<SubtitleRendererCImpl*>(self)->_renderer->pause();
}
int SubtitleRendererCImpl::stopC(ISubtitleRendererC* self) {
    return static_cast<SubtitleRendererCImpl*>(self)->_renderer->stop();
}
int SubtitleRendererCImpl::renderC(ISubtitleRendererC* self, ISubtitleBufferC* buffer) {
    if (buffer == nullptr) return -1;
    // A subtitle bridge lives on the stack, unlike a video one, so the renderer has to take what
    // it needs from the buffer before render returns.
    SubtitleBufferCBridge bridge(buffer);
    return static_cast<SubtitleRendererCImpl*>(self)->_renderer->render(&bridge);
}

// ---- listener ----

const IMediaPlayerListenerCVTable MediaPlayerListenerCImpl::gVTable = {
    tableHeader(6),
    &MediaPlayerListenerCImpl::onNotifyC,
    &MediaPlayerListenerCImpl::getAudioPostProcessorC,
    &MediaPlayerListenerCImpl::getAudioRendererC,
    &MediaPlayerListenerCImpl::getVideoRendererC,
    &MediaPlayerListenerCImpl::getSubtitleRendererC,
    &MediaPlayerListenerCImpl::getPlatformContextC};

// Holds the C++ listener weakly, so this C object does not keep it alive; each callback that needs
// the listener locks it first and does nothing or answers null once it is gone.
MediaPlayerListenerCImpl::MediaPlayerListenerCImpl(const std::shared_ptr<IMediaPlayerListener>& listener,
                                                   std::shared_ptr<embedding::MainThread> main)
    : IMediaPlayerListenerC{&gVTable}, _listener(listener), _main(std::move(main)) {}

MediaPlayerListenerCImpl::~MediaPlayerListenerCImpl() = default;

void MediaPlayerListenerCImpl::onNotifyC(IMediaPlayerListenerC* self, const IMediaPlayerC*, int what, int ext1,
                                         int64_t ext2, int64_t ext3, const char* text, const IStringMapC* map) {
    auto* impl = static_cast<MediaPlayerListenerCImpl*>(self);
    // With no main thread given, or when already on it, the listener is called directly. The
    // library waits for it to return, so its map can be used without a copy.
    if (impl->_main == nullptr || impl->_main->isCurrent()) {
        auto listener = impl->_listener.lock();
        if (!listener) return;
        // A missing map reaches the listener as null and not as an empty bridge, so the two cases
        // stay distinguishable. The posted path below keeps this too, since copy stays empty.
        if (map == nullptr) {
            listener->onNotify(impl->_player, what, ext1, ext2, ext3, text, nullptr);
            return;
        }
        StringMapCBridge bridge(map);
        listener->onNotify(impl->_player, what, ext1, ext2, ext3, text, &bridge);
        return;
    }
    // The map and the text live only for this call: copy them for the main
    // thread. The facade stays valid while the listener lives (the listener
    // keeps the wrapper, which owns the facade).
    std::shared_ptr<StringMapImpl> copy;
    if (map != nullptr) {
        copy = std::make_shared<StringMapImpl>();
        StringMapCBridge bridge(map);
        // The map has no size call in use here, so the copy runs until enumerate answers false:
        // with two entries, i = 0 and 1 are copied and i = 2 stops the loop.
        for (int i = 0;; ++i) {
            StringImpl key;
            StringImpl value;
            if (!bridge.enumerate(i, &key, &value)) break;
            copy->setKeyValue(key.getString(), value.getString());
        }
    }
    // The weak capture drops a notification whose listener has died before the task runs. hadText
    // remembers whether the text was null, because the std::string copy alone would turn null into
    // "".
    impl->_main->post([weak = impl->_listener, player = impl->_player, what, ext1, ext2, ext3,
                       text = std::string(text != nullptr ? text : ""), hadText = text != nullptr, copy] {
        if (auto listener = weak.lock()) {
            listener->onNotify(player, what, ext1, ext2, ext3, hadText ? text.c_str() : nullptr, copy.get());
        }
    });
}

// Neither audio hook asks the listener; the library gets null for both.
void* MediaPlayerListenerCImpl::getAudioPostProcessorC(IMediaPlayerListenerC*, const IMediaPlayerC*) { return nullptr; }
void* MediaPlayerListenerCImpl::getAudioRendererC(IMediaPlayerListenerC*, const IMediaPlayerC*) { return nullptr; }

IVideoRendererC* MediaPlayerListenerCImpl::getVideoRendererC(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    auto* impl = static_cast<MediaPlayerListenerCImpl*>(self);
    // Lookups can come from the library's threads, so the mutex makes sure that one C renderer is
    // created and its address stays the same for later lookups. The listener is called while the
    // mutex is held.
    std::lock_guard lock(impl->_renderersMutex);
    if (impl->_videoRenderer) return impl->_videoRenderer.get();
    auto listener = impl->_listener.lock();
    if (!listener) return nullptr;
    IVideoRenderer* renderer = listener->getVideoRenderer(impl->_player);
    // A null answer is not remembered, so the next lookup asks the listener again.
    if (renderer == nullptr) return nullptr;
    impl->_videoRenderer = std::make_unique<VideoRendererCImpl>(renderer);
    return impl->_videoRenderer.get();
}

ISubtitleRendererC* MediaPlayerListenerCImpl::getSubtitleRendererC(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    auto* impl = static_cast<MediaPlayerListenerCImpl*>(self);
    std::lock_guard lock(impl->_renderersMutex);
    // Same scheme as for video: once created, the C renderer is returned without asking the
    // listener, even if that has gone since.
    if (impl->_subtitleRenderer) return impl->_subtitleRenderer.get();
    auto listener = impl->_listener.lock();
    if (!listener) return nullptr;
    ISubtitleRenderer* renderer = listener->getSubtitleRenderer(impl->_player);
    if (renderer == nullptr) return nullptr;
    impl->_subtitleRenderer = std::make_unique<SubtitleRendererCImpl>(renderer);
    return impl->_subtitleRenderer.get();
}

void* MediaPlayerListenerCImpl::getPlatformContextC(IMediaPlayerListenerC* self, const IMediaPlayerC*) {
    auto* impl = static_cast<MediaPlayerListenerCImpl*>(self);
    // The context is not cached; each call asks the listener anew, and the strong pointer keeps
    // the listener alive until the answer is there.
    auto listener = impl->_listener.lock();
    return listener ? listener->getPlatformContext(impl->_player) : nullptr;
}

// ---- log listener ----

const IVeloraLogListenerCVTable VeloraLogListenerCImpl::gVTable = {tableHeader(1), &VeloraLogListenerCImpl::onLogC};

void VeloraLogListenerCImpl::onLogC(IVeloraLogListenerC* self, const char* line) {
    // The line is passed on as it came, on the thread the library logs from; there is no posting
    // to the main thread as for notifications.
    if (auto listener = static_cast<VeloraLogListenerCImpl*>(self)->_listener.lock()) listener->onLog(line);
}

// ---- player facade ----
// After release the C handle is gone; a call that still comes answers -1.

int VeloraPlayer::setDataSource(IDataSource* source) {
    if (_player == nullptr || source == nullptr) return -1;
    // The C view of the source is on the stack, so the library has to read address, headers and
    // options before setDataSource returns. smoothSwitchVideo follows the same rule.
    DataSourceCImpl cSource(source);
    return _player->vtable->setDataSource(_player, &cSource);
}
int VeloraPlayer::prepare() { return _player ? _player->vtable->prepare(_player) : -1; }
int VeloraPlayer::prepareAsync() { return _player ? _player->vtable->prepareAsync(_player) : -1; }
int VeloraPlayer::start() { return _player ? _player->vtable->start(_player) : -1; }
int VeloraPlayer::pause() { return _player ? _player->vtable->pause(_player) : -1; }
int VeloraPlayer::stop() { return _player ? _player->vtable->stop(_player) : -1; }
// The yes-or-no queries answer false after release, as they have no room for an error code.
bool VeloraPlayer::isPlaying() { return _player ? _player->vtable->isPlaying(_player) : false; }
int VeloraPlayer::seekTo(int ms) { return _player ? _player->vtable->seekTo(_player, ms) : -1; }
int VeloraPlayer::reset() { return _player ? _player->vtable->reset(_player) : -1; }

int VeloraPlayer::release() {
    if (_player == nullptr) return -1;
    // The handle is cleared before the library is called, so a call that arrives through this
    // facade during the release already finds null. A second release answers -1 and does not reach
    // the library.
    IMediaPlayerC* player = std::exchange(_player, nullptr);
    return player->vtable->release(player);
}

// After release the output is left untouched, so the caller has to set ms beforehand or check for
// -1. The duration and video size getters behave alike.
int VeloraPlayer::getCurrentPosition(int* ms) {
    return _player ? _player->vtable->getCurrentPosition(_player, ms) : -1;
}
int VeloraPlayer::getDuration(int* ms) { return _player ? _player->vtable->getDuration(_player, ms) : -1; }
int VeloraPlayer::setLooping(bool looping) { return _player ? _player->vtable->setLooping(_player, looping) : -1; }
bool VeloraPlayer::isLooping() { return _player ? _player->vtable->isLooping(_player) : false; }
int VeloraPlayer::setVolume(float left, float right) {
    return _player ? _player->vtable->setVolume(_player, left, right) : -1;
}
int VeloraPlayer::getPlayableDuration(int* ms) {
    return _player ? _player->vtable->getPlayableDuration(_player, ms) : -1;
}
int VeloraPlayer::setOption(const char* key, const char* value) {
    return _player ? _player->vtable->setOption(_player, key, value) : -1;
}
int VeloraPlayer::getOption(const char* key, const char* param, IString* out) {
    if (_player == nullptr || out == nullptr) return -1;
    // The text comes back through out, while the return value is the library's own status.
    StringCImpl cOut(out);
    return _player->vtable->getOption(_player, key, param, &cOut);
}
int VeloraPlayer::getMetaData(IString* out) {
    if (_player == nullptr || out == nullptr) return -1;
    StringCImpl cOut(out);
    return _player->vtable->getMetaData(_player, &cOut);
}
int VeloraPlayer::getVideoWidth(int* width) { return _player ? _player->vtable->getVideoWidth(_player, width) : -1; }
int VeloraPlayer::getVideoHeight(int* height) {
    return _player ? _player->vtable->getVideoHeight(_player, height) : -1;
}
int VeloraPlayer::smoothSwitchVideo(IDataSource* source) {
    if (_player == nullptr || source == nullptr) return -1;
    DataSourceCImpl cSource(source);
    return _player->vtable->smoothSwitchVideo(_player, &cSource);
}

}  // namespace velora
