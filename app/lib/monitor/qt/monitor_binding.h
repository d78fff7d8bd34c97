#pragma once

// The monitor's toolkit binding on Qt Quick. Once installed it feeds the
// monitor from every Qt Quick window: a frame-begin event when the scene is
// about to be synchronised and a frame-end event (with the window's content
// item) once the frame is swapped; a pointer event after the window has
// delivered it; appear when the application becomes active and disappear
// when it is suspended, a window is hidden or minimised, or it is about to
// quit (X11 reports only active and inactive, so without the window mapping
// no background moment would ever come). Inactive gives nothing. It also
// hands the frame recorders their timing batches (build = the sync span,
// raster = the render span), on the UI thread. Every step is guarded: its
// failure becomes an ExceptionEvent, and a failure of that is logged and
// dropped. Install on the UI thread, after the application object exists and
// before Performance::init.
//
//   MonitorBinding::install(Performance::instance());

#include <memory>

#include "app/lib/monitor/error_hooks.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/render_tree.h"

class QQuickItem;
class QQuickWindow;
class QGuiApplication;

namespace app::high_available {

class MonitorBinding {
public:
    // Once per process; later calls answer the same binding.
    static MonitorBinding& install(Performance& monitor);
    static MonitorBinding* installed();
    // Windows are attached as they are shown; this attaches one now.
    void attach(QQuickWindow* window);
    ~MonitorBinding();

    struct Impl;

private:
    explicit MonitorBinding(Performance& monitor);
    std::unique_ptr<Impl> _impl;
};

// The monitor's view of an item and its subtree.
RenderNodePtr renderNodeFor(QQuickItem* item);

// An application whose event delivery reports what an event handler
// throws to the UI error hook instead of ending the process.
std::unique_ptr<QGuiApplication> makeMonitoredApplication(int& argc, char** argv);

// A placeholder item for a part of the UI that failed to build.
void installErrorPlaceholderBuilder();

}  // namespace app::high_available
