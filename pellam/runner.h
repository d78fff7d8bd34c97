#pragma once

// The player app's runner, as a library: starts the Qt application, opens
// the one window (a Qt Quick window that swallows the key presses no item
// takes and comes to the front whenever the application becomes active),
// registers the eight plug-ins in their fixed order and hands the app's
// entry its context. The process ends when the last window closes. Main
// thread only. Lines on standard output: "pellam: registered <key>" per
// plug-in, "pellam: ready <window id>" once the window is exposed,
// "pellam: key down <code>" per swallowed key, "pellam: became active".
// The app's entry runs before the window is exposed: what the app prints
// may come before the ready line.
//
//   int main(int argc, char** argv) { return pellam::runApp(argc, argv, appEntry); }

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugins/embedding/app_context.h"
#include "plugins/embedding/registrar.h"

class QGuiApplication;

namespace pellam {

// What the app's entry gets (the contract lives with the channel layer,
// so the app includes nothing of the runner).
using AppContext = embedding::AppContext;

using AppEntry = std::function<void(AppContext&)>;
// Makes the application object (the app's may watch its own event
// delivery); none or a null answer gives a plain QGuiApplication.
using ApplicationFactory = std::function<std::unique_ptr<QGuiApplication>(int& argc, char** argv)>;

int runApp(int argc, char** argv, const AppEntry& entry, const ApplicationFactory& makeApplication = {});

// The eight plug-ins, in their fixed order, each under its registrar key.
void RegisterGeneratedPlugins(embedding::PluginRegistry& registry);

}  // namespace pellam
