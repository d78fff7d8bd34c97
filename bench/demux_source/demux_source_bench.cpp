// The media source on local media made by ffmpeg at the first run: packets
// routed to counting tracks per second from a 1080p MP4 next to
// `ffmpeg -i f -c copy -f null -` on the same file, the time from init to the
// first routed packet next to an ffprobe open of the same file, and
// findMatchPosition on a two-hour MP4. The ffmpeg and ffprobe anchors are
// reported less the tool's own process start, measured alone in the same run
// (bench/support/tool_start.h); a table at the end prints project, anchor
// less start, whole anchor and start side by side.

#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/tool_start.h"
#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace {

namespace fs = std::filesystem;
using velora::FFmpegMediaTrack;

// Media kept across runs in the temporary folder: making them takes a while.
struct BenchMedia {
  // Twenty seconds of 1080p video with one audio track, used for the throughput and opening
  // benchmarks.
  std::string hd;
  // Small pictures at 5 frames a second keep two hours cheap to encode while still giving 36,000
  // video frames to index.
  std::string twoHours;
  // The first call builds the media and also lowers the log levels, so each benchmark calls this
  // before it starts timing.
  static const BenchMedia& get() {
    static BenchMedia media;
    return media;
  }

 private:
  BenchMedia() {
    turbo::setRuntimeLogLevel(turbo::kLogWarn);
    av_log_set_level(AV_LOG_ERROR);
    // The folder name is fixed, so that a later run finds the files of an earlier one.
    const fs::path dir = fs::temp_directory_path() / "demux_source_bench_media";
    fs::create_directories(dir);
    hd = (dir / "hd.mp4").string();
    twoHours = (dir / "two_hours.mp4").string();
    // ffmpeg writes to a temporary name, and the file is moved only if it succeeded, so a file
    // under the final name is a complete one. An interrupted encode leaves just the temporary
    // file, which -y overwrites next time. That name still ends in .mp4, from which ffmpeg picks
    // the format.
    if (!fs::exists(hd)) {
      (void)std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 "
                         "-f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset ultrafast -b:v 8M "
                         "-c:a aac '" +
                         hd + ".tmp.mp4' && mv '" + hd + ".tmp.mp4' '" + hd + "'")
                            .c_str());
    }
    // With -g 50 at 5 frames a second, key frames are at most 10 s apart.
    if (!fs::exists(twoHours)) {
      (void)std::system(("ffmpeg -nostdin -v error -y -f lavfi -i color=size=64x48:rate=5:duration=7200 "
                         "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=7200 -c:v libx264 "
                         "-preset ultrafast -g 50 -c:a aac -ac 1 '" +
                         twoHours + ".tmp.mp4' && mv '" + twoHours + ".tmp.mp4' '" + twoHours + "'")
                            .c_str());
    }
  }
};

// Shared between the tracks of one source and the benchmark that waits on them. The mutex guards
// ends, and changed announces each increase; packets is atomic, so it can be counted and polled
// without the lock.
struct CountBoard {
  std::mutex mutex;
  std::condition_variable changed;
  int ends = 0;
  std::atomic<int64_t> packets{0};
};

// Discards what it is given and only counts it. Holding the board through a shared_ptr keeps it
// alive for as long as a track may still report to it.
class CountingTrack final : public velora::sourcetest::TrackStub {
 public:
  CountingTrack(std::shared_ptr<velora::FFmpegMediaStream> stream, AVStream* avStream, int32_t index,
                std::shared_ptr<CountBoard> board)
      : TrackStub(std::move(stream), avStream, index), _board(std::move(board)) {}
  void queueRawDataBuffer(const turbo::refcount_ptr<velora::MediaBuffer>& buffer, bool) override {
    // An end mark is recognised by its bit, whatever other flags are set, and isn't counted as a
    // packet.
    if (buffer->getFlags() & velora::MediaBuffer::FLAG_END_OF_STREAM) {
      std::lock_guard guard(_board->mutex);
      ++_board->ends;
      _board->changed.notify_all();
      return;
    }
    // Only buffers with no flags count as packets; other flagged buffers are ignored.
    if (buffer->getFlags() == 0) ++_board->packets;
  }

 private:
  std::shared_ptr<CountBoard> _board;
};

// The factory captures the board by value, so all tracks the source creates share it, and it
// outlives this call.
std::shared_ptr<velora::FFmpegDataSource> makeCountingSource(const std::string& path,
                                                             const std::shared_ptr<CountBoard>& board) {
  auto factory = [board](velora::TrackSource&, const std::shared_ptr<velora::FFmpegMediaStream>& stream,
                         AVStream* avStream, int32_t index, int32_t) {
    // The cast makes the lambda return a pointer to the base track type instead of CountingTrack.
    return std::static_pointer_cast<FFmpegMediaTrack>(std::make_shared<CountingTrack>(stream, avStream, index, board));
  };
  return std::make_shared<velora::FFmpegDataSource>(path, std::make_shared<velora::VeloraSettings>(), factory);
}

