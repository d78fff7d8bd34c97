/*
 * Translates calls between C function tables and the C++ player interfaces, in both directions.
 * When the host calls a table entry, a small function recovers the C++ object behind the C one and
 * forwards the call, wrapping host arguments in bridges on the stack. When the library calls a
 * bridge, the bridge wraps the library's object in a C object and calls the host's table.
 * MediaPlayerCImpl does both: it is the player the host holds and the listener that the library's
 * player reports to. Wrappers on the stack end with the call, so neither side may keep a pointer
 * to them; video buffer objects live on the heap until the host releases them.
 */
#include "ostreo/r2/src/api/c_bridge.h"

#include <atomic>

#include "ostreo/r2/src/api/vtable_layout.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

// Raised by the MediaPlayerCImpl constructor and lowered by its destructor; atomic so that players
// made and released on different threads do not lose a count.
std::atomic<int64_t> gLivePlayerBridges{0};

// Works only because base is the first member of each Impl struct, so both share one address.
// Nothing checks the type: the object must be one built with the table that holds the calling
// function. The player goes through owner() instead, since its C object sits in a second base
// class and not at the start of MediaPlayerCImpl.
template <class Impl, class C>
Impl* implOf(C* object) {
    return reinterpret_cast<Impl*>(object);
}

// String table.
const char* getStringC(IStringC* self) { return implOf<StringCImpl>(self)->impl->getString(); }
int setStringC(IStringC* self, const char* text) { return implOf<StringCImpl>(self)->impl->setString(text); }

// String map table.
int setKeyValueC(IStringMapC* self, const char* key, const char* value) {
    return implOf<StringMapCImpl>(self)->impl->setKeyValue(key, value);
}
// The library writes its answer to the stack bridge, which passes it on to the host string's own
// setString.
int getValueC(IStringMapC* self, const char* key, IStringC* out) {
    StringCBridge bridge(out);
    return implOf<StringMapCImpl>(self)->impl->getValue(key, bridge);
}
bool enumerateC(IStringMapC* self, int index, IStringC* key, IStringC* value) {
    StringCBridge keyBridge(key);
    StringCBridge valueBridge(value);
    return implOf<StringMapCImpl>(self)->impl->enumerate(index, keyBridge, valueBridge);
}

// Video buffer table.
_videoformat_t getVideoFormatC(IVideoBufferC* self) { return implOf<VideoBufferCImpl>(self)->impl->getVideoFormat(); }
uint8_t* const* getVideoDataC(IVideoBufferC* self) { return implOf<VideoBufferCImpl>(self)->impl->getData(); }
const int32_t* getLineSizeC(IVideoBufferC* self) { return implOf<VideoBufferCImpl>(self)->impl->getLineSize(); }
int getVideoDataSizeC(IVideoBufferC* self) { return implOf<VideoBufferCImpl>(self)->impl->getDataSize(); }
// Frees a C object made by objectFor, so self is invalid afterwards. If the renderer bridge is
// already gone, the weak pointer yields nothing and the slot step is skipped.
void releaseVideoBufferC(IVideoBufferC* self) {
    auto* impl = implOf<VideoBufferCImpl>(self);
    if (std::shared_ptr<VideoBufferSlot> slot = impl->slot.lock()) {
        std::lock_guard lock(slot->mutex);
        // The slot may already hold a later buffer's object. If A and then B were rendered and the
        // host now releases A, the slot holds B and must be left alone.
        if (slot->object == self) {
            slot->object = nullptr;
            slot->buffer = nullptr;
        }
    }
    // Comes after the slot is cleared: once released, the buffer's address may be used again, and
    // a slot still naming it would hand out the deleted object. The mutex is already unlocked
    // here, so the library's release does not run under it.
    impl->impl->release();
    delete impl;
}

// Subtitle bitmap table.
int getXC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getX(); }
int getYC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getY(); }
int getWidthC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getWidth(); }
int getHeightC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getHeight(); }
const void* getBitmapDataC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getData(); }
int getBitmapDataSizeC(ISubtitleBitmapC* self) { return implOf<SubtitleBitmapCImpl>(self)->impl->getDataSize(); }

