/*
 * Translates between the app's typed player calls and the messages of the platform channels. A
 * call packs its arguments into a map and goes through call(), or command() when only success
 * matters, and the reply completes a future whose value is then checked and converted. Events run
 * the other way: listen() subscribes to a channel named after the texture id, decodes each data
 * event and passes it to the event or the error callback. create() must come first for a player,
 * since its answer is the id that the later calls and channels use. Replies and events of an
 * unexpected shape become failures with the code "decode".
 */
#include "app/lib/core/video_player_platform.h"

#include <array>
#include <utility>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"

namespace app {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

namespace {

// The position of a name is the numeric value of its VideoEventType, because decodeVideoEvent()
// casts the index: "onPause" at index 9 becomes the enumerator with value 9. A new event needs the
// same place in both lists.
constexpr std::array<const char*, 21> kEventNames = {
    "initialized",     "completed",       "bufferingUpdate", "bufferingStart", "bufferingEnd",   "unknown",
    "firstFrame",      "bufferPercent",   "onStart",         "onPause",        "onError",        "onStat",
    "onDestroy",       "subtitlesAdded",  "subtitlesInit",   "subtitlesStart", "subtitlesPause", "subtitlesStop",
    "subtitlesRender", "onAudioNoDriver", "onVeloraLog"};

// Integers may arrive in 32 or 64 bits and both widen to 64. A double is refused even when it is
// whole, so 5.0 gives no value.
std::optional<int64_t> integerOf(const Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const int32_t* i = value->asInt32()) return *i;
    if (const int64_t* l = value->asInt64()) return *l;
    return std::nullopt;
}

// A missing or non-numeric value reads as 0.0 rather than failing, which suits optional fields
// such as the picture size.
double doubleOf(const Value* value) {
    if (value == nullptr) return 0.0;
    if (const double* d = value->asDouble()) return *d;
    if (auto i = integerOf(value)) return static_cast<double>(*i);
    return 0.0;
}

// An absent key turns into a null pointer and so into 0.0; a map without either key gives a size
// of 0 by 0.
VideoSize sizeOf(const ValueMap& map) {
    auto at = [&](const char* key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    };
    return {doubleOf(at("width")), doubleOf(at("height"))};
}

// Gives every answer or event that cannot be read the same code, which callers can tell from the
// platform's own error codes.
Failure decodeFailure(std::string message) { return {"decode", std::move(message)}; }

// Expects a reply that is not a success. A missing implementation gets the fixed code that
// Failure::notImplemented() tests; other errors keep the platform's code and message.
Failure failureOf(const MethodReply& reply) {
    if (reply.kind == MethodReply::Kind::kNotImplemented) {
        return {Failure::kNotImplemented, "no implementation found"};
    }
    return {reply.code, reply.message};
}

}  // namespace

