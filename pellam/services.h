#pragma once

// The six service plug-ins of the runner, thin Qt-backed services, each on a
// method channel of its own ("pellam.io/<service>"): network state, the
// application's folders, screen facts, a JSON preference file, local SQLite
// databases and the main window. Main thread only.

namespace embedding {
class PluginRegistrar;
}

class QWindow;

namespace pellam {

void registerNetworkMonitor(embedding::PluginRegistrar& registrar);
void registerAppDirectories(embedding::PluginRegistrar& registrar);
void registerScreenInfo(embedding::PluginRegistrar& registrar);
void registerPreferenceStore(embedding::PluginRegistrar& registrar);
void registerLocalDatabase(embedding::PluginRegistrar& registrar);
void registerWindowControl(embedding::PluginRegistrar& registrar);

// The window the window-control plug-in acts on.
void setMainWindow(QWindow* window);

}  // namespace pellam