// Subtitle buffer table.
int getSubtitleTypeC(ISubtitleBufferC* self) { return implOf<SubtitleBufferCImpl>(self)->impl->getSubtitleType(); }
int64_t getStartTimeMsC(ISubtitleBufferC* self) { return implOf<SubtitleBufferCImpl>(self)->impl->getStartTimeMs(); }
int64_t getEndTimeMsC(ISubtitleBufferC* self) { return implOf<SubtitleBufferCImpl>(self)->impl->getEndTimeMs(); }
const char* getTextC(ISubtitleBufferC* self) { return implOf<SubtitleBufferCImpl>(self)->impl->getText(); }
int getBitmapCountC(ISubtitleBufferC* self) { return implOf<SubtitleBufferCImpl>(self)->impl->getBitmapCount(); }
// Builds the array of C bitmaps on the first call and returns the same one on later calls. Null
// means there are no bitmaps. The array and its objects belong to the subtitle buffer's C object
// and go away when the host's render returns.
ISubtitleBitmapC** getBitmapsC(ISubtitleBufferC* self) {
    auto* impl = implOf<SubtitleBufferCImpl>(self);
    const int count = impl->impl->getBitmapCount();
    if (impl->array || count <= 0) return impl->array.get();
    velora::ISubtitleBitmap* const* bitmaps = impl->impl->getBitmaps();
    if (bitmaps == nullptr) return nullptr;
    impl->array = std::make_unique<ISubtitleBitmapC*[]>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each bitmap object has its own allocation, so the addresses stored in the array stay
        // valid when the vector grows and moves its elements.
        impl->bitmaps.push_back(std::make_unique<SubtitleBitmapCImpl>(bitmaps[i]));
        impl->array[static_cast<size_t>(i)] = &impl->bitmaps.back()->base;
    }
    return impl->array.get();
}

// Player table.
velora::IMediaPlayer* playerOf(IMediaPlayerC* self) { return MediaPlayerCImpl::owner(self)->player(); }

// The bridge ends with this call, so the player has to read the URI, headers and options before
// setDataSource returns.
int setDataSourceC(IMediaPlayerC* self, IDataSourceC* source) {
    DataSourceCBridge bridge(source);
    return playerOf(self)->setDataSource(bridge);
}
// The C form passes no stream source objects.
int setStreamSourceC(IMediaPlayerC* self, IStreamSourceC* /*source*/) {
    // The argument is dropped, so any stream source gets the same answer as a null one.
    return playerOf(self)->setStreamSource(nullptr);
}
int prepareC(IMediaPlayerC* self) { return playerOf(self)->prepare(); }
int prepareAsyncC(IMediaPlayerC* self) { return playerOf(self)->prepareAsync(); }
int startC(IMediaPlayerC* self) { return playerOf(self)->start(); }
int pauseC(IMediaPlayerC* self) { return playerOf(self)->pause(); }
int stopC(IMediaPlayerC* self) { return playerOf(self)->stop(); }
bool isPlayingC(IMediaPlayerC* self) { return playerOf(self)->isPlaying(); }
int seekToC(IMediaPlayerC* self, int ms) { return playerOf(self)->seekTo(ms); }
int resetC(IMediaPlayerC* self) { return playerOf(self)->reset(); }
// The player is released before its bridge is deleted because the bridge is the listener it
// reports to. The bridge is deleted whatever the result, so the host must not use self again even
// after an error code.
int releaseC(IMediaPlayerC* self) {
    MediaPlayerCImpl* bridge = MediaPlayerCImpl::owner(self);
    const int result = bridge->player()->release();
    delete bridge;
    return result;
}
int getCurrentPositionC(IMediaPlayerC* self, int* ms) { return playerOf(self)->getCurrentPosition(ms); }
int getDurationC(IMediaPlayerC* self, int* ms) { return playerOf(self)->getDuration(ms); }
int setLoopingC(IMediaPlayerC* self, bool on) { return playerOf(self)->setLooping(on); }
bool isLoopingC(IMediaPlayerC* self) { return playerOf(self)->isLooping(); }
int setVolumeC(IMediaPlayerC* self, float left, float right) { return playerOf(self)->setVolume(left, right); }
int getPlayableDurationC(IMediaPlayerC* self, int* ms) { return playerOf(self)->getPlayableDuration(ms); }
int setOptionC(IMediaPlayerC* self, const char* key, const char* value) {
    return playerOf(self)->setOption(key, value);
}
int getOptionC(IMediaPlayerC* self, const char* key, const char* param, IStringC* out) {
    StringCBridge bridge(out);
    return playerOf(self)->getOption(key, param, bridge);
}
int getMetaDataC(IMediaPlayerC* self, IStringC* out) {
    StringCBridge bridge(out);
    return playerOf(self)->getMetaData(bridge);
}
// The host's action object is not carried over the C form: the type's action
// is removed.
int setActionC(IMediaPlayerC* self, int type, IMediaPlayerActionC* /*action*/) {
    return playerOf(self)->setAction(type, nullptr);
}
int getVideoWidthC(IMediaPlayerC* self, int* width) { return playerOf(self)->getVideoWidth(width); }
int getVideoHeightC(IMediaPlayerC* self, int* height) { return playerOf(self)->getVideoHeight(height); }
// As in setDataSourceC, the bridge does not outlast the call, so the new source has to be read
// before it returns.
int smoothSwitchVideoC(IMediaPlayerC* self, IDataSourceC* source) {
    DataSourceCBridge bridge(source);
    return playerOf(self)->smoothSwitchVideo(bridge);
}

}  // namespace

