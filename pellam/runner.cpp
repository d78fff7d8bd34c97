/*
 * Brings up the Qt application, its single window, the plug-ins and the QML content, hands the
 * app's entry a context of callbacks, and runs the event loop. Everything but the application
 * object lives in one block of runApp, so it is gone before the application is. The callbacks in
 * the context refer to locals of that block and are valid only while it runs. After the loop the
 * teardown order matters: the registry goes first, then the QML root, then one more turn of events
 * while window and engine still exist.
 */
#include "pellam/runner.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <cstdio>
#include <memory>

#include "pellam/services.h"
#include "plugins/embedding/messenger.h"
#include "pellam/texture_view.h"
#include "plugins/lumette/lumette_plugin.h"
#include "plugins/snelby/snelby_plugin.h"

namespace pellam {

namespace {

void say(const QString& line) {
    std::printf("pellam: %s\n", line.toUtf8().constData());
    // Standard output is block-buffered when it is a pipe or a file; the flush lets a reader see
    // each line as it is printed.
    std::fflush(stdout);
}

// The main thread of the embedding: Qt's event loop of the application.
class QtMainThread final : public embedding::MainThread {
public:
    explicit QtMainThread(QObject* context) : _context(context) {}
    // Queued even when called on the main thread, so the task never runs inside post(). Qt drops
    // tasks still pending when the context object is destroyed.
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(_context, std::move(task), Qt::QueuedConnection);
    }
    bool isCurrent() const override { return QThread::currentThread() == _context->thread(); }

private:
    QObject* _context;
};

class MainWindow : public QQuickWindow {
public:
    MainWindow() { setTitle("Pellam"); }

protected:
    // A key that no item took ends here: swallowed, not passed on.
    void keyPressEvent(QKeyEvent* event) override {
        QQuickWindow::keyPressEvent(event);
        if (event->isAccepted()) return;
        say(QString("key down %1").arg(event->nativeScanCode()));
        event->accept();
    }
    void exposeEvent(QExposeEvent* event) override {
        QQuickWindow::exposeEvent(event);
        // Expose events come again whenever the window is hidden and shown; the flag keeps the
        // ready line to the first one.
        if (isExposed() && !_announced) {
            _announced = true;
            say(QString("ready %1").arg(winId()));
        }
    }

private:
    bool _announced = false;
};

}  // namespace

void RegisterGeneratedPlugins(embedding::PluginRegistry& registry) {
    // Takes a plain function pointer, to which the captureless lambdas below convert. The line is
    // printed after the plug-in's registration has returned.
    auto add = [&registry](const char* key, void (*registerWith)(embedding::PluginRegistrar&)) {
        registerWith(registry.registrarFor(key));
        say(QString("registered %1").arg(key));
    };
    add("NetworkMonitorPlugin", &registerNetworkMonitor);
    add("AppDirectoriesPlugin", &registerAppDirectories);
    add("ScreenInfoPlugin", &registerScreenInfo);
    add("PreferenceStorePlugin", &registerPreferenceStore);
    add("LocalDatabasePlugin", &registerLocalDatabase);
    add("Lumette", [](embedding::PluginRegistrar& r) { lumette::Lumette::registerWithRegistrar(r); });
    add("WindowControlPlugin", &registerWindowControl);
    add("SnelbyPlugin", [](embedding::PluginRegistrar& r) { snelby::SnelbyPlugin::registerWithRegistrar(r); });
}

int runApp(int argc, char** argv, const AppEntry& entry, const ApplicationFactory& makeApplication) {
    // QGuiApplication keeps a reference to argc, so the factory gets runApp's own parameter, which
    // outlives the application object.
    std::unique_ptr<QGuiApplication> made = makeApplication ? makeApplication(argc, argv) : nullptr;
    if (!made) made = std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication& app = *made;
    app.setApplicationName("pellam");
    QGuiApplication::setQuitOnLastWindowClosed(true);

    auto main = std::make_shared<QtMainThread>(&app);
    // Declared outside the block because the exit callback writes it and it is returned after the
    // block has ended.
    int exitCode = 0;
    {
        auto registry = std::make_unique<embedding::PluginRegistry>(main);
        registerTextureView(registry->textures());

        MainWindow window;
        window.resize(640, 360);
        setMainWindow(&window);
        // With the window as the receiver, Qt ends the connection when the window is destroyed, so
        // the captured reference can't dangle.
        QObject::connect(&app, &QGuiApplication::applicationStateChanged, &window,
                         [&window](Qt::ApplicationState state) {
                             if (state != Qt::ApplicationActive) return;
                             say("became active");
                             window.raise();
                             window.requestActivate();
                         });
        RegisterGeneratedPlugins(*registry);

        QQmlEngine engine;
        QQmlComponent component(&engine, QUrl("qrc:/Pellam/App/qml/Main.qml"));
        // Null when the QML fails to load and also when its root is not an item; either way the
        // app's entry never runs.
        auto* root = qobject_cast<QQuickItem*>(component.create());
        if (root == nullptr) {
            say("cannot load the window's content: " + component.errorString());
            return 1;
        }
        // Sets the visual parent only, not the owner, which is why root is deleted by hand after
        // the loop.
        root->setParentItem(window.contentItem());
        // The signals below report changes only, so the first size, 640 by 360, is copied here.
        root->setSize(window.size());
        QObject::connect(&window, &QWindow::widthChanged, root, [root](int w) { root->setWidth(w); });
        QObject::connect(&window, &QWindow::heightChanged, root, [root](int h) { root->setHeight(h); });

        AppContext context{*registry, [root](int64_t id) { showTexture(root, id); },
                           [&window, &exitCode](int code) {
                               exitCode = code;
                               window.close();
                           },
                           [&window](std::function<void()> then) {
                               // The slot needs the handle of its own connection to disconnect,
                               // and that exists only once connect() has returned. Queued delivery
                               // runs the slot in a later turn of the loop, after the assignment.
                               auto connection = std::make_shared<QMetaObject::Connection>();
                               // Emitted on the render thread; queued to the main one.
                               *connection = QObject::connect(
                                   &window, &QQuickWindow::frameSwapped, &window,
                                   [connection, then = std::move(then)] {
                                       QObject::disconnect(*connection);
                                       then();
                                   },
                                   Qt::QueuedConnection);
                               // Asks for a frame; a scene in which nothing changes would not swap
                               // one, and the callback would wait.
                               window.update();
                           }};
        window.show();
        if (entry) entry(context);
        const int loopCode = app.exec();
        // Closing the window ends the loop with 0, so a code of 3 given to the exit callback is
        // kept and returned as 3.
        if (exitCode == 0) exitCode = loopCode;
        // From here on window-control calls get the "no_window" error.
        setMainWindow(nullptr);
        // Plug-ins end while the loop's objects are still there. The UI's
        // objects hold the messenger by reference and a play's teardown may
        // still call it in the last turns below: it outlives them, closed.
        const std::shared_ptr<embedding::Messenger> messenger = registry->messengerPtr();
        registry.reset();
        delete root;
        // Lets tasks posted during the teardown run while the window and the engine are still
        // alive.
        app.processEvents();
    }
    return exitCode;
}

}  // namespace pellam
