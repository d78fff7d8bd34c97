#pragma once

// The player app's one plain page for a host's launch: decodes the launch
// argument ("--args=…", "--mock=…"), sets up the log, preferences, HTTP and
// socket transports, runs the start sequence and shows `SelvoPlayer` for the
// stores' current play information, rebuilding it when the current video
// or template changes. An empty launch argument ends the run with 0 after
// "启动参数为空!!!!!!"; one that does not decode ends it with 2. On close it
// tells the host "keepScreenOn" and "isFullScreen" false. UI thread only.

namespace embedding {
struct AppContext;
}

namespace app {

// True when the arguments are a launch argument and the page took over.
bool runLaunchPage(embedding::AppContext& context);

}  // namespace app