const IStringCVTable StringCImpl::gVTable = {vtableHeader<IStringCVTable>(), &getStringC, &setStringC};

const IStringMapCVTable StringMapCImpl::gVTable = {vtableHeader<IStringMapCVTable>(), &setKeyValueC, &getValueC,
                                                   &enumerateC};

const IVideoBufferCVTable VideoBufferCImpl::gVTable = {vtableHeader<IVideoBufferCVTable>(),
                                                       &getVideoFormatC,
                                                       &getVideoDataC,
                                                       &getLineSizeC,
                                                       &getVideoDataSizeC,
                                                       &releaseVideoBufferC};

// The order must match the table struct. getXC, getYC, getWidthC and getHeightC have the same
// signature, so swapping two of them would compile and return wrong values.
const ISubtitleBitmapCVTable SubtitleBitmapCImpl::gVTable = {vtableHeader<ISubtitleBitmapCVTable>(),
                                                             &getXC,
                                                             &getYC,
                                                             &getWidthC,
                                                             &getHeightC,
                                                             &getBitmapDataC,
                                                             &getBitmapDataSizeC};

const ISubtitleBufferCVTable SubtitleBufferCImpl::gVTable = {vtableHeader<ISubtitleBufferCVTable>(),
                                                             &getSubtitleTypeC,
                                                             &getStartTimeMsC,
                                                             &getEndTimeMsC,
                                                             &getTextC,
                                                             &getBitmapCountC,
                                                             &getBitmapsC};

// A compiled host calls these by position, so moving or inserting an entry breaks it. Many
// neighbours, such as prepareC to stopC, share a signature, and the compiler would not report a
// swap. The header's count covers the 24 functions below it.
const IMediaPlayerCVTable MediaPlayerCImpl::gVTable = {
    vtableHeader<IMediaPlayerCVTable>(),
    &setDataSourceC,
    &setStreamSourceC,
    &prepareC,
    &prepareAsyncC,
    &startC,
    &pauseC,
    &stopC,
    &isPlayingC,
    &seekToC,
    &resetC,
    &releaseC,
    &getCurrentPositionC,
    &getDurationC,
    &setLoopingC,
    &isLoopingC,
    &setVolumeC,
    &getPlayableDurationC,
    &setOptionC,
    &getOptionC,
    &getMetaDataC,
    &setActionC,
    &getVideoWidthC,
    &getVideoHeightC,
    &smoothSwitchVideoC,
};

// Returns the host's own pointer without a copy, so how long the text lives is up to the host's
// string object.
const char* StringCBridge::getString() const { return _object->vtable->getString(_object); }

int StringCBridge::setString(const char* text) { return _object->vtable->setString(_object, text); }

// Here the wrapping is reversed: the library's string is dressed as a C object for the host to
// fill in. It lives on this stack frame, so the host must not keep the pointer after its getUri
// returns.
int DataSourceCBridge::getUri(velora::IString& out) const {
    StringCImpl string(&out);
    return _object->vtable->getUri(_object, string.cobject());
}

int DataSourceCBridge::getHeaders(velora::IStringMap& out) const {
    StringMapCImpl map(&out);
    return _object->vtable->getHeaders(_object, map.cobject());
}

int DataSourceCBridge::getOptions(velora::IStringMap& out) const {
    StringMapCImpl map(&out);
    return _object->vtable->getOptions(_object, map.cobject());
}

::_videoformat_t VideoRendererCBridge::getPreferredVideoFormat() const {
    return _object->vtable->getPreferredVideoFormat(_object);
}
int VideoRendererCBridge::init(const ::_videoformat_t* format) { return _object->vtable->init(_object, format); }
int VideoRendererCBridge::start() { return _object->vtable->start(_object); }
int VideoRendererCBridge::pause() { return _object->vtable->pause(_object); }
int VideoRendererCBridge::stop() { return _object->vtable->stop(_object); }

// Remembers only the latest buffer. preRender(A) makes an object and render(A) returns the same
// one; a call with B then makes another and replaces A in the slot. A's object is not freed by
// that: it stays with the host until the host releases it.
IVideoBufferC* VideoRendererCBridge::objectFor(velora::IVideoBuffer* buffer) {
    std::lock_guard lock(_slot->mutex);
    // A released C object clears the slot, so a later buffer at the same
    // address gets a C object of its own.
    if (_slot->object != nullptr && _slot->buffer == buffer) return _slot->object;
    // The object gets only a weak reference to the slot, so a buffer the host still holds does not
    // keep the slot alive after the renderer bridge is gone.
    auto* object = new VideoBufferCImpl(buffer, _slot);
    _slot->buffer = buffer;
    _slot->object = &object->base;
    return &object->base;
}