// Times a whole life of the source: construction, init, start, routing to the end, and stop.
void BM_RoutePackets1080p(benchmark::State& state) {
  const auto& media = BenchMedia::get();
  int64_t packets = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto board = std::make_shared<CountBoard>();
    auto source = makeCountingSource(media.hd, board);
    if (source->init() != 0 || !source->start()) {
      state.SkipWithError("open failed");
      return;
    }
    std::unique_lock lock(board->mutex);
    // Waits for two ends, one each from the video and the audio track of hd.mp4. The predicate is
    // checked under the lock before sleeping, so ends that arrived earlier aren't missed.
    board->changed.wait(lock, [&] { return board->ends >= 2; });
    // Released before stop(), because a track reporting an end meanwhile needs this mutex.
    lock.unlock();
    source->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    packets += board->packets;
  }
  state.SetItemsProcessed(packets);
  // The label must be the same text as in BM_FfmpegCopyToNull1080p, as it is what ties the two
  // results together.
  benchanchor::RecordProject("demux 1080p MP4 to the end", times);
}
BENCHMARK(BM_RoutePackets1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// -c copy passes packets on without decoding, so the command is mostly demuxing, like the source
// with its counting tracks.
void BM_FfmpegCopyToNull1080p(benchmark::State& state) {
  const auto& media = BenchMedia::get();
  benchanchor::RunAnchor(state, "demux 1080p MP4 to the end", benchanchor::Tool::kFfmpeg,
                         [&](size_t) { return "ffmpeg -nostdin -v error -i '" + media.hd + "' -c copy -f null - "; });
}
BENCHMARK(BM_FfmpegCopyToNull1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Here the clock stops before stop(), so teardown isn't part of the result, unlike in
// BM_RoutePackets1080p. The wait polls the atomic counter because CountingTrack signals the
// condition only for ends.
void BM_OpenToFirstPacket(benchmark::State& state) {
  const auto& media = BenchMedia::get();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto board = std::make_shared<CountBoard>();
    auto source = makeCountingSource(media.hd, board);
    if (source->init() != 0 || !source->start()) {
      state.SkipWithError("open failed");
      return;
    }
    while (board->packets.load() == 0) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    source->stop();
  }
  benchanchor::RecordProject("open to first packet", times);
}
BENCHMARK(BM_OpenToFirstPacket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Asks only for the duration, so that ffprobe opens the file and prints a single value, which is
// thrown away.
void BM_FfprobeOpen(benchmark::State& state) {
  const auto& media = BenchMedia::get();
  benchanchor::RunAnchor(state, "open to first packet", benchanchor::Tool::kFfprobe, [&](size_t) {
    return "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + media.hd + "' >/dev/null";
  });
}
BENCHMARK(BM_FfprobeOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Adds nothing to the interface's own defaults, which is enough to create a stream without a
// source.
class QuietProvider final : public velora::IMediaStreamInfoProvider {};

// The stream is opened once, outside the loop, so only the lookups are timed.
void BM_FindMatchPositionTwoHours(benchmark::State& state) {
  const auto& media = BenchMedia::get();
  auto provider = std::make_shared<QuietProvider>();
  auto stream = velora::FFmpegMediaStream::create(provider, media.twoHours, 0, 0);
  auto params = velora::FFmpegMediaStream::createInitParams(media.twoHours, {}, nullptr);
  if (stream->init(params) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const auto size = static_cast<int64_t>(fs::file_size(media.twoHours));
  // A fixed seed gives every run the same sequence of positions.
  std::mt19937_64 rng(1);
  int64_t sink = 0;
  for (auto _ : state) {
    // The remainder keeps positions within 0 to size - 1. It is taken on unsigned values, so it
    // can't be negative.
    sink += stream->findMatchPosition(static_cast<int64_t>(rng() % static_cast<uint64_t>(size)), true, -1);
  }
  // Using the sum keeps the compiler from dropping the lookups.
  benchmark::DoNotOptimize(sink);
  // Shows that the table covers the whole medium, about 7,200 s; read before the stream is
  // stopped.
  state.counters["duration_s"] = static_cast<double>(stream->getDurationMs()) / 1000.0;
  stream->stop();
}
BENCHMARK(BM_FindMatchPositionTwoHours);

}  // namespace

BENCHANCHOR_MAIN()
