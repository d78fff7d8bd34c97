// The app's plug-in page in the runner's window, driven line by line from
// standard input for the screen test: pointer input sent to the window as
// the user's, and window grabs.
//
//   pellam_app_widgets SOURCE
//
// Prints "event <name>" per state event (value updates left out; a
// progress event, sent every 300 ms, playing or not, as "position <ms>") and
// "page" once the page is up. Commands, each answered by one line:
//   tap X Y | drag X1 Y1 X2 Y2   pointer input in window coordinates: "done"
//   pause | play                 "state ..." once the player has answered
//   state                        "state <position ms> <duration ms> <routes> <playing>"
//   shot FILE                    a grab of the window after the next frame: "shot"
//   more BUTTON                  presses a more panel's button over the page stack: "done"
//   quit                         destroys the play: "textures <registered count>",
//                                then the window closes

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QObject>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStringList>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/component/widgets/panels.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/pages.h"
#include "app/lib/qt_clock.h"
#include "app/lib/selvo_video_widget.h"
#include "pellam/runner.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Driver {
 public:
  Driver(pellam::AppContext& context, QQuickWindow* window, const std::string& source)
      : _context(context), _window(window) {
    embedding::Messenger& messenger = context.plugins.messenger();
    app::PlayerDeps deps{std::make_shared<app::MethodChannelVideoPlayer>(messenger), app::makeQtClock(),
                         messenger.mainThreadPtr()};
    app::installAppServices(messenger, deps.clock);
    app::VideoInit::instance().init(*deps.platform, {});
    app::VideoSource video;
    const bool remote = source.starts_with("http://");
    video.url = source;
    video.title = "clip";
    video.dataSourceType = remote ? app::DataSourceType::network : app::DataSourceType::file;
    _facade = app::SelvoPlayerController::create(deps, video);
    _facade->addVideoObserver([this](const app::VideoStateEvent& e) {
      if (e.name == "onProgressUpdate") {
        say("position " + std::to_string(app::wholeMs(_facade->player()->value().position)));
      } else if (e.name != "onPlayerValueUpdate") {
        say("event " + e.name);
      }
    });
    _host = std::make_unique<app::PluginPageHost>(window->contentItem(), _facade);
    _stdin = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(_stdin.get(), &QSocketNotifier::activated, [this] { readInput(); });
    if (_host->show()) say("page");
    _more = std::make_shared<app::SelvoBaseWidget>("TAQOMoreWidget");
    _more->widgetID = "widgetMore";
    _moreModel = std::make_unique<app::MoreModel>(app::OverlayContext{_facade, [] {}, _host->navigator()}, *_more);
  }

 private:
  void mouse(QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, at, _window->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(_window, &event);
  }
  std::string state() const {
    const auto& v = _facade->player()->value();
    std::string routes;
    for (const auto& r : _host->routes()) routes += (routes.empty() ? "" : ",") + r;
    return "state " + std::to_string(app::wholeMs(v.position)) + " " +
           std::to_string(v.duration ? app::wholeMs(*v.duration) : -1) + " " + routes + " " +
           (v.isPlaying ? "playing" : "stopped");
  }
  void readInput() {
    char chunk[512];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      _stdin->setEnabled(false);
      return;
    }
    _buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = _buffer.find('\n')) != std::string::npos;) {
      const std::string line = _buffer.substr(0, end);
      _buffer.erase(0, end + 1);
      run(line);
    }
  }
  void run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "tap") {
      double x = 0, y = 0;
      in >> x >> y;
      mouse(QEvent::MouseButtonPress, {x, y});
      mouse(QEvent::MouseButtonRelease, {x, y});
      say("done");
    } else if (command == "drag") {
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      in >> x1 >> y1 >> x2 >> y2;
      mouse(QEvent::MouseButtonPress, {x1, y1});
      for (int i = 1; i <= 10; ++i) {
        mouse(QEvent::MouseMove, {x1 + (x2 - x1) * i / 10, y1 + (y2 - y1) * i / 10});
      }
      mouse(QEvent::MouseButtonRelease, {x2, y2});
      say("done");
    } else if (command == "pause" || command == "play") {
      auto done = command == "pause" ? _facade->player()->pause() : _facade->player()->play();
      done.then([this](const app::Outcome<app::Unit>&) { say(state()); });
    } else if (command == "state") {
      say(state());
    } else if (command == "shot") {
      std::string file;
      in >> file;
      _context.afterNextFrame([this, file] {
        _window->grabWindow().save(QString::fromStdString(file));
        say("shot");
      });
    } else if (command == "more") {
      std::string button;
      in >> button;
      _moreModel->showMore();
      say(_moreModel->press(button) ? "done" : "no button");
    } else if (command == "quit") {
      _facade->destroy().then([this](const app::Outcome<app::Unit>&) {
        _moreModel.reset();
        _host.reset();
        say("textures " + std::to_string(_context.plugins.textures()->registeredCount()));
        _context.quit(0);
      });
    }
  }

  pellam::AppContext& _context;
  QQuickWindow* _window;
  std::shared_ptr<app::SelvoPlayerController> _facade;
  std::unique_ptr<app::PluginPageHost> _host;
  std::shared_ptr<app::SelvoBaseWidget> _more;
  std::unique_ptr<app::MoreModel> _moreModel;
  std::unique_ptr<QSocketNotifier> _stdin;
  std::string _buffer;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE\n", argv[0]);
    return 64;
  }
  const std::string source = argv[argc - 1];
  std::unique_ptr<Driver> driver;
  return pellam::runApp(argc, argv, [&](pellam::AppContext& context) {
    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
    if (window == nullptr) {
      say("no window");
      context.quit(2);
      return;
    }
    driver = std::make_unique<Driver>(context, window, source);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [&driver] { driver.reset(); });
  });
}