// objectFor has unlocked the slot by the time the host is called, so the host may release the
// buffer inside its callback; with the lock still held, releaseVideoBufferC would block on the
// same mutex.
int VideoRendererCBridge::preRender(velora::IVideoBuffer* buffer) {
    return _object->vtable->preRender(_object, objectFor(buffer));
}

int VideoRendererCBridge::render(velora::IVideoBuffer* buffer) {
    return _object->vtable->render(_object, objectFor(buffer));
}

int SubtitleRendererCBridge::init() { return _object->vtable->init(_object); }
int SubtitleRendererCBridge::start() { return _object->vtable->start(_object); }
int SubtitleRendererCBridge::pause() { return _object->vtable->pause(_object); }
int SubtitleRendererCBridge::stop() { return _object->vtable->stop(_object); }

// The C object and the bitmaps it hands out are destroyed when this returns, so a host that draws
// later has to copy what it needs.
int SubtitleRendererCBridge::render(const velora::ISubtitleBuffer* buffer) {
    SubtitleBufferCImpl object(buffer);
    return _object->vtable->render(_object, object.cobject());
}

void VeloraLogListenerImpl::onLog(const char* line) {
    if (_object != nullptr) _object->vtable->onLog(_object, line);
}

// The player pointer is still null after construction. setPlayer has to run before the host calls
// through the table, because the table functions use player() unchecked.
MediaPlayerCImpl::MediaPlayerCImpl(IMediaPlayerListenerC* listener) : CClassPointer(&gVTable), _listener(listener) {
    gLivePlayerBridges.fetch_add(1);
}

// Frees the renderer bridges through their unique pointers but not the host's renderer objects
// behind them, and does not touch the player, which releaseC has released by then.
MediaPlayerCImpl::~MediaPlayerCImpl() { gLivePlayerBridges.fetch_sub(1); }

int64_t MediaPlayerCImpl::liveCount() { return gLivePlayerBridges.load(); }

// The host is given this bridge's C object in place of the library's player, so it sees the
// pointer it got when it created the player. A null map is passed on as null, not as a wrapper
// around nothing.
void MediaPlayerCImpl::onNotify(const velora::IMediaPlayer* /*player*/, int what, int ext1, int64_t ext2, int64_t ext3,
                                const char* text, const velora::IStringMap* map) {
    if (_listener == nullptr) return;
    if (map == nullptr) {
        _listener->vtable->onNotify(_listener, cobject(), what, ext1, ext2, ext3, text, nullptr);
        return;
    }
    // The host may call setKeyValue on it; it writes into this call's copy.
    StringMapCImpl object(const_cast<velora::IStringMap*>(map));
    _listener->vtable->onNotify(_listener, cobject(), what, ext1, ext2, ext3, text, object.cobject());
}

// Answers null without asking the host, as getAudioRenderer does, so the host's table entries for
// these two are not called from here.
void* MediaPlayerCImpl::getAudioPostProcessor(const velora::IMediaPlayer* /*player*/) { return nullptr; }

void* MediaPlayerCImpl::getAudioRenderer(const velora::IMediaPlayer* /*player*/) { return nullptr; }

// Asks the host on first use and keeps the bridge, so later calls return the same renderer without
// asking again. A null answer is not remembered, and the next call asks once more. The returned
// pointer belongs to this object and dies with it.
velora::IVideoRenderer* MediaPlayerCImpl::getVideoRenderer(const velora::IMediaPlayer* /*player*/) {
    if (!_videoRenderer && _listener != nullptr) {
        IVideoRendererC* renderer = _listener->vtable->getVideoRenderer(_listener, cobject());
        if (renderer == nullptr) return nullptr;
        _videoRenderer = std::make_unique<VideoRendererCBridge>(renderer);
    }
    return _videoRenderer.get();
}

// Follows the same ask-once pattern with its own cached bridge, so a host may supply subtitles
// without video, or the reverse.
velora::ISubtitleRenderer* MediaPlayerCImpl::getSubtitleRenderer(const velora::IMediaPlayer* /*player*/) {
    if (!_subtitleRenderer && _listener != nullptr) {
        ISubtitleRendererC* renderer = _listener->vtable->getSubtitleRenderer(_listener, cobject());
        if (renderer == nullptr) return nullptr;
        _subtitleRenderer = std::make_unique<SubtitleRendererCBridge>(renderer);
    }
    return _subtitleRenderer.get();
}

// Nothing is cached here: the host is asked on each call and its pointer is passed through
// untouched.
void* MediaPlayerCImpl::getPlatformContext(const velora::IMediaPlayer* /*player*/) {
    return _listener != nullptr ? _listener->vtable->getPlatformContext(_listener, cobject()) : nullptr;
}

}  // namespace r2
