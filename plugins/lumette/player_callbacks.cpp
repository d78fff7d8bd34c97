/*
 * Turns the player library's callbacks into the wrapper's events and frames. Notifications are
 * sorted by number and sent on as named event maps, with sizes and duration read from the player
 * at that moment. Frames take two steps: preRender takes charge of a buffer and decides whether it
 * can be shown, then render passes its pixels to the wrapper. Subtitle calls become events as
 * well, and the data source copies its fixed texts into the containers the library supplies.
 */
#include "plugins/lumette/player_callbacks.h"

#include <cstdlib>
#include <utility>

#include "plugins/lumette/player_wrapper.h"
#include "plugins/lumette/velora_bridge.h"

namespace lumette {

using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

// Entries are fetched by index from 0 until enumerate refuses one, so an empty map ends at the
// first call. A key met twice keeps its later value, and the result is ordered by key text, not by
// index.
TextMap covertVeloraMapToNSDict(velora::IStringMap* map) {
    TextMap out;
    if (map == nullptr) return out;
    for (int i = 0;; ++i) {
        StringImpl key;
        StringImpl value;
        if (!map->enumerate(i, &key, &value)) break;
        out[key.text()] = value.text();
    }
    return out;
}

namespace {

ValueMap textMapValue(const TextMap& map) {
    ValueMap out;
    for (const auto& [key, value] : map) out.emplace(key, Value(value));
    return out;
}

// A decimal integer after leading spaces; 0 when the text has none.
int64_t leadingInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The getter's status is not looked at: the value starts at 0, so a missing player or a getter
// that writes nothing yields 0.
int32_t readInt(velora::IMediaPlayer* player, int (velora::IMediaPlayer::*getter)(int*)) {
    int value = 0;
    if (player != nullptr) (player->*getter)(&value);
    return value;
}

}  // namespace

// The number in what selects the event, except 200, which leaves the first switch so that ext1
// selects it in the second. Numbers without a case are dropped. The map may be null, since it is
// read only through covertVeloraMapToNSDict.
void MediaPlayerListener::onNotify(velora::IMediaPlayer*, int what, int ext1, int64_t ext2, int64_t, const char*,
                                   velora::IStringMap* map) {
    if (!_wrapper) return;
    velora::IMediaPlayer* player = _wrapper->cpp_getPlayer();
    auto send = [this](const char* name, ValueMap fields = {}) { _wrapper->sendEvent(name, std::move(fields)); };
    // Reads the size afresh on each call, so "initialized" and "firstFrame" each carry what the
    // player reports at that time.
    auto size = [player] {
        return ValueMap{{"width", Value(readInt(player, &velora::IMediaPlayer::getVideoWidth))},
                        {"height", Value(readInt(player, &velora::IMediaPlayer::getVideoHeight))}};
    };
    switch (what) {
        case 1: {
            ValueMap fields = size();
            fields.emplace("duration", Value(readInt(player, &velora::IMediaPlayer::getDuration)));
            send("initialized", std::move(fields));
            return;
        }
        case 2:
            send("completed");
            return;
        case 3:
            send("bufferPercent", {{"percent", Value(int32_t{ext1})}});
            return;
        case 6:
            send("onStart");
            return;
        case 7:
            send("onPause");
            return;
        case 100:
            send("onError", {{"what", Value(int32_t{ext1})}, {"extra", Value(int64_t{ext2})}});
            return;
        case 200:
            break;
        default:
            return;
    }
    switch (ext1) {
        case 3:
            send("firstFrame", size());
            return;
        case 630:
            // An ext2 of 0 is sent as 1, while other values go out unchanged as 64-bit integers:
            // -5 arrives as -5.
            send("subtitlesAdded", {{"success", ext2 == 0 ? Value(int32_t{1}) : Value(int64_t{ext2})},
                                    {"values", Value(textMapValue(covertVeloraMapToNSDict(map)))}});
            return;
        case 701:
            send("bufferingStart");
            return;
        case 702:
            send("bufferingEnd");
            return;
        case 905: {
            ValueList ranges;
            // Each entry is one range, with its start as key and its end as value: {"0": "1500",
            // "3000": "4200"} becomes [[0, 1500], [3000, 4200]]. The ranges follow the text order
            // of their starts, so "10000" comes before "3000".
            for (const auto& [start, end] : covertVeloraMapToNSDict(map)) {
                ranges.push_back(ValueList{Value(leadingInteger(start)), Value(leadingInteger(end))});
            }
            send("bufferingUpdate", {{"values", Value(std::move(ranges))}});
            return;
        }
        case 906:
            // This goes out on the extended channel, where an event without a listener is dropped,
            // not kept for later.
            _wrapper->sendExtendEvent("onStat", {{"values", Value(textMapValue(covertVeloraMapToNSDict(map)))}});
            return;
        case 907:
            send("onAudioNoDriver");
            return;
        default:
            return;
    }
}

// The answer is also null while the wrapper has no renderer, which is the case before a successful
// prepare() and after clear().
velora::IVideoRenderer* MediaPlayerListener::getVideoRenderer(velora::IMediaPlayer*) {
    return _wrapper ? _wrapper->cpp_getVideoRenderer() : nullptr;
}

velora::ISubtitleRenderer* MediaPlayerListener::getSubtitleRenderer(velora::IMediaPlayer*) {
    return _wrapper ? _wrapper->cpp_getSubtitleRenderer() : nullptr;
}

// ---- video renderer ----

MediaPlayerVideoRenderer::~MediaPlayerVideoRenderer() {
    if (_held != nullptr) std::exchange(_held, nullptr)->release();
}

namespace {

// The BGRA pixel buffer of a native frame, or null for any other frame.
IVeloraPixelBufferC* nativeBgraPixels(velora::IVideoBuffer* buffer) {
    if (buffer->getVideoFormat().format != VELORA_VIDEO_FORMAT_NATIVE_BUFFER) return nullptr;
    uint8_t* const* planes = buffer->getData();
    if (planes == nullptr || planes[0] == nullptr) return nullptr;
    auto* pixels = reinterpret_cast<IVeloraPixelBufferC*>(planes[0]);
    // The count is tested first because the || stops there: with fewer than 7 entries
    // getPixelFormat is not called at all.
    if (pixels->vtable->header.count < 7 || pixels->vtable->getPixelFormat(pixels) != VELORA_PIXEL_FORMAT_BGRA) {
        return nullptr;
    }
    return pixels;
}

}  // namespace

int MediaPlayerVideoRenderer::preRender(velora::IVideoBuffer* buffer) {
    // A null buffer is refused without touching the held frame, which stays held until a real one
    // follows.
    if (buffer == nullptr) return -1;
    IVeloraPixelBufferC* pixels = nativeBgraPixels(buffer);
    // The same buffer offered again is neither released nor stored anew, or it would be given back
    // while still in use here. For the sequence A, A, B, frame A is released once, when B comes,
    // and B by the next frame or the destructor.
    if (buffer == _held) return pixels != nullptr ? 0 : -1;
    // Every frame the library hands over is given back exactly once, the
    // refused ones too: it is held until the next one comes. render() follows
    // with the same buffer, so it is never released here.
    if (_held != nullptr) _held->release();
    _held = buffer;
    _heldPixels = pixels;
    return pixels != nullptr ? 0 : -1;
}

// The library fills the pixel buffer between preRender and render (it reads
// the picture back into it on present), so the frame is handed over here:
// handed over in preRender it would be shown a frame late, and the last
// frame never.
int MediaPlayerVideoRenderer::render(velora::IVideoBuffer* buffer) {
    // Only the buffer that the last preRender stored and accepted is passed on. A refused frame
    // has null _heldPixels, so nothing is shown for it, yet the answer is still 0.
    if (buffer != nullptr && buffer == _held && _heldPixels != nullptr) {
        _wrapper->cpp_onGenerateVeloraVideoBuffer(_heldPixels);
    }
    return 0;
}

// ---- subtitle renderer ----

int MediaPlayerSubtitlesRenderer::init() {
    // The four state calls only report themselves as events and answer 0. They keep no state here,
    // so repeated calls give repeated events.
    _wrapper->sendEvent("subtitlesInit", {});
    return 0;
}
int MediaPlayerSubtitlesRenderer::start() {
    _wrapper->sendEvent("subtitlesStart", {});
    return 0;
}
int MediaPlayerSubtitlesRenderer::pause() {
    _wrapper->sendEvent("subtitlesPause", {});
    return 0;
}
int MediaPlayerSubtitlesRenderer::stop() {
    _wrapper->sendEvent("subtitlesStop", {});
    return 0;
}

int MediaPlayerSubtitlesRenderer::render(velora::ISubtitleBuffer* buffer) {
    // A null buffer produces no event, so the last cue sent stays the latest one the UI knows.
    if (buffer == nullptr) return 0;
    const char* text = buffer->getText();
    // The times travel as decimal text, not as numbers: a cue starting at 1500 ms carries "1500".
    // A cue without text is still sent, with an empty string, because building a std::string from
    // null is undefined.
    _wrapper->sendEvent("subtitlesRender", {{"startTime", Value(std::to_string(buffer->getStartTimeMs()))},
                                            {"endTime", Value(std::to_string(buffer->getEndTimeMs()))},
                                            {"text", Value(std::string(text != nullptr ? text : ""))}});
    return 0;
}

// ---- data source ----

int MediaPlayerDataSource::getUri(velora::IString* out) {
    // A missing output is ignored and still answered with 0, here and in the two methods below.
    if (out != nullptr) out->setString(_uri.c_str());
    return 0;
}

int MediaPlayerDataSource::getHeaders(velora::IStringMap* out) {
    if (out != nullptr) {
        // Entries are added to whatever the library's map already holds; nothing is removed from
        // it first.
        for (const auto& [key, value] : _headers) out->setKeyValue(key.c_str(), value.c_str());
    }
    return 0;
}

int MediaPlayerDataSource::getOptions(velora::IStringMap* out) {
    if (out != nullptr) {
        for (const auto& [key, value] : _options) out->setKeyValue(key.c_str(), value.c_str());
    }
    return 0;
}

}  // namespace lumette
