// A stand-in for the app that speaks only the channels: plays one source in
// the runner's window and prints what it sees, so a screen test can follow.
//
//   pellam_scripted_player URL
//
// Prints "event <map>" per event of either channel, "position <ms>" every
// 300 ms while playing, "seek <ms>" once past 1 s, "paused <ms>" once paused
// past 4.5 s (then waits for a "go" line on standard input before playing
// on), "completed" at the end (then waits for "go"), the last two once the
// window has shown a frame drawn after them, "latency_us p50 <us> p99 <us>
// n <calls>" for the position calls, and "released" once the player is
// disposed and released; then the window closes once it has shown a frame.
// An error event ends the play the same way.

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <memory>
#include <string>
#include <unistd.h>

#include "pellam/runner.h"
#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"

namespace {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueMap;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Script {
 public:
  enum class Step { kStarting, kPlaying, kPaused, kResumed, kCompleted, kReleasing, kDone };

  Script(pellam::AppContext& context, std::string url) : _context(context), _url(std::move(url)) {}

  void start() {
    _stdin = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(_stdin.get(), &QSocketNotifier::activated, [this] { readInput(); });
    call("init", {}, [this](const MethodReply&) {
      call("create", Value(ValueMap{{"uri", Value(_url)}}), [this](const MethodReply& reply) { created(reply); });
    });
  }

 private:
  void call(const std::string& method, Value arguments, std::function<void(const MethodReply&)> then) {
    _context.plugins.messenger().invoke(std::string(embedding::kVideoPlayerChannel), {method, std::move(arguments)},
                                        std::move(then));
  }
  Value id() const { return Value(ValueMap{{"textureId", Value(_textureId)}}); }

  void created(const MethodReply& reply) {
    const Value* id = reply.value.find("textureId");
    if (reply.kind != MethodReply::Kind::kSuccess || id == nullptr || id->asInt64() == nullptr) {
      say("create failed " + reply.debugString());
      _context.quit(2);
      return;
    }
    _textureId = *id->asInt64();
    _context.showTexture(_textureId);
    for (bool extend : {false, true}) {
      const std::string name =
          extend ? embedding::extendEventsChannel(_textureId) : embedding::videoEventsChannel(_textureId);
      embedding::listenToEvents(_context.plugins.messenger(), name,
                                [this](const embedding::Event& e) { onEvent(e.value); });
    }
    _poll.setInterval(300);
    QObject::connect(&_poll, &QTimer::timeout, [this] { poll(); });
  }

  void onEvent(const Value& event) {
    say("event " + event.debugString());
    const std::string* name = event.find("event") ? event.find("event")->asString() : nullptr;
    if (name == nullptr || _step == Step::kReleasing || _step == Step::kDone) return;
    if (*name == "initialized" && _step == Step::kStarting) {
      _step = Step::kPlaying;
      call("play", id(), [](const MethodReply&) {});
      _poll.start();
    } else if (*name == "onPause" && _step == Step::kPaused) {
      call("position", id(), [this](const MethodReply& reply) {
        const int32_t* ms = reply.value.asInt32();
        const std::string line = "paused " + std::to_string(ms != nullptr ? *ms : -2);
        _context.afterNextFrame([line] { say(line); });
      });
    } else if (*name == "completed") {
      _step = Step::kCompleted;
      _poll.stop();
      // Said once the window shows what the player last handed over.
      _context.afterNextFrame([] { say("completed"); });
    } else if (*name == "onError") {
      release();
    }
  }

  void poll() {
    if (_step != Step::kPlaying && _step != Step::kResumed) return;
    const auto asked = std::chrono::steady_clock::now();
    call("position", id(), [this, asked](const MethodReply& reply) {
      _latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count());
      const int32_t* ms = reply.value.asInt32();
      if (ms == nullptr || (_step != Step::kPlaying && _step != Step::kResumed)) return;
      say("position " + std::to_string(*ms));
      if (!_seeked && *ms >= 1000) {
        _seeked = true;
        say("seek 3000");
        call("seekTo", Value(ValueMap{{"textureId", Value(_textureId)}, {"location", Value(int32_t{3000})}}),
             [](const MethodReply&) {});
      } else if (_step == Step::kPlaying && _seeked && *ms >= 4500) {
        _step = Step::kPaused;
        call("pause", id(), [](const MethodReply&) {});
      }
    });
  }

  void readInput() {
    char chunk[64];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      _stdin->setEnabled(false);
      return;
    }
    if (_step == Step::kPaused) {
      _step = Step::kResumed;
      call("play", id(), [](const MethodReply&) {});
    } else if (_step == Step::kCompleted) {
      release();
    }
  }

  void release() {
    _step = Step::kReleasing;
    _poll.stop();
    call("dispose", id(), [this](const MethodReply&) {
      call("releaseExtendChannel", id(), [this](const MethodReply&) {
        _step = Step::kDone;
        _context.showTexture(0);
        sayLatencies();
        say("released");
        // A file that is not media fails fast, maybe before the window is
        // exposed: it closes after a frame, so the runner has said it is ready.
        _context.afterNextFrame([&context = _context] { context.quit(0); });
      });
    });
  }

  // Call-to-answer times of "position", for the benchmark's report.
  void sayLatencies() {
    if (_latencies.empty()) return;
    std::sort(_latencies.begin(), _latencies.end());
    auto at = [this](double q) { return _latencies[static_cast<size_t>(q * (_latencies.size() - 1))]; };
    say("latency_us p50 " + std::to_string(at(0.5)) + " p99 " + std::to_string(at(0.99)) + " n " +
        std::to_string(_latencies.size()));
  }

  pellam::AppContext& _context;
  const std::string _url;
  std::vector<double> _latencies;
  Step _step = Step::kStarting;
  int64_t _textureId = 0;
  bool _seeked = false;
  QTimer _poll;
  std::unique_ptr<QSocketNotifier> _stdin;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 64;
  }
  const std::string url = argv[argc - 1];
  std::unique_ptr<Script> script;
  const int code = pellam::runApp(argc, argv, [&](pellam::AppContext& context) {
    script = std::make_unique<Script>(context, url);
    // Gone while the application still is.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [&script] { script.reset(); });
    script->start();
  });
  return code;
}
