#include "plugins/lumette/lumette_plugin.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"

namespace lumette {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueMap;

void _Lumette::registerWithRegistrar(embedding::PluginRegistrar& registrar) {
    auto instance = std::make_shared<_Lumette>(registrar);
    embedding::MethodChannel channel(registrar.messenger(), std::string(embedding::kVideoPlayerChannel));
    std::weak_ptr<_Lumette> weak = instance;
    channel.setMethodCallHandler([weak](const embedding::MethodCall& call, embedding::MethodResult result) {
        if (auto self = weak.lock()) {
            self->handleMethodCall(call, std::move(result));
        } else {
            result.notImplemented();
        }
    });
    registrar.keep(instance);
}

void _Lumette::handleMethodCall(const embedding::MethodCall& call, embedding::MethodResult result) {
    auto keepAlive = shared_from_this();
    asyncHandleMethodCall(call, result);
}

void _Lumette::callbackOnMain(embedding::MethodResult& result, MethodReply reply) {
    const auto& main = registrary->mainThreadPtr();
    if (main->isCurrent()) {
        result.answer(std::move(reply));
        return;
    }
    main->post([result, reply = std::move(reply)]() mutable { result.answer(std::move(reply)); });
}

namespace {

// An integer id from a number (a double truncated toward zero, NaN and
// out-of-range values giving 0) or from a text's leading decimal integer.
int64_t integerOf(const Value& value) {
    if (const int32_t* i = value.asInt32()) return *i;
    if (const int64_t* l = value.asInt64()) return *l;
    if (const double* d = value.asDouble()) {
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
        return static_cast<int64_t>(std::trunc(*d));
    }
    if (const std::string* s = value.asString()) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

int32_t int32Of(const Value* value) {
    if (value == nullptr || !value->isNumber()) return 0;
    const int64_t wide = integerOf(*value);
    if (wide > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (wide < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(wide);
}

bool flagOf(const Value* value) {
    if (value == nullptr) return false;
    if (const bool* b = value->asBool()) return *b;
    return value->isNumber() && integerOf(*value) != 0;
}

float floatOf(const Value* value) {
    if (value == nullptr) return 0.0f;
    if (const double* d = value->asDouble()) return static_cast<float>(*d);
    if (value->isNumber()) return static_cast<float>(integerOf(*value));
    return 0.0f;
}

// The shortest decimal text that reads back as the same double, with at
// least one fraction digit ("1.0", "1.25").
std::string speedText(double speed) {
    char text[40];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, speed);
        if (std::strtod(text, nullptr) == speed) break;
    }
    std::string out = text;
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

const Value* argument(const Value& arguments, const char* key) { return arguments.find(key); }

}  // namespace

int64_t _Lumette::parseTextureId(const Value& arguments) {
    const Value* id = arguments.find("textureId");
    if (id == nullptr) return 0;
    if (!id->isNumber() && id->asString() == nullptr) return 0;
    return integerOf(*id);
}

void _Lumette::asyncHandleMethodCall(const embedding::MethodCall& call, embedding::MethodResult& result) {
    const std::string& method = call.method;
    const Value& args = call.arguments;
    auto answer = [&](Value value) { callbackOnMain(result, MethodReply::success(std::move(value))); };
    auto empty = [&] { answer(Value(ValueMap{})); };

    if (method == "init") {
        if (!manager) {
            manager = VideoPlayerManager::initWithTextureRegistrar(registrary->textures(), registrary->mainThreadPtr());
        }
        answer(Value(true));
        return;
    }
    if (!manager) {
        callbackOnMain(result,
                       MethodReply::failure("not initialized", "Should call 'init' first before any other methods."));
        return;
    }
    const int64_t id = parseTextureId(args);
    if (method == "create") {
        const int64_t textureId = manager->prepareVideoPlayer(args, registrary->messengerPtr());
        if (textureId == -1) {
            callbackOnMain(result, MethodReply::failure("fatal", "video player create failed."));
            return;
        }
        answer(Value(ValueMap{{"textureId", Value(int64_t{textureId})}}));
    } else if (method == "setGlobalOption") {
        manager->setGlobalOption(stdString(argument(args, "key")), stdString(argument(args, "value")));
        empty();
    } else if (method == "getGlobalOption") {
        answer(Value(manager->getGlobalOptions(stdString(argument(args, "key")), stdString(argument(args, "param")))));
    } else if (method == "dispose") {
        manager->destoryVideoPlayer(id);
        empty();
    } else if (method == "play") {
        manager->play(id);
        empty();
    } else if (method == "pause") {
        manager->pause(id);
        empty();
    } else if (method == "seekTo") {
        manager->seekTo(id, int32Of(argument(args, "location")));
        empty();
    } else if (method == "setLooping") {
        manager->setLooping(id, flagOf(argument(args, "looping")));
        empty();
    } else if (method == "setMute") {
        manager->setVolumn(id, flagOf(argument(args, "mute")) ? 0.0f : 1.0f);
        empty();
    } else if (method == "setVolume") {
        manager->setVolumn(id, floatOf(argument(args, "volume")));
        empty();
    } else if (method == "setSpeedRate") {
        const Value* speed = argument(args, "speed");
        std::string text;
        if (speed != nullptr && speed->asString() != nullptr) {
            text = *speed->asString();
        } else if (speed != nullptr && speed->asDouble() != nullptr) {
            text = speedText(*speed->asDouble());
        } else if (speed != nullptr && speed->isNumber()) {
            text = std::to_string(integerOf(*speed));
        }
        manager->setOption(id, "rw.instance.set_playback_speed", text);
        empty();
    } else if (method == "setOption") {
        manager->setOption(id, stdString(argument(args, "key")), stdString(argument(args, "value")));
        empty();
    } else if (method == "getOption") {
        auto text = manager->getOption(id, stdString(argument(args, "key")), stdString(argument(args, "param")));
        answer(text ? Value(*text) : Value());
    } else if (method == "position") {
        answer(Value(int32_t{manager->getCurrentPosition(id)}));
    } else if (method == "getMetaData") {
        auto text = manager->getMetaData(id);
        answer(text ? Value(*text) : Value());
    } else if (method == "releaseExtendChannel") {
        manager->releaseEventChannel(id);
        empty();
    } else if (method == "smoothSwitchVideo") {
        manager->smoothSwitchVideo(id, args);
        empty();
    } else {
        callbackOnMain(result, MethodReply{});
    }
}

}  // namespace lumette
