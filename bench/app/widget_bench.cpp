// The plug-in page in the runner's window at 1920 by 1080 playing a clip to
// its end with the tool panel kept shown and danmaku bullets fed so that
// about BULLETS run at once (each runs 14 s, so BULLETS / 14 a second, as
// lanes allow), timing the window's frames. Run by run_widget_bench.sh
// under a virtual display.
//
//   pellam_widget_bench SOURCE BULLETS [bare]
//
// "bare": neither panel nor bullets (the video path alone).
//
// Prints, once the play has completed:
//   frames <count> p50 <ms> p99 <ms> max <ms>   intervals between swapped frames
//   cpu <seconds>                              user + system of the process

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QObject>
#include <QQuickWindow>
#include <QTimer>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/component/barrage/barrage.h"
#include "app/lib/component/foundation/overlay.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/pages.h"
#include "app/lib/qt_clock.h"
#include "app/lib/selvo_video_widget.h"
#include "pellam/runner.h"

namespace {

// Flushes each line, because stdout to a pipe or file is block buffered and a script waiting for a
// line would not see it until exit.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs one play from construction to quit. The constructor builds the player and the page, the
// first frame calls start(), a 100 ms timer calls feed(), and completion calls finish(), which
// prints the results and ends the app. _swaps and _recording are shared with the thread that swaps
// frames and are touched only under _mutex.
class Bench {
 public:
  Bench(pellam::AppContext& context, QQuickWindow* window, const std::string& source, int bullets, bool bare)
      : _context(context), _window(window), _bullets(bullets), _bare(bare) {
    embedding::Messenger& messenger = context.plugins.messenger();
    app::PlayerDeps deps{std::make_shared<app::MethodChannelVideoPlayer>(messenger), app::makeQtClock(),
                         messenger.mainThreadPtr()};
    app::installAppServices(messenger, deps.clock);
    app::VideoInit::instance().init(*deps.platform, {});
    app::VideoSource video;
    video.url = source;
    video.title = "clip";
    video.dataSourceType = app::DataSourceType::file;
    _facade = app::SelvoPlayerController::create(deps, video);
    _barrage = std::make_shared<app::BarrageController>(app::BarrageConfig{.enabled = true});
    _facade->registerController("widgetBarrage", _barrage);
    _facade->addVideoObserver([this](const app::VideoStateEvent& e) {
      if (e.name == "onFirstFrame") start();
      if (e.name == "onComplete") finish();
    });
    window->resize(1920, 1080);
    _host = std::make_unique<app::PluginPageHost>(window->contentItem(), _facade);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this] {
          // The direct connection runs this on the thread that emits frameSwapped, which is the
          // render thread under Qt's threaded render loop. A queued call would record when the UI
          // thread got round to it, not when the swap happened. Swaps outside start() to finish()
          // are dropped.
          std::lock_guard lock(_mutex);
          if (_recording) _swaps.push_back(_clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    if (!_host->show()) {
      say("no page");
      context.quit(2);
    }
  }

 private:
  // Runs once: a second onFirstFrame would otherwise restart the clock and make later swap times
  // smaller than earlier ones. The clock starts before _recording is set, so no swap reads a clock
  // that has not started.
  void start() {
    if (_started) return;
    _started = true;
    _clock.start();
    {
      std::lock_guard lock(_mutex);
      _recording = true;
    }
    QFont font = QGuiApplication::font();
    font.setPixelSize(16);
    // One sample text is measured and its width is used for every bullet, so feeding costs no text
    // layout here. Bullets with fewer than four digits are given the same width.
    _textWidth = QFontMetricsF(font).horizontalAdvance(QString::fromUtf8("弹幕测试 0000"));
    // Kept shown: a shown panel ignores the event and its 5 s timer runs on.
    QObject::connect(&_tick, &QTimer::timeout, [this] { feed(); });
    _tick.start(100);
  }
  void feed() {
    if (_bare) return;
    if (auto* bus = _facade->eventManager()) bus->postEvent(app::TAQOPlayerEvent::showPanel);
    const int64_t at = app::wholeMs(_facade->player()->value().position);
    // Bullets due in one 100 ms tick, with the fraction carried over to the next. For BULLETS 35
    // this adds 0.25, so one bullet goes out on every fourth tick; for 280 about two go out per
    // tick.
    _owed += _bullets * 0.1 / 14.0;
    std::vector<app::Bullet> batch;
    for (; _owed >= 1.0; _owed -= 1.0) {
      ++_nextId;
      batch.push_back({.showTimeMs = at,
                       .text = "弹幕测试 " + std::to_string(_nextId % 10000),
                       .id = _nextId,
                       .width = _textWidth});
    }
    if (!batch.empty()) _barrage->barrageWallController()->append(batch, at);
  }
  // Stops the feed and the recording first, then computes the figures. The guard keeps a second
  // onComplete from printing and destroying again.
  void finish() {
    if (_finished) return;
    _finished = true;
    _tick.stop();
    std::vector<double> intervals;
    {
      std::lock_guard lock(_mutex);
      _recording = false;
      // Swap times are in nanoseconds, so dividing by 1e6 gives milliseconds. Starting at 1 pairs
      // each swap with the one before it and leaves the list empty for zero or one swap.
      for (size_t i = 1; i < _swaps.size(); ++i) intervals.push_back((_swaps[i] - _swaps[i - 1]) / 1e6);
    }
    std::sort(intervals.begin(), intervals.end());
    auto at = [&](double q) {
      // Picks from the sorted list by index: with 200 intervals, q 0.5 takes index 100. The clamp
      // keeps a q of 1 inside the list, and an empty list gives 0.
      return intervals.empty() ? 0.0
                               : intervals[std::min(intervals.size() - 1, static_cast<size_t>(q * intervals.size()))];
    };
    char line[160];
    std::snprintf(line, sizeof line, "frames %zu p50 %.1f p99 %.1f max %.1f", intervals.size() + 1, at(0.5), at(0.99),
                  intervals.empty() ? 0.0 : intervals.back());
    say(line);
    // The page is dropped only once the player has reported its destruction. CPU time is read
    // after that, so it includes the teardown, and quitting comes last so that both result lines
    // are out.
    _facade->destroy().then([this](const app::Outcome<app::Unit>&) {
      _host.reset();
      char cpu[64];
      std::snprintf(cpu, sizeof cpu, "cpu %.2f", cpuSeconds());
      say(cpu);
      _context.quit(0);
    });
  }

  pellam::AppContext& _context;
  QQuickWindow* _window;
  int _bullets;
  bool _bare;
  std::shared_ptr<app::SelvoPlayerController> _facade;
  std::shared_ptr<app::BarrageController> _barrage;
  std::unique_ptr<app::PluginPageHost> _host;
  QTimer _tick;
  QElapsedTimer _clock;
  std::mutex _mutex;
  std::vector<qint64> _swaps;
  bool _recording = false;
  bool _started = false;
  bool _finished = false;
  // Bullets due but not yet sent; below 1 between ticks.
  double _owed = 0.0;
  double _textWidth = 100.0;
  int64_t _nextId = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read from the end. For "clip.mp4 140 bare" argc is 4 and given is 3, so the
  // source is argv[1] and the count argv[2]. A count that is not a number becomes 0, which feeds
  // no bullets.
  const bool bare = argc >= 2 && std::string(argv[argc - 1]) == "bare";
  const int given = argc - (bare ? 1 : 0);
  if (given < 3) {
    std::fprintf(stderr, "usage: %s SOURCE BULLETS [bare]\n", argv[0]);
    return 64;
  }
  const std::string source = argv[given - 2];
  const int bullets = std::atoi(argv[given - 1]);
  std::unique_ptr<Bench> bench;
  return pellam::runApp(argc, argv, [&](pellam::AppContext& context) {
    // value(0) yields null when there is no top-level window, where indexing the empty list would
    // be invalid; the cast also yields null for a window of another kind.
    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
    if (window == nullptr) {
      say("no window");
      context.quit(2);
      return;
    }
    bench = std::make_unique<Bench>(context, window, source, bullets, bare);
    // Destroys the page and player while the application object still exists. Left to the end of
    // main, that would happen after runApp has returned.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [&bench] { bench.reset(); });
  });
}
