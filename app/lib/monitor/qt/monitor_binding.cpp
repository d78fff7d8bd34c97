/*
 * Turns Qt Quick's window signals and the application's events into monitor events and frame
 * timings. Each attached window has a WindowHook shared by its signal handlers: the direct ones
 * fill in a FrameTiming under the hook's lock, and the queued swap handler takes the finished ones
 * on the UI thread, gives them to the timing callbacks and then pushes the frame end. Pointer,
 * show and expose events come in through an event filter on the application object. Monitor events
 * go out through Impl::step, which catches what their observers throw. QtItemNode lets the monitor
 * walk the item tree without knowing Qt.
 */
#include "app/lib/monitor/qt/monitor_binding.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventPoint>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QVariant>
#include <QWindow>
#include <functional>
#include <mutex>
#include <vector>

#include "app/lib/monitor/log.h"

namespace app::high_available {

namespace {

// Recorders hold these nodes across frames, so the item may be destroyed in between. The QPointer
// then turns null and the methods answer as for a plain, detached, empty item.
class QtItemNode final : public RenderNode {
public:
    explicit QtItemNode(QQuickItem* item) : _item(item) {}
    Kind kind() const override {
        if (!_item) return Kind::plain;
        // inherits() goes by class name and also matches subclasses, so a ListView, which derives
        // from Flickable, counts as a viewport.
        if (_item->inherits("QQuickFlickable")) return Kind::viewport;
        if (_item->inherits("QQuickText")) return Kind::text;
        if (_item->inherits("QQuickImage")) return Kind::image;
        if (_item->inherits("TextureView")) return Kind::texture;
        return Kind::plain;
    }
    std::optional<LogicalSize> size() const override {
        if (!_item) return std::nullopt;
        return LogicalSize{_item->width(), _item->height()};
    }
    bool attached() const override { return _item && _item->window() != nullptr; }
    uintptr_t identity() const override { return reinterpret_cast<uintptr_t>(_address); }
    // A row 2000 wide in an item of 400, and no taller than the item, answers contentX; content
    // that overflows both ways answers contentY.
    double scrollPosition() const override {
        if (!_item) return 0;
        // A list that moves sideways scrolls along x; every other along y.
        const bool sideways = _item->property("contentWidth").toDouble() > _item->width() &&
                              _item->property("contentHeight").toDouble() <= _item->height();
        return _item->property(sideways ? "contentX" : "contentY").toDouble();
    }
    std::string plainText() const override {
        return _item ? _item->property("text").toString().toStdString() : std::string();
    }
    bool isRouteOverlay() const override {
        return _item && (_item->inherits("QQuickStackView") || _item->objectName() == "routeOverlay");
    }
    void visitChildren(bool onStageOnly, const std::function<void(RenderNodePtr)>& visit) override {
        if (!_item) return;
        for (QQuickItem* child : _item->childItems()) {
            if (onStageOnly && !child->isVisible()) continue;
            visit(std::make_shared<QtItemNode>(child));
        }
    }

private:
    QPointer<QQuickItem> _item;
    // Kept apart from _item so that identity() stays the same after the item is gone. It is
    // initialised from _item and so must be declared after it.
    const void* _address = _item.data();
};

PointerEvent::Kind pointerKind(QEvent::Type type, bool* isPointer) {
    *isPointer = true;
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            return PointerEvent::Kind::down;
        case QEvent::MouseButtonRelease:
        case QEvent::TouchEnd:
            return PointerEvent::Kind::up;
        case QEvent::MouseMove:
        case QEvent::TouchUpdate:
            return PointerEvent::Kind::move;
        case QEvent::HoverMove:
            return PointerEvent::Kind::hover;
        case QEvent::Wheel:
            return PointerEvent::Kind::scroll;
        case QEvent::TouchCancel:
            return PointerEvent::Kind::cancel;
        default:
            *isPointer = false;
            return PointerEvent::Kind::other;
    }
}

MonitorBinding*& theBinding() {
    static MonitorBinding* binding = nullptr;
    return binding;
}

class MonitoredApplication final : public QGuiApplication {
public:
    MonitoredApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QGuiApplication::notify(receiver, event);
        } catch (...) {
            reportUiError(ErrorDetails::current());
            return false;
        }
    }
};

}  // namespace

// The per-window state: render-thread timing spans under a lock, handed to
// the UI thread with each swapped frame.
struct WindowHook {
    QPointer<QQuickWindow> window;
    RenderNodePtr root;
    // Guards current and pending, which the render thread writes. The other fields are touched on
    // the UI thread only.
    std::mutex lock;
    FrameTiming current;
    std::vector<FrameTiming> pending;
    bool exposed = false;
};