const char* videoFormatName(VideoFormat format) {
    switch (format) {
        case VideoFormat::dash:
            return "dash";
        case VideoFormat::hls:
            return "hls";
        case VideoFormat::ss:
            return "ss";
        case VideoFormat::other:
            return "other";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new format is left out.
    return "other";
}

std::string DurationRange::toString() const {
    return "DurationRange(start: " + std::to_string(wholeMs(start)) + "ms, end: " + std::to_string(wholeMs(end)) +
           "ms)";
}

// The two channels have separate vocabularies, chosen by extendChannel: "onDestroy" is recognised
// only on the extend channel, while "initialized" means something only on the video channel. Only
// a payload that is not a map, or a required field that is missing or malformed, is a failure; an
// unfamiliar name is not.
Outcome<VideoEvent> decodeVideoEvent(const Value& value, bool extendChannel) {
    const ValueMap* map = value.asMap();
    if (map == nullptr) return std::unexpected(decodeFailure("event is not a map: " + value.debugString()));
    const Value* nameValue = value.find("event");
    // A missing name or one that is not a string becomes empty, which matches no known event.
    const std::string name = nameValue != nullptr && nameValue->asString() != nullptr ? *nameValue->asString() : "";
    VideoEvent event;
    if (extendChannel) {
        if (name == "onStat") {
            event.eventType = VideoEventType::onStat;
            event.map = *map;
        } else if (name == "onDestroy") {
            event.eventType = VideoEventType::onDestroy;
        }
        // Any other name on this channel yields an event that keeps its default type and carries
        // no map.
        return event;
    }
    // The array's size marks "not found", as no real index can reach it.
    size_t index = kEventNames.size();
    for (size_t i = 0; i < kEventNames.size(); ++i) {
        if (name == kEventNames[i]) index = i;
    }
    const auto type = index == kEventNames.size() ? VideoEventType::unknown : static_cast<VideoEventType>(index);
    // "onDestroy" belongs to the extend channel only.
    event.eventType = type == VideoEventType::onDestroy ? VideoEventType::unknown : type;
    switch (event.eventType) {
        case VideoEventType::initialized: {
            auto duration = integerOf(value.find("duration"));
            // The duration is required, while the size below falls back to zero.
            if (!duration) return std::unexpected(decodeFailure("initialized without an integer duration"));
            event.duration = millis(*duration);
            event.size = sizeOf(*map);
            event.map = *map;
            break;
        }
        case VideoEventType::bufferingUpdate: {
            const Value* values = value.find("values");
            const ValueList* list = values != nullptr ? values->asList() : nullptr;
            if (list == nullptr) return std::unexpected(decodeFailure("bufferingUpdate without a values list"));
            // Ranges are collected aside and stored only once all have passed, so one bad entry
            // fails the whole event. The list [[0, 5000], [8000, 9000]] gives two ranges, in
            // milliseconds.
            std::vector<DurationRange> ranges;
            for (const Value& item : *list) {
                const ValueList* pair = item.asList();
                std::optional<int64_t> start, end;
                // A pair of any other length leaves both ends empty and so fails the test below,
                // as does an end that is not an integer.
                if (pair != nullptr && pair->size() == 2) {
                    start = integerOf(&(*pair)[0]);
                    end = integerOf(&(*pair)[1]);
                }
                if (!start || !end) return std::unexpected(decodeFailure("bad buffered range " + item.debugString()));
                ranges.push_back({millis(*start), millis(*end)});
            }
            event.buffered = std::move(ranges);
            break;
        }
        case VideoEventType::firstFrame:
            event.size = sizeOf(*map);
            event.map = *map;
            break;
        // These types hand over the raw map, so their listeners read the fields themselves.
        case VideoEventType::bufferPercent:
        case VideoEventType::onError:
        case VideoEventType::onStat:
        case VideoEventType::subtitlesAdded:
        case VideoEventType::subtitlesRender:
        case VideoEventType::onVeloraLog:
            event.map = *map;
            break;
        // The remaining types say everything by their type alone.
        default:
            break;
    }
    return event;
}

ValueMap MethodChannelVideoPlayer::createArguments(const DataSource& source) {
    ValueMap args;
    // An absent text is sent as an explicit null, so the key is still present in the message.
    auto text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
    switch (source.sourceType) {
        case DataSourceType::asset:
            args["asset"] = text(source.asset);
            args["package"] = text(source.package);
            break;
        case DataSourceType::network:
        case DataSourceType::ums:
            args["uri"] = text(source.uri);
            // Unlike the texts, the hint is left out altogether when absent.
            if (source.formatHint) args["formatHint"] = Value(videoFormatName(*source.formatHint));
            break;
        case DataSourceType::file:
            args["uri"] = text(source.uri);
            break;
    }
    if (!args.contains("headers")) {
        if (source.httpHeaders) {
            ValueMap headers;
            for (const auto& [k, v] : *source.httpHeaders) headers[k] = Value(v);
            args["headers"] = Value(std::move(headers));
        } else {
            // Null tells the platform side that no headers were given; an empty header map would
            // arrive as an empty map.
            args["headers"] = Value();
        }
    }
    args["mute"] = Value(false);
    args["isSystemPlayer"] = source.isSystemPlayer ? Value(*source.isSystemPlayer) : Value();
    args["multiPlayer"] = Value(source.multiPlayer);
    args["option"] = Value(source.options);
    return args;
}

// The lambda holds a copy of the completer, and copies share one state, so completing it there
// completes the future returned here. Each reply ends in exactly one of the two branches.
Future<Value> MethodChannelVideoPlayer::call(const std::string& method, Value arguments) {
    Completer<Value> done(_messenger.mainThreadPtr());
    _messenger.invoke(std::string(embedding::kVideoPlayerChannel), {method, std::move(arguments)},
                      [done](const MethodReply& reply) mutable {
                          if (reply.kind == MethodReply::Kind::kSuccess) {
                              done.complete(reply.value);
                          } else {
                              done.fail(failureOf(reply));
                          }
                      });
    return done.future();
}

// Drops whatever value a successful reply carries and lets a failure through unchanged.
Future<Unit> MethodChannelVideoPlayer::command(const std::string& method, ValueMap arguments) {
    return call(method, Value(std::move(arguments))).map<Unit>([](const Value&) -> Outcome<Unit> { return Unit{}; });
}

namespace {

ValueMap idMap(int64_t textureId) { return {{"textureId", Value(int64_t{textureId})}}; }

// An answer that is not a string, null included, counts as "no text" and not as a failure.
std::optional<std::string> optionalText(const Value& value) {
    if (const std::string* s = value.asString()) return *s;
    return std::nullopt;
}

// Used for the brightness and volume readings. An integer answer is widened, so 50 reads as 50.0,
// while anything not numeric fails.
Outcome<double> numberAnswer(const Value& value) {
    if (value.isNumber()) return doubleOf(&value);
    return std::unexpected(decodeFailure("answer is not a number: " + value.debugString()));
}

// Remembers the channel name so the stream can be ended later. Dropping the object sends nothing:
// the holder must call cancel(). The messenger is held by reference and must outlive the
// subscription.
class ChannelSubscription final : public EventSubscription {
public:
    ChannelSubscription(embedding::Messenger& messenger, std::string channel)
        : _messenger(messenger), _channel(std::move(channel)) {}
    Future<Unit> cancel() override {
        Completer<Unit> done(_messenger.mainThreadPtr());
        // A repeated cancel sends no second message and completes on its own, possibly before the
        // first one has had its reply.
        if (_cancelled) {
            done.complete(Unit{});
            return done.future();
        }
        // Set before the message goes out, so a further call takes the branch above even while the
        // reply is pending.
        _cancelled = true;
        // The reply's kind is ignored: a cancel the platform rejects still completes as a success.
        embedding::cancelEvents(_messenger, _channel, [done](const MethodReply&) mutable { done.complete(Unit{}); });
        return done.future();
    }

private:
    embedding::Messenger& _messenger;
    std::string _channel;
    bool _cancelled = false;
};

}  // namespace

Future<Unit> MethodChannelVideoPlayer::init() { return command("init", {}); }

Future<int64_t> MethodChannelVideoPlayer::create(const DataSource& source) {
    return call("create", Value(createArguments(source))).map<int64_t>([](const Value& answer) -> Outcome<int64_t> {
        auto id = integerOf(answer.find("textureId"));
        // The answer must be a map with an integer "textureId"; without the id no later call could
        // name the player, so this fails instead of inventing one.
        if (!answer.asMap() || !id) {
            return std::unexpected(decodeFailure("create answered without a texture id: " + answer.debugString()));
        }
        return *id;
    });
}

Future<Unit> MethodChannelVideoPlayer::dispose(int64_t id) { return command("dispose", idMap(id)); }
Future<Unit> MethodChannelVideoPlayer::play(int64_t id) { return command("play", idMap(id)); }
Future<Unit> MethodChannelVideoPlayer::pause(int64_t id) { return command("pause", idMap(id)); }

// Shows the pattern of the setters below: start from the id map, add the one setting, send it as a
// command.
Future<Unit> MethodChannelVideoPlayer::setLooping(int64_t id, bool looping) {
    ValueMap args = idMap(id);
    args["looping"] = Value(looping);
    return command("setLooping", std::move(args));
}

Future<Unit> MethodChannelVideoPlayer::setMute(int64_t id, bool mute) {
    ValueMap args = idMap(id);
    args["mute"] = Value(mute);
    return command("setMute", std::move(args));
}

Future<Unit> MethodChannelVideoPlayer::setVolume(int64_t id, double volume) {
    ValueMap args = idMap(id);
    args["volume"] = Value(volume);
    return command("setVolume", std::move(args));
}

Future<Unit> MethodChannelVideoPlayer::setSpeedRate(std::optional<double> speed, int64_t id) {
    ValueMap args = idMap(id);
    // No speed given means normal speed, 1.0.
    args["speed"] = Value(speed.value_or(1.0));
    return command("setSpeedRate", std::move(args));
}

Future<Unit> MethodChannelVideoPlayer::seekTo(int64_t id, Duration position) {
    ValueMap args = idMap(id);
    // The channel takes whole milliseconds, while Duration is finer.
    args["location"] = Value(int64_t{wholeMs(position)});
    return command("seekTo", std::move(args));
}

Future<Duration> MethodChannelVideoPlayer::getPosition(std::optional<int64_t> id) {
    // Before a player exists the position is zero and no message is sent. The future is already
    // completed, yet its continuations still run in a later loop turn, as they do for a real call.
    if (!id) return Future<Duration>::ready(_messenger.mainThreadPtr(), Duration{0});
    return call("position", Value(idMap(*id))).map<Duration>([](const Value& answer) -> Outcome<Duration> {
        auto ms = integerOf(&answer);
        if (!ms) return std::unexpected(decodeFailure("position is not an integer: " + answer.debugString()));
        // The answer is in milliseconds and Duration counts microseconds: 1500 becomes 1500000.
        return Duration(*ms * 1000);
    });
}

// Succeeds with an empty optional when the platform answers null or anything but a string; only a
// failed call is a failure.
Future<std::optional<std::string>> MethodChannelVideoPlayer::getMetaData(int64_t id) {
    return call("getMetaData", Value(idMap(id))).map<std::optional<std::string>>([](const Value& answer) {
        return Outcome<std::optional<std::string>>(optionalText(answer));
    });
}

Future<Unit> MethodChannelVideoPlayer::setOption(const std::string& key, const std::string& value, int64_t id) {
    ValueMap args = idMap(id);
    args["key"] = Value(key);
    args["value"] = Value(value);
    return command("setOption", std::move(args));
}

Future<std::optional<std::string>> MethodChannelVideoPlayer::getOption(const std::string& key, const std::string& param,
                                                                       int64_t id) {
    ValueMap args = idMap(id);
    args["key"] = Value(key);
    args["param"] = Value(param);
    return call("getOption", Value(std::move(args))).map<std::optional<std::string>>([](const Value& answer) {
        return Outcome<std::optional<std::string>>(optionalText(answer));
    });
}

// Carries no texture id, like the other brightness, system volume and system bar calls, because it
// concerns no single player.
Future<Unit> MethodChannelVideoPlayer::setBrightness(double percent) {
    return command("setBrightness", {{"percent", Value(percent)}});
}

Future<double> MethodChannelVideoPlayer::getWinCurrentBrightness() {
    return call("getWinCurrentBrightness", {}).map<double>(numberAnswer);
}

Future<double> MethodChannelVideoPlayer::getCurrentVolumePercent() {
    return call("getCurrentVolumePercent", {}).map<double>(numberAnswer);
}

Future<Unit> MethodChannelVideoPlayer::setSystemVolume(double percent) {
    return command("setSystemVolume", {{"percent", Value(percent)}});
}

// Sends nothing and ignores the id. The completed future holds an empty optional here, but false
// in the landscape call below, so a caller has to test for a value before reading it.
Future<std::optional<bool>> MethodChannelVideoPlayer::setOrientationPortrait(int64_t) {
    return Future<std::optional<bool>>::ready(_messenger.mainThreadPtr(), std::optional<bool>{});
}

Future<std::optional<bool>> MethodChannelVideoPlayer::setOrientationLandscape(int64_t) {
    return Future<std::optional<bool>>::ready(_messenger.mainThreadPtr(), std::optional<bool>{false});
}

Future<Unit> MethodChannelVideoPlayer::setSystemBar(bool show) {
    return command("setSystemBar", {{"show", Value(show)}});
}

Future<Unit> MethodChannelVideoPlayer::releaseExtendChannel(int64_t id) {
    return command("releaseExtendChannel", idMap(id));
}

// The extend flag must fit the channel, because it selects the vocabulary used for decoding; the
// two public methods below pair them. Either callback may be empty, and what it would have
// received is then dropped.
std::shared_ptr<EventSubscription> MethodChannelVideoPlayer::listen(std::string channel, bool extend,
                                                                    VideoEventCallback onEvent,
                                                                    VideoErrorCallback onError) {
    // Keeps its own copy of the name, which cancel() needs to address the same stream.
    auto subscription = std::make_shared<ChannelSubscription>(_messenger, channel);
    embedding::listenToEvents(
        _messenger, channel,
        [extend, onEvent = std::move(onEvent), onError = std::move(onError)](const embedding::Event& event) {
            if (event.kind == embedding::Event::Kind::kError) {
                // Platform errors and decoding failures share this callback; the failure's code
                // tells them apart.
                if (onError) onError({event.code, event.message});
                return;
            }
            // An event that is neither data nor an error reaches no callback.
            if (event.kind != embedding::Event::Kind::kData) return;
            auto decoded = decodeVideoEvent(event.value, extend);
            if (!decoded) {
                if (onError) onError(decoded.error());
                // Only this event is lost: the subscription stays in place and later events are
                // still decoded.
                return;
            }
            if (onEvent) onEvent(*decoded);
        });
    return subscription;
}

std::shared_ptr<EventSubscription> MethodChannelVideoPlayer::videoEventsFor(int64_t id, VideoEventCallback onEvent,
                                                                            VideoErrorCallback onError) {
    return listen(embedding::videoEventsChannel(id), false, std::move(onEvent), std::move(onError));
}

std::shared_ptr<EventSubscription> MethodChannelVideoPlayer::extendEventsFor(int64_t id, VideoEventCallback onEvent,
                                                                             VideoErrorCallback onError) {
    return listen(embedding::extendEventsChannel(id), true, std::move(onEvent), std::move(onError));
}

}  // namespace app
