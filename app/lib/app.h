#pragma once

// The app's one entry: the runner calls it once the plug-ins are
// registered. It plays the source given as the last command-line argument
// (an http(s) URL or a local file) through the player plug-in's channels,
// shows its picture in the window and prints "app: event <name>" per state
// event of the play on standard output.
//
//   pellam::runApp(argc, argv, [](pellam::AppContext& c) { pellamAppEntry(c); });

#include <functional>
#include <memory>
#include <string>

#include "app/lib/api/video_player_controller.h"
#include "plugins/embedding/app_context.h"

class QGuiApplication;

void pellamAppEntry(embedding::AppContext& context);
// The app's application object: its event delivery reports what an event
// handler throws instead of ending the process.
std::unique_ptr<QGuiApplication> pellamMakeApplication(int& argc, char** argv);

namespace app {

// Plays `source` in the window: initialises the plug-in, creates and
// prepares the player, shows its texture and plays. `onEvent` sees every
// state event of the play; `onFailure` a failed start.
std::shared_ptr<VideoPlayerController> playInWindow(embedding::AppContext& context, const std::string& source,
                                                    std::function<void(const VideoStateEvent&)> onEvent,
                                                    std::function<void(const Failure&)> onFailure);

}  // namespace app
