#pragma once

// The player app's runner, as a library: starts the Qt application, opens
// the one window (a Qt Quick window that swallows the key presses no item
// takes and comes to the front whenever the application becomes active),
// registers the eight plug-ins in their fixed order and hands the app's
// entry its context. The process ends when the last window closes. Main
// thread only. Lines on standard output: "pellam: registered <key>" per
// plug-in, "pellam: ready <window id>" once the window is exposed,
// "pellam: key down <code>" per swallowed key, "pellam: became active".
//
//   int main(int argc, char** argv) { return pellam::runApp(argc, argv, appEntry); }

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugins/embedding/registrar.h"

class QGuiApplication;

namespace pellam {

// What the app's entry gets: the plug-ins' messenger (the app speaks to
// them only through channels), the video surface and the way out.
struct AppContext {
    embedding::PluginRegistry& plugins;
    // Shows the texture of that id in the window's video surface (0: none).
    std::function<void(int64_t textureId)> showTexture;
    // Closes the window, which ends the run with `code`.
    std::function<void(int code)> quit;
    // Runs `then` on the main thread once the window has drawn and shown a
    // frame begun after this call.
    std::function<void(std::function<void()> then)> afterNextFrame;
};

using AppEntry = std::function<void(AppContext&)>;
// Makes the application object (the app's may watch its own event
// delivery); none or a null answer gives a plain QGuiApplication.
using ApplicationFactory = std::function<std::unique_ptr<QGuiApplication>(int& argc, char** argv)>;

int runApp(int argc, char** argv, const AppEntry& entry, const ApplicationFactory& makeApplication = {});

// The eight plug-ins, in their fixed order, each under its registrar key.
void RegisterGeneratedPlugins(embedding::PluginRegistry& registry);

}  // namespace pellam
