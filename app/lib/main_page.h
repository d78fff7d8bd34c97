#pragma once

// The player app's one plain page for a host's launch: decodes the launch
// argument ("--args=…", "--mock=…"), sets up the log, preferences, HTTP and
// socket transports, runs the start sequence and shows `SelvoPlayer` for the
// stores' current play information, rebuilding it when the current video
// or template changes. A load that fails (an answer that is no play
// information, a refused token, no template to play) is logged with its
// cause and shows the layout's error view, whose retry loads the video
// again. An empty launch argument ends the run with 0 after
// "启动参数为空!!!!!!"; one that does not decode ends it with 2. On close it
// tells the host "keepScreenOn" and "isFullScreen" false. UI thread only.

namespace embedding {
struct AppContext;
}

namespace app {

// True when the arguments are a launch argument and the page took over.
bool runLaunchPage(embedding::AppContext& context);

}  // namespace app
