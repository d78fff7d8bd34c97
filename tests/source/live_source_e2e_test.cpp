// A live HLS stream written by `ffmpeg -re` into nginx's folder while the
// data source plays it through the download stack: the source judges it
// live, routes its packets as they come, and with a backlog catches up by
// speeding up and then dropping to the play threshold.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::FFmpegMediaTrack;
using velora::sourcetest::RecordingTrack;
using velora::sourcetest::SourceTestBoard;

class SpeedPlayer final : public velora::DataSourcePlayer {
 public:
  void seekFinished() override {}
  int64_t getVideoDurationUs() override { return 0; }
  bool isPlaying() override { return playing; }
  void setPlaybackSpeed(float speed, bool) override {
    std::lock_guard guard(mutex);
    speeds.push_back(speed);
  }
  std::atomic<bool> playing{false};
  std::mutex mutex;
  std::vector<float> speeds;
};

// `ffmpeg -re` writing a sliding HLS playlist; killed at the end.
class LiveWriter {
 public:
  explicit LiveWriter(const std::string& folder) {
    std::filesystem::create_directories(folder);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string playlist = folder + "/index.m3u8";
      const std::string segments = folder + "/seg%d.ts";
      ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
               "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "4",
               "-hls_flags", "delete_segments", "-hls_segment_filename", segments.c_str(), playlist.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LiveWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Segments listed by the playlist now.
int ListedSegments(const std::string& playlist) {
  std::ifstream in(playlist);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.ends_with(".ts") ? 1 : 0;
  return count;
}

class LiveSourceTest : public RealStackFixture {
 protected:
  void TearDown() override {
    if (source) source->stop();
    source.reset();
    RealStackFixture::TearDown();
  }

  // Outlives the source: its threads call the player until it stops.
  SpeedPlayer player;
  std::shared_ptr<FFmpegDataSource> source;
};

TEST_F(LiveSourceTest, LiveHlsFromFfmpegIsJudgedLiveRoutedAndCaughtUp) {
  netpeer::NginxPeer nginx(std::vector<std::pair<std::string, std::string>>{{"live/.keep", ""}});
  LiveWriter writer(nginx.wwwPath() + "/live");
  // The stream is live once a few segments are out (hang guard only; the
  // writer runs in real time).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ListedSegments(nginx.wwwPath() + "/live/index.m3u8") < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto settings = std::make_shared<velora::VeloraSettings>();
  settings->__setPresetValue("vl_ds_retry_sleep", "0");
  settings->set("rw.instance.enable_live_catch_up_frame", "1");
  auto board = std::make_shared<SourceTestBoard>();
  auto made = std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
  auto madeMutex = std::make_shared<std::mutex>();
  auto clock = std::make_shared<turbo::testkit::FakeClock>(1000000);
  source = std::make_shared<FFmpegDataSource>(nginx.url("/live/index.m3u8"), settings,
                                              velora::sourcetest::recordingTrackFactory(board, made, madeMutex), clock);
  source->setMediaPlayer(&player);
  ASSERT_EQ(source->init(), 0);
  ASSERT_TRUE(source->isLiveSource());
  ASSERT_NE(source->getLiveControlParam(), nullptr);
  // The thresholds move with the stream's stalls: read them at each step.
  auto param = [&] { return *source->getLiveControlParam(); };
  ASSERT_EQ(made->size(), 2u);
  RecordingTrack* video =
      (*made)[0]->getTrackType() == FFmpegMediaTrack::kTypeVideo ? (*made)[0].get() : (*made)[1].get();
  RecordingTrack* audio = video == (*made)[0].get() ? (*made)[1].get() : (*made)[0].get();

  // Packets keep coming from the growing playlist.
  ASSERT_TRUE(source->start());
  const auto routed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (video->queued.load() < 50 || audio->queued.load() < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), routed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // First buffering over, playing, then a backlog above the speed-up line.
  audio->bufferedUs = param().firstUs;
  video->bufferedUs = param().firstUs;
  source->checkBufferingState();
  source->checkBufferingState();
  ASSERT_FALSE(source->isBuffering());
  player.playing = true;
  audio->bufferedUs = param().speedupUs + 100000;
  video->bufferedUs = param().speedupUs + 100000;
  source->checkBufferingState();
  EXPECT_TRUE(source->isSpeedingUp());
  // A backlog far past the drop line, long after any drop: catch up.
  clock->advanceUs(6000000);
  video->firstRawUs = 7000000;
  audio->bufferedUs = param().dropUs + 1000000;
  video->bufferedUs = param().dropUs + 1000000;
  source->checkBufferingState();
  EXPECT_EQ(source->getCatchUpCount(), 1);
  EXPECT_EQ(video->dropToMaxUs.load(), param().playUs);
  // Back at the play line: normal speed again.
  audio->bufferedUs = param().playUs;
  video->bufferedUs = param().playUs;
  source->checkBufferingState();
  EXPECT_FALSE(source->isSpeedingUp());
  std::lock_guard lock(player.mutex);
  ASSERT_FALSE(player.speeds.empty());
  EXPECT_FLOAT_EQ(player.speeds.front(), static_cast<float>(param().speedupSpeed));
  EXPECT_FLOAT_EQ(player.speeds.back(), 1.0f);
  // Before the writer and nginx go.
  source->stop();
}

}  // namespace
}  // namespace e2etest
