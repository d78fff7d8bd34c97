#pragma once

// The native end of the player channel "taqoVideoPlayer": registers with a
// plug-in registrar, dispatches every call to the player manager and answers
// it exactly once (a value, an error answer or not-implemented) before the
// dispatch returns. Calls come on the main thread; until "init" only "init"
// is served.
//
//   Lumette::registerWithRegistrar(registry.registrarFor("Lumette"));

#include <cstdint>
#include <memory>

#include "plugins/embedding/messenger.h"
#include "plugins/embedding/registrar.h"
#include "plugins/lumette/player_manager.h"

namespace lumette {

class _Lumette : public std::enable_shared_from_this<_Lumette> {
public:
    static void registerWithRegistrar(embedding::PluginRegistrar& registrar);

    explicit _Lumette(embedding::PluginRegistrar& registrar) : registrary(&registrar) {}  // keep this spelling
    virtual ~_Lumette() = default;

    void handleMethodCall(const embedding::MethodCall& call, embedding::MethodResult result);
    void asyncHandleMethodCall(const embedding::MethodCall& call, embedding::MethodResult& result);
    static int64_t parseTextureId(const embedding::Value& arguments);
    void callbackOnMain(embedding::MethodResult& result, embedding::MethodReply reply);

private:
    std::shared_ptr<VideoPlayerManager> manager;
    embedding::PluginRegistrar* registrary;
};

class Lumette : public _Lumette {
public:
    using _Lumette::_Lumette;
};

}  // namespace lumette
