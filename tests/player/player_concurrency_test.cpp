// Relays racing the stop: threads of the data source's and the renderer's
// kind call the relays while the owner stops the player. Nothing reaches the
// observer after its stop report, the main queue is never blocked on a
// relay, and the race detector sees the handlers, the observer lock and the
// stop agree.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "tests/player/player_test_support.h"

extern "C" const char* __tsan_default_suppressions() { return "race:libavutil.so\nrace:libavcodec.so\n"; }

namespace playertest {
namespace {

class PlayerRelayConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/player_conc_XXXXXX";
    dir = new std::string(::mkdtemp(pattern));
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc2=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
                           "-preset veryfast -pix_fmt yuv420p -c:a aac '" +
                           *dir + "/av.mp4'")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) std::system(("rm -rf '" + *dir + "'").c_str());
    delete dir;
  }
  static std::string* dir;
};

std::string* PlayerRelayConcurrencyTest::dir = nullptr;

TEST_F(PlayerRelayConcurrencyTest, NothingReachesTheObserverAfterStop) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto settings = std::make_shared<velora::VeloraSettings>();
    TestPlatformDelegate delegate;
    RecordingStatsProvider stats;
    RecordingObserver observer;
    auto player = std::make_shared<r2::MediaPlayer>(*dir + "/av.mp4", &delegate, &stats, settings);
    player->setObserver(&observer);
    ASSERT_EQ(player->prepare(false, 0), 0);
    ASSERT_EQ(player->start(), 0);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        auto positions = std::make_shared<std::map<int, int>>(std::map<int, int>{{0, t}});
        for (int i = 0; !done.load(); ++i) {
          switch ((i + t) % 6) {
            case 0:
              player->onRetry(t, i);
              break;
            case 1:
              player->bufferingUpdate(i % 100);
              break;
            case 2:
              player->bufferingStateUpdate(i % 2 == 0, 1);
              break;
            case 3:
              player->dropFrame(i);
              break;
            case 4:
              player->onCachedPositionsUpdate(positions, true);
              break;
            default:
              player->firstRenderAfterSurfaceChanged();
              break;
          }
        }
      });
    }
    // Stop once the relays are flowing.
    ASSERT_TRUE(observer.waitForPrefix("retry ") != "");
    player->stop(false);
    done = true;
    for (auto& thread : threads) thread.join();

    const auto events = observer.events();
    int stopped = -1;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].name == "stopped") stopped = static_cast<int>(i);
    }
    ASSERT_GE(stopped, 0);
    EXPECT_EQ(static_cast<size_t>(stopped), events.size() - 1) << events.back().name;
    for (int i = 0; i < stopped; ++i) {
      const auto& event = events[static_cast<size_t>(i)];
      if (event.name.rfind("size ", 0) == 0) continue;  // sent on the track's thread
      ASSERT_EQ(event.thread, "velora_Main");
    }
    player.reset();
  }
}

// Two playing players hand their outputs back and forth while the render and
// audio threads pull from them: every exchange completes, and after an even
// number each player holds its own consumers again.
TEST_F(PlayerRelayConcurrencyTest, ConsumerExchangeRacesRendering) {
  auto settings = std::make_shared<velora::VeloraSettings>();
  TestPlatformDelegate delegate;
  RecordingStatsProvider stats;
  RecordingObserver firstObserver;
  RecordingObserver secondObserver;
  std::vector<std::shared_ptr<r2::MediaPlayer>> players;
  for (RecordingObserver* observer : {&firstObserver, &secondObserver}) {
    auto player = std::make_shared<r2::MediaPlayer>(*dir + "/av.mp4", &delegate, &stats, settings);
    player->setObserver(observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(false, 0), 0);
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(player->play());
    players.push_back(player);
  }
  ASSERT_TRUE(firstObserver.waitFor("renderStarting 0"));
  auto video = players[0]->videoPlayer()->getConsumer();
  auto audio = players[0]->audioPlayer()->getConsumer();
  for (int i = 0; i < 40; ++i) {
    players[0]->exchangeVideoConsumer(*players[1]);
    players[0]->exchangeAudioConsumer(*players[1]);
  }
  EXPECT_EQ(players[0]->videoPlayer()->getConsumer().get(), video.get());
  EXPECT_EQ(players[0]->audioPlayer()->getConsumer().get(), audio.get());
  EXPECT_EQ(video->mediaPlayer(), static_cast<velora::MediaPlayer*>(players[0].get()));
  for (auto& player : players) player->stop(false);
  EXPECT_EQ(stats.records().size(), 2u);
}

// A seek asked by the owner while a track player reports the last one over:
// both sides keep the seek's start time under one lock, so a debug line of the
// request and the report's bookkeeping never meet on it.
TEST_F(PlayerRelayConcurrencyTest, SeekRequestsRaceTheSeekOverReports) {
  turbo::setRuntimeLogLevel(turbo::kLogDebug);
  auto settings = std::make_shared<velora::VeloraSettings>();
  TestPlatformDelegate delegate;
  RecordingStatsProvider stats;
  RecordingObserver observer;
  auto player = std::make_shared<r2::MediaPlayer>(*dir + "/av.mp4", &delegate, &stats, settings);
  player->setObserver(&observer);
  ASSERT_EQ(player->prepare(false, 0), 0);
  ASSERT_EQ(player->start(), 0);

  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  std::thread reporter([&] {
    while (!done.load()) {
      player->onSeekOver(nullptr, player->nowUs());
      ++reports;
    }
  });
  // The requests start once the reports flow, so that the two overlap.
  while (reports.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(player->seekTo((i % 8) * 100000, false, false));
  done = true;
  reporter.join();
  EXPECT_EQ(player->seekCounters().startCount, 40);
  player->stop(false);
}

}  // namespace
}  // namespace playertest
