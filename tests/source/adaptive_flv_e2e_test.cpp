// Adaptive switching of a live FLV end to end: ffmpeg encodes a test
// pattern at a constant bit rate into FLV, a Python server relays it over
// chunked HTTP, and the data source plays it through the download stack
// with recording tracks. A stall (the tracks run dry) makes the switcher
// measure the real download speed and pick the variant its table asks
// for; the player hears the downgrade and the server sees the new
// variant's request. The switcher never goes up. Buffering is driven by
// the tracks' buffered time; time spent in stalls runs on a fake clock.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_paths.h"

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::sourcetest::RecordingTrack;
using velora::sourcetest::SourceTestBoard;

// Hang guard only: every wait ends on an event long before it.
constexpr auto kAdaptiveHangGuard = std::chrono::seconds(60);

struct SwitchSeen {
  int kind = 0;
  int steps = 0;
  std::string id;
};

class AdaptivePlayer final : public velora::DataSourcePlayer {
 public:
  void seekFinished() override {}
  int64_t getVideoDurationUs() override { return 0; }
  void onAdaptiveStreamSwitch(int kind, int steps, const std::string& id) override {
    std::lock_guard guard(mutex);
    switches.push_back({kind, steps, id});
    changed.notify_all();
  }
  void bufferingStateUpdate(bool start, int64_t) override {
    std::lock_guard guard(mutex);
    (start ? starts : ends) += 1;
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kAdaptiveHangGuard, done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SwitchSeen> switches;
  int starts = 0;
  int ends = 0;
};

// Polls a condition that another process or a download changes; the
// bound is a hang guard only.
bool EventuallyTrue(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kAdaptiveHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class AdaptiveFlvTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    dir = new netpeer::TempDir();
    serverLog = new std::string(dir->File("requests.log"));
    // About 41 kB/s: 300 kbit/s of video held constant, 32 kbit/s of audio.
    server = new netpeer::PeerProcess(
        {"python3", std::string(testsupport::SourceDir()) + "/tests/source/peers" + "/chunked_flv_server.py",
         *serverLog, "300k"},
        true);
  }
  static void TearDownTestSuite() {
    delete server;
    delete serverLog;
    delete dir;
  }
  void TearDown() override {
    if (source) source->stop();
    source.reset();
    RealStackFixture::TearDown();
  }

