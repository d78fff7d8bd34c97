// The app's play in the runner's window, for the screen test: plays one
// source through the app's player controller and prints what it sees.
//
//   pellam_app_player SOURCE
//
// Prints "event <name>" per state event (value updates left out),
// "position <ms>" per progress event while playing, "paused <ms>" (the
// controller's position) once paused past 3 s, then waits for a "go" line
// on standard input before playing on; "completed" at the end (then waits
// for "go"), the last two once the window has shown a frame drawn after
// them; "released" once the player is disposed; then the window closes
// once it has shown a frame.
// A failed start prints "failed <code>" and ends with 2. Once the first
// picture is on screen it prints "first_frame_us <us>", timed from the start
// of the play (for the benchmark's report).

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/lib/app.h"
#include "pellam/runner.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Probe {
 public:
  Probe(pellam::AppContext& context, std::string source) : _context(context), _source(std::move(source)) {}

  void start() {
    _stdin = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(_stdin.get(), &QSocketNotifier::activated, [this] { readInput(); });
    _started = std::chrono::steady_clock::now();
    _player = app::playInWindow(
        _context, _source, [this](const app::VideoStateEvent& event) { onEvent(event); },
        [this](const app::Failure& failure) {
          say("failed " + failure.code);
          _context.quit(2);
        });
  }

 private:
  enum class Step { kPlaying, kPaused, kResumed, kCompleted, kDone };

  void onEvent(const app::VideoStateEvent& event) {
    if (event.name == "onPlayerValueUpdate" || _step == Step::kDone) return;
    say("event " + event.name);
    if (event.name == "onFirstFrame") {
      _context.afterNextFrame([started = _started] {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        say("first_frame_us " + std::to_string(us.count()));
      });
    }
    if (event.name == "onProgressUpdate" && (_step == Step::kPlaying || _step == Step::kResumed)) {
      const int64_t ms = app::wholeMs(_player->value().position);
      say("position " + std::to_string(ms));
      if (_step == Step::kPlaying && ms >= 3000) {
        _step = Step::kPaused;
        _player->pause().then([this](const app::Outcome<app::Unit>&) {
          const std::string line = "paused " + std::to_string(app::wholeMs(_player->value().position));
          _context.afterNextFrame([line] { say(line); });
        });
      }
    } else if (event.name == "onComplete") {
      _step = Step::kCompleted;
      _context.afterNextFrame([] { say("completed"); });
    } else if (event.name == "onError") {
      release();
    }
  }

  void readInput() {
    char chunk[64];
    if (::read(0, chunk, sizeof chunk) <= 0) {
      _stdin->setEnabled(false);
      return;
    }
    if (_step == Step::kPaused) {
      _step = Step::kResumed;
      _player->play();
    } else if (_step == Step::kCompleted) {
      release();
    }
  }

  void release() {
    _step = Step::kDone;
    const auto id = _player->textureId();
    _player->dispose().then([this, id](const app::Outcome<app::Unit>&) {
      // The library's statistics release the channel too; a second
      // release does nothing.
      if (id) {
        _player->platform().releaseExtendChannel(*id).then([this](const app::Outcome<app::Unit>&) {
          _context.showTexture(0);
          say("released");
          // An error event may end the play before the window is exposed:
          // it closes after a frame, so the runner has said it is ready.
          _context.afterNextFrame([&context = _context] { context.quit(0); });
        });
      }
    });
  }

  pellam::AppContext& _context;
  const std::string _source;
  std::shared_ptr<app::VideoPlayerController> _player;
  std::unique_ptr<QSocketNotifier> _stdin;
  Step _step = Step::kPlaying;
  std::chrono::steady_clock::time_point _started;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE\n", argv[0]);
    return 64;
  }
  const std::string source = argv[argc - 1];
  std::unique_ptr<Probe> probe;
  const int code = pellam::runApp(argc, argv, [&](pellam::AppContext& context) {
    probe = std::make_unique<Probe>(context, source);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [&probe] { probe.reset(); });
    probe->start();
  });
  return code;
}
