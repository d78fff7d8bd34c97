#pragma once

// The actions that carry player events and batched log lines to the
// application's listeners. Called on the looper that runs the action; the
// application keeps its listener alive while it is registered.

#include <memory>

#include "ostreo/r2/src/action/app_actions.h"
#include "ostreo/r2/src/action/velora_action.h"

namespace r2 {

// Carries the application's action into the registry. The application keeps
// its action alive while it stays registered.
class MediaPlayerActionWrapper : public IVeloraAction {
public:
    explicit MediaPlayerActionWrapper(velora::IMediaPlayerAction* action);
    ~MediaPlayerActionWrapper() override;
    int execute(void* in, void* out) override;

private:
    velora::IMediaPlayerAction* _action;
};

// Delivers batched library log lines to the application's listener, one
// onLog call per line. `in` is a std::map<std::string, std::string>*.
class VeloraLogAction : public IVeloraAction {
public:
    explicit VeloraLogAction(std::shared_ptr<velora::IVeloraLogListener> listener);
    ~VeloraLogAction() override;
    int execute(void* in, void* out) override;

private:
    std::shared_ptr<velora::IVeloraLogListener> _listener;
};

}  // namespace r2