  static std::string Url(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/live/" + name + ".flv";
  }
  // One variant of the adaptive information option.
  static std::string Variant(const std::string& name, int bitRate, const char* codec = "h264") {
    return R"({"id":")" + name + R"(","url":")" + Url(name) + R"(","bit_rate":)" + std::to_string(bitRate) +
           R"(,"codec":")" + codec + R"(","expire_time":9000000000})";
  }
  static int RequestsFor(const std::string& name) {
    std::istringstream in(dir->Read("requests.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "/live/" + name + ".flv" ? 1 : 0;
    return n;
  }

  // Opens the `playing` variant with the variants given and starts it with
  // full tracks: no buffering yet.
  void Play(const std::string& playing, const std::string& variants) {
    settings = std::make_shared<velora::VeloraSettings>();
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    settings->set("rw.instance.enable_adaptive_stream", "1");
    settings->set("rw.instance.adaptive_stream_info", "[" + variants + "]");
    // A stall counts at once, checks follow it within a millisecond, and
    // the speed is the last 3 s of the download.
    settings->set("rw.instance.adaptive_stream_config",
                  "buffer_count=1&buffer_duration=1&interval_time=1&time_range=3");
    board = std::make_shared<SourceTestBoard>();
    made = std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
    source = std::make_shared<FFmpegDataSource>(
        Url(playing), settings, velora::sourcetest::recordingTrackFactory(board, made, std::make_shared<std::mutex>()),
        clock);
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    ASSERT_EQ(made->size(), 2u);
    Fill(10000000);
    ASSERT_TRUE(source->start());
  }
  void Fill(int64_t us) {
    for (const auto& track : *made) track->bufferedUs = us;
  }
  // Lets the download run until `bytes` more arrived.
  bool DownloadMore(int64_t bytes) {
    const int64_t target = source->getDownloadNetworkBytes() + bytes;
    return EventuallyTrue([&] { return source->getDownloadNetworkBytes() >= target; });
  }
  // The tracks run dry; the buffering check's next pass starts a stall.
  void Stall() {
    int before = 0;
    {
      std::lock_guard guard(player.mutex);
      before = player.starts;
    }
    // Past the switcher's quiet time since it was set up.
    clock->advanceUs(2000000);
    Fill(0);
    ASSERT_TRUE(player.waitFor([&] { return player.starts > before; }));
    ASSERT_TRUE(source->isBuffering());
  }
  // The tracks fill up again; the stall ends with a reason.
  void EndStall() {
    int before = 0;
    {
      std::lock_guard guard(player.mutex);
      before = player.ends;
    }
    clock->advanceUs(500000);
    Fill(10000000);
    ASSERT_TRUE(player.waitFor([&] { return player.ends > before; }));
  }
  std::string Committed(const std::string& key) {
    auto stat = std::make_shared<velora::VeloraStat>(3);
    source->statCommit(false, stat);
    return stat->get(key);
  }

  static netpeer::TempDir* dir;
  static std::string* serverLog;
  static netpeer::PeerProcess* server;
  std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>(1000000);
  AdaptivePlayer player;
  std::shared_ptr<velora::VeloraSettings> settings;
  std::shared_ptr<SourceTestBoard> board;
  std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made;
  std::shared_ptr<FFmpegDataSource> source;
};

netpeer::TempDir* AdaptiveFlvTest::dir = nullptr;
std::string* AdaptiveFlvTest::serverLog = nullptr;
netpeer::PeerProcess* AdaptiveFlvTest::server = nullptr;

// The measured speed is about 41 kB/s, 330 kbit/s: each row's variants put
// that speed well inside one band of the table.
TEST_F(AdaptiveFlvTest, StallDowngradesToTheVariantTheMeasuredSpeedCarries) {
  struct Case {
    const char* what;
    const char* playing;
    std::string variants;
    int steps;
    const char* target;
  };
  const std::vector<Case> cases = {
      // From the top, the first lower variant below 330 kbit/s is two down.
      {"two steps", "a_high",
       Variant("a_low", 100000) + "," + Variant("a_mid", 1500000) + "," + Variant("a_high", 3000000), 2, "a_low"},
      // The next lower variant already fits: one step.
      {"one step", "b_high",
       Variant("b_low", 50000) + "," + Variant("b_mid", 150000) + "," + Variant("b_high", 3000000), 1, "b_mid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Play(c.playing, c.variants);
    ASSERT_TRUE(source->hasStreamAdapter());
    // Three seconds of download fill the speed window.
    ASSERT_TRUE(DownloadMore(120000));
    Stall();
    ASSERT_TRUE(player.waitFor([&] { return !player.switches.empty(); }));
    {
      std::lock_guard guard(player.mutex);
      ASSERT_EQ(player.switches.size(), 1u);
      EXPECT_EQ(player.switches[0].kind, 1);
      EXPECT_EQ(player.switches[0].steps, c.steps);
      EXPECT_EQ(player.switches[0].id, c.target);
    }
    // The download side goes to the new variant's URL.
    EXPECT_TRUE(EventuallyTrue([&] { return RequestsFor(c.target) >= 1; }));
    // The stall's end with a reason completes the switch.
    EndStall();
    EXPECT_EQ(Committed("an_sa_stc"), "1");
    EXPECT_EQ(Committed("an_sa_dc"), "1");
    EXPECT_EQ(Committed("an_sa_as"), std::to_string(c.steps));
    EXPECT_EQ(Committed("an_sa_sc"), "1");
    EXPECT_EQ(Committed("an_sa_fc"), "");
    source->stop();
    source.reset();
    std::lock_guard guard(player.mutex);
    player.switches.clear();
  }
}

TEST_F(AdaptiveFlvTest, NoSwitchWhenTooSlowOrAtTheLowestVariant) {
  struct Case {
    const char* what;
    const char* playing;
    std::string variants;
    const char* evidence;  // a log line of the check that decided, if any
  };
  const std::vector<Case> cases = {
      // 330 kbit/s is below every variant's half rate: the check waits.
      {"too slow", "c_high", Variant("c_low", 16000000) + "," + Variant("c_high", 32000000), "too slow speed"},
      // Playing the lowest: nothing to go down to, and never up.
      {"lowest", "d_low", Variant("d_low", 100000) + "," + Variant("d_high", 3000000), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turbo::testkit::LogCapture log;
    Play(c.playing, c.variants);
    ASSERT_TRUE(source->hasStreamAdapter());
    ASSERT_TRUE(DownloadMore(120000));
    Stall();
    if (c.evidence != nullptr) {
      ASSERT_TRUE(EventuallyTrue([&] { return log.count(c.evidence) >= 1; }));
    } else {
      // Two more seconds of stall and download.
      ASSERT_TRUE(DownloadMore(80000));
    }
    // The stall's end drops the pending checks: nothing can follow.
    EndStall();
    {
      std::lock_guard guard(player.mutex);
      EXPECT_TRUE(player.switches.empty());
    }
    EXPECT_EQ(Committed("an_sa_stc"), "");
    source->stop();
    source.reset();
    for (const char* other : {"c_low", "d_high"}) EXPECT_EQ(RequestsFor(other), 0) << other;
  }
}

TEST_F(AdaptiveFlvTest, VariantsOfAnotherCodecGiveNoSwitcher) {
  Play("e_high", Variant("e_low", 100000, "hevc") + "," + Variant("e_high", 3000000, "hevc"));
  EXPECT_FALSE(source->hasStreamAdapter());
}

}  // namespace
}  // namespace e2etest
