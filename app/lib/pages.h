#pragma once

// The app's pages in the window: `PluginPage` (one play in the normal
// layout, its click handler retrying or entering full screen) at the bottom
// of a page stack, and the pages pushed over it by route name, of which
// "videoFullScreen" is `TAQOFullScreen` and "pluginPage" another
// `PluginPage` for a play (pushed from the overlays). Only the top page is
// visible; a page's lock can refuse the pop. Over the pages the play's
// subtitle line: the play's subtitle events go to `SubtitleRenderProvider`,
// a subtitle the player reports added is selected, and the line is cleared
// when the page host goes. UI thread only.
//
//   PluginPageHost host(window->contentItem(), facade);
//   host.show();   // builds the page and starts the play

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/api/selvo_player_controller.h"

class QObject;
class QQuickItem;
class QQmlEngine;

namespace app {

class OverlayNavigator;
class PageStack;
class SubtitleLine;

class PluginPageHost {
public:
    PluginPageHost(QQuickItem* window, std::shared_ptr<SelvoPlayerController> facade);
    ~PluginPageHost();
    PluginPageHost(const PluginPageHost&) = delete;
    PluginPageHost& operator=(const PluginPageHost&) = delete;

    // False (with the reason on standard error) when the page cannot load.
    bool show();
    // The route names from the bottom page up.
    std::vector<std::string> routes() const;
    // Leaves the top page unless its lock refuses; false then.
    bool pop();
    QQuickItem* top() const;
    // The stack as the overlays reach it.
    std::shared_ptr<OverlayNavigator> navigator() const;

private:
    std::shared_ptr<SelvoPlayerController> _facade;
    std::shared_ptr<PageStack> _stack;
    QQuickItem* _window;
    std::unique_ptr<SubtitleLine> _line;
    int _subtitles = -1;  // the facade's observer id
};

// Hands each change of the application's state to the lifecycle observer
// of the play `current` names at that moment (Active → resumed, Inactive →
// inactive, the others → paused), for as long as `context` lives.
void followAppLifecycle(QObject* context, std::function<std::shared_ptr<SelvoPlayerController>()> current);

}  // namespace app
