#pragma once

// Doubles of what the owner of a player core hands it, for the player's
// tests: an observer that records every event with the thread it came on, a
// platform delegate that makes the pipeline's CPU test consumer and the audio
// consumer over the paced null output unit, and a statistics provider that
// keeps the uploaded records. Tests only; all thread-safe.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/player/media_player_observer.h"
#include "ostreo/r2/src/player/player_delegates.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

namespace playertest {

inline std::string CurrentThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

// The seed of a test's random seek targets: PLAYER_SEEK_SEED replays the
// targets of a run that failed, otherwise each run draws its own.
inline unsigned SeekSeed() {
  const char* text = std::getenv("PLAYER_SEEK_SEED");
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                          : std::random_device{}();
}

// The seed as a failure of the running test shows it, with the line that
// runs the same targets again.
inline std::string SeekSeedTrace(unsigned seed) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "*";
  return "seed " + std::to_string(seed) + " (replay: PLAYER_SEEK_SEED=" + std::to_string(seed) +
         " --gtest_filter=" + name + ")";
}

struct Event {
  std::string name;
  std::string thread;
};

// Records each observer call as one text. Waits are for the test thread only;
// the observer itself never blocks or sleeps.
class RecordingObserver : public velora::MediaPlayerObserver {
 public:
  using Player = r2::MediaPlayer;

  void onEndOfStream(Player*) override { add("endOfStream"); }
  void onErrorOfStream(Player*, int error, int extra) override {
    add("error " + std::to_string(error) + " " + std::to_string(extra));
  }
  void onPrepareEnd(Player*, bool async, int result) override {
    add(std::string("prepareEnd ") + (async ? "async " : "sync ") + std::to_string(result));
  }
  void onStopped(Player*) override { add("stopped"); }
  void onSeekCompleted(Player*) override { add("seekCompleted"); }
  void onFirstPreRender(Player*, int64_t) override { add("firstPreRender"); }
  void onSeekPreRender(Player*, int64_t) override { add("seekPreRender"); }
  void onBufferingStateUpdate(Player*, bool start) override { add(start ? "bufferingStart" : "bufferingEnd"); }
  void onRenderStarting(Player*, int frameCount, int64_t) override {
    add("renderStarting " + std::to_string(frameCount));
  }
  void onFirstRenderAfterSurfaceChanged(Player*) override { add("surfaceRender"); }
  void onAutoReplay(Player*) override { add("autoReplay"); }
  void onStatT3(Player*, int64_t, int64_t, int64_t) override { add("statT3"); }
  void onLoopOfStream(Player*) override { add("loop"); }
  void onAudioNoDriver(Player*) override { add("audioNoDriver"); }
  void onVideoSizeChanged(Player*, int width, int height) override {
    add("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void onDropFrame(Player*, int value) override { add("dropFrame " + std::to_string(value)); }
  void onRetry(Player*, int a, int b) override { add("retry " + std::to_string(a) + " " + std::to_string(b)); }
  void onDownloadSpeed(Player*, int speed) override { add("speed " + std::to_string(speed)); }
  void onSEIFramePlayed(Player*, const std::shared_ptr<velora::VideoSEIInfo>&, int64_t timeMs) override {
    add("sei " + std::to_string(timeMs));
  }
  void onCachedPositionsUpdate(Player*, std::map<int, int>& positions, bool flag) override {
    std::string text = "cached";
    for (const auto& [from, to] : positions) {
      text.append(" ").append(std::to_string(from)).append("-").append(std::to_string(to));
    }
    text.append(flag ? " 1" : " 0");
    add(std::move(text));
  }
  void onInterceptRequest(Player*, const std::string& info) override { add("intercept " + info); }
  void onPreviewTsDownloaded(Player*, const std::string& info) override { add("preview " + info); }
  void onAddPluginSubtitleResult(Player*, const std::shared_ptr<velora::PluginSubtitle>&, int result) override {
    add("subtitleResult " + std::to_string(result));
  }
  void getHttpProxyInfo(Player*, const std::string& url, int& proxy, std::string& host, int& port,
                        std::string&) override {
    add("proxy " + url);
    proxy = 1;
    host = "127.0.0.1";
    port = 3128;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events()) n += e.name == name ? 1 : 0;
    return n;
  }
  // Index of the first event of that name, or -1.
  int indexOf(const std::string& name) const {
    const auto all = events();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  // The first event whose name begins with `prefix`; empty when none came
  // within the hang guard.
  std::string waitForPrefix(const std::string& prefix, std::chrono::seconds guard = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, guard, [&] {
      for (const auto& e : events_) {
        if (e.name.rfind(prefix, 0) == 0) {
          found = e.name;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // False when `n` events of that name did not come within the hang guard.
  bool waitFor(const std::string& name, size_t n = 1, std::chrono::seconds guard = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.name == name ? 1 : 0;
      return c >= n;
    });
  }

 private:
  void add(std::string name) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::move(name), CurrentThreadName()});
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// A picture the CPU consumer drew: pre-render or not, its time and the MD5
// of its BGRA form (as `ffmpeg -vf format=bgra -f framemd5` prints it).
struct Presented {
  bool preRender = false;
  int64_t timeUs = 0;
  std::string bgraMd5;
  int64_t shownAtUs = 0;  // steady clock
};

std::string BgraMd5(const AVFrame* frame);

// Makes the consumers the pipeline offers for tests; each can be refused.
class TestPlatformDelegate : public velora::PlatformDelegate {
 public:
  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player, bool) override;
  turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer*) override {
    ++audioAsked;
    if (refuseAudio) return nullptr;
    return d2::PlatformObjectFactory::createAudioConsumer(nullptr);
  }

  std::vector<Presented> presented() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }
  size_t preRenderCount() const {
    size_t n = 0;
    for (const auto& p : presented()) n += p.preRender ? 1 : 0;
    return n;
  }
  bool waitForPreRenders(size_t n, std::chrono::seconds guard = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      size_t c = 0;
      for (const auto& p : presented_) c += p.preRender ? 1 : 0;
      return c >= n;
    });
  }

  bool refuseVideo = false;
  bool refuseAudio = false;
  std::atomic<int> videoAsked{0};
  std::atomic<int> audioAsked{0};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Presented> presented_;
};

class RecordingStatsProvider : public velora::StatisticsProvider {
 public:
  void upload(const std::shared_ptr<velora::VeloraStat>& stat) override {
    velora::StatMap map;
    stat->getStat(map);
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(map));
  }
  std::vector<velora::StatMap> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<velora::StatMap> records_;
};

}  // namespace playertest