struct MonitorBinding::Impl final : public QObject, public ToolkitServices {
    explicit Impl(Performance& m) : monitor(m) {}

    void addTimingsCallback(std::function<void(const std::vector<FrameTiming>&)> callback) override {
        // Callbacks are never removed, so what one captures must live as long as the binding.
        timingsCallbacks.push_back(std::move(callback));
    }

    // One monitor step: its failure is pushed as an ExceptionEvent; a
    // failure of that push is dropped.
    void step(const char* where, const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            const std::string error = currentExceptionText();
            monitor.guarded(where, [&] { monitor.pushEvent(ExceptionEvent(error, stackText())); });
        }
    }

    void attach(QQuickWindow* window) {
        if (window == nullptr) return;
        for (auto& hook : hooks) {
            if (hook->window == window) return;
        }
        auto hook = std::make_shared<WindowHook>();
        hook->window = window;
        hooks.push_back(hook);
        const MonitorClock* clock = &monitor.clock();
        // Direct connections run on the thread that emits the signal, the render thread under Qt's
        // threaded loop, so the clock is read when the phase happens. Queued ones would measure
        // when the UI thread got round to them.
        QObject::connect(
            window, &QQuickWindow::beforeSynchronizing, this,
            [this, hook, clock] {
                {
                    std::lock_guard<std::mutex> guard(hook->lock);
                    hook->current = FrameTiming{};
                    hook->current.buildStartUs = clock->monotonicUs();
                }
                auto begin = [this] {
                    step("frame begin", [this] { monitor.pushEvent(RenderEvent(RenderEventType::beginFrame)); });
                };
                // On a render thread the begin goes to the UI thread the way
                // the end does, so the two arrive in the render thread's
                // order: begin, end, next begin.
                if (QThread::currentThread() == thread()) {
                    begin();
                } else {
                    QMetaObject::invokeMethod(this, begin, Qt::QueuedConnection);
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::afterSynchronizing, this,
            [hook, clock] {
                std::lock_guard<std::mutex> guard(hook->lock);
                hook->current.buildFinishUs = clock->monotonicUs();
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::beforeRendering, this,
            [hook, clock] {
                std::lock_guard<std::mutex> guard(hook->lock);
                hook->current.rasterStartUs = clock->monotonicUs();
            },
            Qt::DirectConnection);
        // Closes the frame: the finished copy goes to pending, as the next synchronisation clears
        // current. Syncing from 1000 to 3000 and rendering from 3200 to 11200 leave a build span
        // of 2000 us and a raster span of 8000.
        QObject::connect(
            window, &QQuickWindow::afterRendering, this,
            [hook, clock] {
                std::lock_guard<std::mutex> guard(hook->lock);
                hook->current.rasterFinishUs = clock->monotonicUs();
                hook->pending.push_back(hook->current);
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, this, [this, hook] { frameDone(*hook); }, Qt::QueuedConnection);
        QObject::connect(window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
            if (visibility == QWindow::Hidden || visibility == QWindow::Minimized)
                status(AppStatusEventType::disappear);
        });
    }

    void frameDone(WindowHook& hook) {
        std::vector<FrameTiming> batch;
        {
            std::lock_guard<std::mutex> guard(hook.lock);
            // Takes the whole list in one swap, so the callbacks run without the lock and do not
            // hold up the render thread. If two frames finish before the UI thread gets here, the
            // first call takes both timings and the second finds none, yet each still sends its
            // frame end.
            batch.swap(hook.pending);
        }
        if (!batch.empty()) {
            for (const auto& callback : timingsCallbacks) {
                monitor.guarded("frame timings", [&] { callback(batch); });
            }
        }
        // Sent after the timings: a batch from FrameFpsRecorder therefore carries the offsets of
        // earlier frame ends, and those of this frame go with the next batch.
        step("frame end", [this, &hook] {
            QQuickItem* content = hook.window ? hook.window->contentItem() : nullptr;
            if (content == nullptr) throw std::runtime_error("the window has no root item");
            if (!hook.root) hook.root = renderNodeFor(content);
            monitor.pushEvent(RenderEvent(RenderEventType::endFrame, hook.root));
        });
    }

    void exposureChanged(const QPointer<QQuickWindow>& window) {
        if (!window) return;
        for (auto& hook : hooks) {
            if (hook->window != window) continue;
            const bool exposed = window->isExposed();
            // Only the change from exposed to not exposed counts. Hiding a window can also report
            // through visibilityChanged, so observers must bear two disappears in a row.
            if (hook->exposed && !exposed) status(AppStatusEventType::disappear);
            hook->exposed = exposed;
        }
    }

    void status(AppStatusEventType type) {
        step("lifecycle", [this, type] { monitor.pushEvent(AppStatusEvent(type)); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        bool isPointer = false;
        const PointerEvent::Kind kind = pointerKind(event->type(), &isPointer);
        if (event->type() == QEvent::Show) {
            if (auto* window = qobject_cast<QQuickWindow*>(watched)) attach(window);
        }
        if (event->type() == QEvent::Expose) {
            // Unmapped without a window manager (or by one that does not
            // say minimised): X11 tells only that nothing shows any more.
            if (auto* window = qobject_cast<QQuickWindow*>(watched)) {
                QPointer<QQuickWindow> guard(window);
                // Posted, so the exposure is read after the window has handled the event; the
                // QPointer covers a window destroyed in between.
                QMetaObject::invokeMethod(
                    this, [this, guard] { exposureChanged(guard); }, Qt::QueuedConnection);
            }
        }
        // A filter on the application sees the same press again for each item it is passed on to;
        // counting windows only gives one pointer event per press.
        if (!isPointer || !watched->isWindowType()) return false;
        // The coordinates are copied now, as the event is gone when the posted call runs. An event
        // without points goes out at 0, 0.
        PointerEvent pointer{kind, 0, 0};
        if (event->isPointerEvent()) {
            auto* p = static_cast<QPointerEvent*>(event);
            if (p->pointCount() > 0) {
                pointer.x = p->point(0).position().x();
                pointer.y = p->point(0).position().y();
            }
        }
        // Posted, so it goes out once the window has delivered the event.
        QMetaObject::invokeMethod(
            this, [this, pointer] { step("pointer", [this, pointer] { monitor.pushEvent(UserInputEvent(pointer)); }); },
            Qt::QueuedConnection);
        return false;
    }

    Performance& monitor;
    std::vector<std::shared_ptr<WindowHook>> hooks;
    std::vector<std::function<void(const std::vector<FrameTiming>&)>> timingsCallbacks;
};

MonitorBinding::MonitorBinding(Performance& monitor) : _impl(std::make_unique<Impl>(monitor)) {
    // Set before any early return: FrameFpsRecorder asks for the toolkit once, in its constructor,
    // so the binding has to exist before the recorders are made.
    monitor.setToolkit(_impl.get());
    Impl* impl = _impl.get();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        monitorLog("no application object: the binding sees no window");
        return;
    }
    app->installEventFilter(impl);
    if (auto* gui = qobject_cast<QGuiApplication*>(app)) {
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, impl, [impl](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) impl->status(AppStatusEventType::appear);
            if (state == Qt::ApplicationSuspended) impl->status(AppStatusEventType::disappear);
        });
        // These may have been shown before the filter was in place. A window that is not a Qt
        // Quick one casts to null, which attach ignores.
        for (QWindow* window : QGuiApplication::topLevelWindows()) attach(qobject_cast<QQuickWindow*>(window));
    }
    QObject::connect(app, &QCoreApplication::aboutToQuit, impl,
                     [impl] { impl->status(AppStatusEventType::disappear); });
}

MonitorBinding::~MonitorBinding() {
    // Taken back before _impl is destroyed, so the monitor is not left with a dangling pointer.
    _impl->monitor.setToolkit(nullptr);
    if (theBinding() == this) theBinding() = nullptr;
}

MonitorBinding& MonitorBinding::install(Performance& monitor) {
    // Later calls ignore their argument and keep the first monitor. Once a binding is destroyed
    // the pointer is null again, and the next call makes a new one.
    if (theBinding() == nullptr) theBinding() = new MonitorBinding(monitor);
    return *theBinding();
}

MonitorBinding* MonitorBinding::installed() { return theBinding(); }

void MonitorBinding::attach(QQuickWindow* window) { _impl->attach(window); }

RenderNodePtr renderNodeFor(QQuickItem* item) { return std::make_shared<QtItemNode>(item); }

std::unique_ptr<QGuiApplication> makeMonitoredApplication(int& argc, char** argv) {
    // Qt keeps hold of argc and argv, so both must outlive the application.
    return std::make_unique<MonitoredApplication>(argc, argv);
}

void installErrorPlaceholderBuilder() {
    setErrorWidgetBuilder([](const ErrorDetails&) {
        // Has no parent, so the taker owns it, and std::any gives it back only when asked for
        // exactly QQuickItem*. ExceptionRecorder wraps the builder it finds, so this one must be
        // set before that recorder is made, or it would replace the recorder's.
        auto* placeholder = new QQuickItem();
        placeholder->setObjectName("errorPlaceholder");
        return std::any(placeholder);
    });
}

}  // namespace app::high_available
