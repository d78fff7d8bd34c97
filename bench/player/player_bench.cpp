// The player core on a local 720p H.264/AAC file made by ffmpeg at the first
// run: the time from prepare to the first rendered picture (through the
// real data source, decoders and track players to the CPU test consumer),
// next to the wall time of `ffmpeg -i f -frames:v 1 -f null -` on the same
// file; the same from an HLS set cut from that file and served by nginx on
// the loopback, through the real download stack, next to ffmpeg's first
// frame from the same address; a precise seek to the first shown picture
// next to `ffmpeg -ss t -i f -frames:v 1 -f null -`. Each ffmpeg anchor is
// reported less ffmpeg's own process start, measured alone in the same run
// (bench/support/tool_start.h), and a table at the end prints project,
// anchor less start, whole anchor and start side by side. Also: the offset
// between a white flash and a beep made at the same media time each second;
// the delay of relays on the main queue shared by 1, 4 and 8 players; one
// statistics upload.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bench/support/tool_start.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/manager/dl_manager_factory.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/player/player_test_support.h"
#include "tests/support/net_peers.h"

namespace {

const std::string& Clip() {
  static const std::string path = [] {
    const std::string file = "/tmp/player_bench_720p.mp4";
    (void)std::system(("[ -s " + file +
                       " ] || ffmpeg -nostdin -v error -y -f lavfi -i "
                       "testsrc2=size=1280x720:rate=30:duration=10 -f lavfi -i sine=duration=10 -c:v libx264 "
                       "-preset veryfast -g 60 -pix_fmt yuv420p -c:a aac '" +
                       file + "'")
                          .c_str());
    return file;
  }();
  return path;
}

constexpr int kFirstFrameRuns = 10;

// Prepare to the first rendered picture of `url`: false when it never came.
bool TimeFirstRender(const std::string& url, const std::shared_ptr<velora::VeloraSettings>& settings, double* seconds) {
  playertest::TestPlatformDelegate delegate;
  playertest::RecordingStatsProvider stats;
  playertest::RecordingObserver observer;
  const auto start = std::chrono::steady_clock::now();
  auto player = std::make_shared<r2::MediaPlayer>(url, &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  bool shown = false;
  if (player->prepare(true, 0) == 0 && observer.waitForPrefix("prepareEnd") == "prepareEnd async 0") {
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    player->start();
    player->play();
    shown = observer.waitFor("renderStarting 0");
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  player->stop(true);
  return shown;
}

void BM_PrepareToFirstRender(benchmark::State& state) {
  const std::string& clip = Clip();
  std::vector<double> times;
  for (auto _ : state) {
    double seconds = 0;
    if (!TimeFirstRender(clip, std::make_shared<velora::VeloraSettings>(), &seconds)) {
      state.SkipWithError("no first render");
      break;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  benchanchor::RecordProject("first frame, local MP4", times);
}
BENCHMARK(BM_PrepareToFirstRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFirstFrameRuns);

void BM_FfmpegFirstFrame(benchmark::State& state) {
  const std::string& clip = Clip();
  benchanchor::RunAnchor(state, "first frame, local MP4", benchanchor::Tool::kFfmpeg,
                         [&](size_t) { return "ffmpeg -nostdin -v error -i '" + clip + "' -frames:v 1 -f null -"; });
}
BENCHMARK(BM_FfmpegFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFirstFrameRuns);

// The first six seconds of the clip as an HLS set of two-second segments
// (a key frame every two seconds), served by nginx once per measurement
// under its own folder, so that neither the player's cache nor a playlist
// it already holds serves a later measurement.
class HlsServer {
 public:
  static HlsServer& get() {
    static HlsServer server;
    return server;
  }
  std::string url(size_t run) const { return nginx_->url("/hls" + std::to_string(run) + "/index.m3u8"); }

 private:
  HlsServer() {
    const std::string dir = set_.path();
    (void)std::system(("cd '" + dir + "' && ffmpeg -nostdin -v error -y -i '" + Clip() +
                       "' -t 6 -c copy -f hls -hls_time 2 -hls_list_size 0 index.m3u8")
                          .c_str());
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      const std::string content = set_.Read(name);
      for (int run = 0; run < kFirstFrameRuns; ++run)
        files.emplace_back("hls" + std::to_string(run) + "/" + name, content);
    }
    nginx_ = std::make_unique<netpeer::NginxPeer>(files);
  }

  netpeer::TempDir set_;
  std::unique_ptr<netpeer::NginxPeer> nginx_;
};

// The download stack the player uses for network addresses, over a cache
// folder of the benchmark's own, as the player's C interface sets it up.
class DownloadStack {
 public:
  DownloadStack() {
    char tmpl[] = "/tmp/player_bench_cache.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    PlayerConfig::initStoragePath(root_ + "/storage");
    PlayerConfig::setConfigCacheDir(root_ + "/cache/");
    PlayerConfig::setConfigDownloadDir(root_ + "/downloads/");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::registerDLManagerFactory();
  }
  ~DownloadStack() {
    DLDiskCacheCleaner::dropScheduledCleans();
    velora::DLManagerWrapper::setManagerFactory(nullptr);
    PlayerConfig::setConfigCacheDir("");
    PlayerConfig::setConfigDownloadDir("");
    PlayerConfig::initStoragePath("");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  DownloadStack(const DownloadStack&) = delete;
  DownloadStack& operator=(const DownloadStack&) = delete;

 private:
  std::string root_;
};

void BM_PrepareToFirstRenderHls(benchmark::State& state) {
  const HlsServer& server = HlsServer::get();
  DownloadStack stack;
  std::vector<double> times;
  for (auto _ : state) {
    double seconds = 0;
    if (!TimeFirstRender(server.url(times.size()), std::make_shared<velora::VeloraSettings>(), &seconds)) {
      state.SkipWithError("no first render");
      break;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  benchanchor::RecordProject("first frame, HLS over HTTP", times);
}
BENCHMARK(BM_PrepareToFirstRenderHls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFirstFrameRuns);

void BM_FfmpegFirstFrameHls(benchmark::State& state) {
  const HlsServer& server = HlsServer::get();
  benchanchor::RunAnchor(state, "first frame, HLS over HTTP", benchanchor::Tool::kFfmpeg, [&](size_t run) {
    return "ffmpeg -nostdin -v error -i '" + server.url(run) + "' -frames:v 1 -f null -";
  });
}
BENCHMARK(BM_FfmpegFirstFrameHls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFirstFrameRuns);

// A paused player scrubbing by precise seeks: from the seek call to the
// landing picture drawn ahead of play. Targets step through the clip off the
// key frames, so each seek decodes from a key frame to the target.
void BM_PreciseSeekToFrame(benchmark::State& state) {
  playertest::TestPlatformDelegate delegate;
  playertest::RecordingStatsProvider stats;
  playertest::RecordingObserver observer;
  auto settings = std::make_shared<velora::VeloraSettings>();
  auto player = std::make_shared<r2::MediaPlayer>(Clip(), &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  if (player->prepare(true, 0) != 0 || observer.waitForPrefix("prepareEnd") != "prepareEnd async 0") {
    state.SkipWithError("preparation failed");
    return;
  }
  player->notifyOnPrepared(player->nowUs());
  player->startMediaTrackAndDataSource();
  player->start();
  player->play();
  if (!observer.waitFor("renderStarting 0") || !player->pause(true)) {
    state.SkipWithError("no first render");
    player->stop(true);
    return;
  }
  size_t seeks = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const int64_t targetUs = 1500000 + static_cast<int64_t>(seeks % 7) * 1100000;
    const size_t preRenders = delegate.preRenderCount();
    const auto start = std::chrono::steady_clock::now();
    if (!player->seekTo(targetUs, false, true) || !delegate.waitForPreRenders(preRenders + 1)) {
      state.SkipWithError("seek did not land");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    ++seeks;
    observer.waitFor("seekCompleted", seeks);
  }
  benchanchor::RecordProject("precise seek, local MP4", times);
  player->stop(true);
}
BENCHMARK(BM_PreciseSeekToFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(14);

void BM_FfmpegSeekFrame(benchmark::State& state) {
  const std::string& clip = Clip();
  benchanchor::RunAnchor(state, "precise seek, local MP4", benchanchor::Tool::kFfmpeg, [&](size_t seeks) {
    const double target = 1.5 + static_cast<double>(seeks % 7) * 1.1;
    return "ffmpeg -nostdin -v error -ss " + std::to_string(target) + " -i '" + clip + "' -frames:v 1 -f null -";
  });
}
BENCHMARK(BM_FfmpegSeekFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(14);

// A clip whose picture is white for the first frame of each second and
// whose sound is a 1 kHz beep for the first 50 ms of each second.
const std::string& FlashBeepClip() {
  static const std::string path = [] {
    const std::string file = "/tmp/player_bench_flash_beep.mp4";
    (void)std::system(("[ -s " + file +
                       " ] || ffmpeg -nostdin -v error -y "
                       "-f lavfi -i color=c=black:size=640x360:rate=30:duration=8 "
                       "-f lavfi -i \"aevalsrc=if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=8\" "
                       "-vf \"format=yuv420p,geq=lum='if(lt(mod(N,30),1),235,16)':cb=128:cr=128\" "
                       "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -shortest '" +
                       file + "'")
                          .c_str());
    return file;
  }();
  return path;
}

// Hands out the CPU consumer with a hook noting when a white picture is
// drawn, and the paced null sink with a fixed output latency that notes
// when each buffer is pulled.
class FlashBeepDelegate : public playertest::TestPlatformDelegate {
 public:
  explicit FlashBeepDelegate(int64_t sinkLatencyUs) : sinkLatencyUs_(sinkLatencyUs) {}

  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player, bool) override {
    auto* consumer = new velora::trackkit::CpuVideoConsumer(context_, false);
    consumer->setMasterClock([player](int64_t timeUs) { return player->getMasterTimeUs(timeUs); });
    consumer->setPresentHook([this](velora::FFmpegVideoBuffer& picture) {
      const AVFrame* frame = picture._frame;
      const bool preRender = (picture.getFlags() & velora::MediaBuffer::FLAG_PRE_RENDER) != 0;
      if (!preRender && frame != nullptr && frame->data[0] != nullptr &&
          frame->data[0][static_cast<ptrdiff_t>(frame->height / 2) * frame->linesize[0] + frame->width / 2] > 128) {
        std::lock_guard lock(mutex_);
        flashes_.push_back({picture.getTimeUs(), context_.nowUs()});
      }
      return std::string();
    });
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }
  turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer*) override {
    turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink(
        new velora::trackkit::PacedNullAudioSink(context_, sinkLatencyUs_));
    std::lock_guard lock(mutex_);
    sink_ = sink;
    return turbo::refcount_ptr<velora::AudioConsumer>(sink);
  }

  struct Flash {
    int64_t timeUs;
    int64_t shownAtUs;
  };
  std::vector<Flash> flashes() const {
    std::lock_guard lock(mutex_);
    return flashes_;
  }
  std::vector<velora::trackkit::PacedNullAudioSink::Played> played() const {
    std::lock_guard lock(mutex_);
    return sink_ ? sink_->played() : std::vector<velora::trackkit::PacedNullAudioSink::Played>{};
  }

 private:
  const int64_t sinkLatencyUs_;
  velora::TrackPlayerContext context_ = velora::TrackPlayerContext::defaults();
  turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink_;
  mutable std::mutex mutex_;
  std::vector<Flash> flashes_;
};

// Plays the flash-and-beep clip to its end. For each second: the flash is
// the moment the test consumer drew the white picture; the beep is heard
// when the sink pulled the buffer holding that second's start, plus the
// offset into the buffer, plus the sink's latency (the audio clock runs that
// far behind the pulls). Reports the mean of flash - beep and the largest
// |flash - beep| over seconds 1 and later, and apart the largest at second 0.
void BM_AVSyncFlashBeep(benchmark::State& state) {
  const std::string& clip = FlashBeepClip();
  const int64_t sinkLatencyUs = state.range(0) * 1000;
  std::vector<double> offsetsMs;
  std::vector<double> startOffsetsMs;
  for (auto _ : state) {
    FlashBeepDelegate delegate(sinkLatencyUs);
    playertest::RecordingStatsProvider stats;
    playertest::RecordingObserver observer;
    auto settings = std::make_shared<velora::VeloraSettings>();
    auto player = std::make_shared<r2::MediaPlayer>(clip, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    if (player->prepare(true, 0) != 0 || observer.waitForPrefix("prepareEnd") != "prepareEnd async 0") {
      state.SkipWithError("preparation failed");
      break;
    }
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    player->start();
    player->play();
    if (!observer.waitFor("endOfStream")) {
      state.SkipWithError("no end of stream");
      break;
    }
    const auto played = delegate.played();
    const auto flashes = delegate.flashes();
    player->stop(true);
    for (const auto& flash : flashes) {
      // The second the flash belongs to, and the pulled buffer holding it.
      const int64_t secondUs = (flash.timeUs + 500000) / 1000000 * 1000000;
      for (size_t i = 0; i + 1 < played.size(); ++i) {
        if (played[i].timeUs <= secondUs && played[i + 1].timeUs > secondUs) {
          const int64_t heardUs = played[i].pulledAtUs + (secondUs - played[i].timeUs) + sinkLatencyUs;
          // The picture at 0 was already drawn ahead of play; its play
          // render is a start-up figure, kept apart.
          (secondUs == 0 ? startOffsetsMs : offsetsMs)
              .push_back(static_cast<double>(flash.shownAtUs - heardUs) / 1000.0);
          break;
        }
      }
    }
  }
  if (offsetsMs.empty()) {
    state.SkipWithError("no flash matched a beep");
    return;
  }
  double sum = 0;
  double worst = 0;
  for (double o : offsetsMs) {
    sum += o;
    worst = std::max(worst, std::fabs(o));
  }
  state.counters["pairs"] = static_cast<double>(offsetsMs.size());
  state.counters["mean_offset_ms"] = sum / static_cast<double>(offsetsMs.size());
  state.counters["max_abs_offset_ms"] = worst;
  double start = 0;
  for (double o : startOffsetsMs) start = std::max(start, std::fabs(o));
  state.counters["start_max_abs_offset_ms"] = start;
}
// The argument is the sink's output latency in ms.
BENCHMARK(BM_AVSyncFlashBeep)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(2);

// Carries the send time in the relay's value and keeps the delays.
class LatencyObserver : public velora::MediaPlayerObserver {
 public:
  void onDownloadedBytesUpdate(r2::MediaPlayer*, int64_t sentUs) override {
    const int64_t delay = turbo::monotonicNowUs() - sentUs;
    std::lock_guard lock(mutex_);
    totalUs_ += delay;
    ++count_;
    changed_.notify_all();
  }
  void waitFor(int64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= n; });
  }
  double meanUs() {
    std::lock_guard lock(mutex_);
    return count_ > 0 ? static_cast<double>(totalUs_) / static_cast<double>(count_) : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t totalUs_ = 0;
  int64_t count_ = 0;
};

// Relays from one thread per player, all handled on the shared main queue:
// the mean time from a relay call to its observer call.
void BM_RelayLatency(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  constexpr int kRelaysPerPlayer = 2000;
  playertest::TestPlatformDelegate delegate;
  playertest::RecordingStatsProvider stats;
  LatencyObserver observer;
  auto settings = std::make_shared<velora::VeloraSettings>();
  std::vector<std::shared_ptr<r2::MediaPlayer>> all;
  for (int i = 0; i < players; ++i) {
    all.push_back(std::make_shared<r2::MediaPlayer>(Clip(), &delegate, &stats, settings));
    all.back()->setObserver(&observer);
  }
  int64_t expected = 0;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (auto& player : all) {
      senders.emplace_back([&player] {
        for (int i = 0; i < kRelaysPerPlayer; ++i) player->onDownloadedBytesUpdate(turbo::monotonicNowUs());
      });
    }
    for (auto& sender : senders) sender.join();
    expected += static_cast<int64_t>(players) * kRelaysPerPlayer;
    observer.waitFor(expected);
  }
  state.counters["mean_latency_us"] = observer.meanUs();
  for (auto& player : all) player->stop(true);
}
BENCHMARK(BM_RelayLatency)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

// Delivers each record the way the wrapper does: one copy of every value.
class CopyingStatsProvider : public velora::StatisticsProvider {
 public:
  void upload(const std::shared_ptr<velora::VeloraStat>& stat) override {
    velora::StatMap map;
    stat->getStat(map);
    keys = map.size();
  }
  size_t keys = 0;
};

// One statistics record of a started player with 40 instance options set
// (a manual collection: the same full pass as the final one, repeatable).
void BM_SetStatResultAndUpload(benchmark::State& state) {
  playertest::TestPlatformDelegate delegate;
  CopyingStatsProvider stats;
  playertest::RecordingObserver observer;
  auto settings = std::make_shared<velora::VeloraSettings>();
  for (int i = 0; i < 40; ++i) {
    settings->set("rw.instance.bench_option_" + std::to_string(i),
                  i % 4 == 0 ? "https://cdn.example/v/" + std::to_string(i) + ".m3u8?sig=abc" : std::to_string(i));
  }
  auto player = std::make_shared<r2::MediaPlayer>(Clip(), &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  if (player->prepare(false, 0) != 0 || player->start() != 0) {
    state.SkipWithError("preparation failed");
    return;
  }
  player->play();
  for (auto _ : state) player->setStatResultAndUpload(0, "manual");
  state.counters["keys"] = static_cast<double>(stats.keys);
  player->stop(true);
}
BENCHMARK(BM_SetStatResultAndUpload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHANCHOR_MAIN()
