#pragma once

// The app's one entry: the runner calls it once the plug-ins are
// registered. It plays the source given as the last command-line argument
// (an http(s) URL or a local file) through the player plug-in's channels,
// shows its picture in the window and prints "app: event <name>" per state
// event of the play on standard output.
//
//   pellam::runApp(argc, argv, [](pellam::AppContext& c) { pellamAppEntry(c); });

#include "pellam/runner.h"

void pellamAppEntry(pellam::AppContext& context);
