#pragma once

// What the app's entry gets from the runner that hosts it: the plug-ins'
// registry (the app speaks to them only through channels), the video
// surface and the way out. The runner fills it; the app only calls it, so
// the app needs nothing of the runner. Main thread only.
//
//   void appEntry(embedding::AppContext& c) { c.showTexture(id); c.quit(0); }

#include <cstdint>
#include <functional>

#include "plugins/embedding/registrar.h"

namespace embedding {

struct AppContext {
    PluginRegistry& plugins;
    // Shows the texture of that id in the window's video surface (0: none).
    std::function<void(int64_t textureId)> showTexture;
    // Closes the window, which ends the run with `code`.
    std::function<void(int code)> quit;
    // Runs `then` on the main thread once the window has drawn and shown a
    // frame begun after this call.
    std::function<void(std::function<void()> then)> afterNextFrame;
};

}  // namespace embedding
