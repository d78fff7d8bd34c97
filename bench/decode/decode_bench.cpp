// CPU of decoding whole files through a track's decode loop (software
// decoders, the decoded queue drained as the player would) next to the CPU
// of `ffmpeg -threads N -i f -f null -` on the same file in the same run
// (N = 0: both sides choose their thread count, as the decoders open with
// "threads" "auto"; otherwise both use N);
// and the raw queue's intake with next-key marking and a trim per packet on
// a 30 MiB queue. Fixtures are made by ffmpeg into a temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decode_loop.h"
#include "ostreo/r2/src/track/raw_packet_intake.h"
#include "ostreo/r2/src/track/raw_queue_policies.h"

namespace {

using velora::MediaBuffer;

// The folder and the fixtures are made on the first call only, inside the initializer of a
// function-local static; later calls return the same path. The first benchmark to ask therefore
// waits for all five encodes, which is why BM_DecodeTrack asks before its loop.
const std::string& benchDir() {
  static const std::string dir = [] {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal. If it fails, the fixtures go straight into /tmp.
    char pattern[] = "/tmp/decode_bench_XXXXXX";
    const char* d = ::mkdtemp(pattern);
    const std::string s = d != nullptr ? d : "/tmp";
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    // At 25 frames a second, -g 50 puts at most two seconds between key frames, and -bf 3 allows
    // B-frames, so the decoder has to reorder its output.
    const std::string h264 = " -c:v libx264 -preset veryfast -g 50 -bf 3 ";
    const std::string hevc = " -c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=50 ";
    const std::string cmds[] = {
        ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4" + h264 + "'" + s + "/h264_1080p.mp4'",
        ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4" + hevc + "'" + s + "/hevc_1080p.mp4'",
        ff + "-f lavfi -i testsrc2=size=3840x2160:rate=25:duration=2" + h264 + "'" + s + "/h264_4k.mp4'",
        ff + "-f lavfi -i testsrc2=size=3840x2160:rate=25:duration=2" + hevc + "'" + s + "/hevc_4k.mp4'",
        ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -ac 2 -c:a aac '" + s + "/aac.m4a'",
    };
    for (const auto& c : cmds) {
      // A failed encode is reported and the rest are still made. The run that needs the missing
      // file then gets -1 frames from benchDecodeThroughLoop and an error from the ffmpeg command.
      if (std::system(c.c_str()) != 0) std::fprintf(stderr, "fixture failed: %s\n", c.c_str());
    }
    return s;
  }();
  return dir;
}

// User plus system time in seconds: 1.25 s user and 0.5 s system give 1.75. RUSAGE_SELF sums all
// threads of this process, so decoder threads count. RUSAGE_CHILDREN covers only children that
// have ended and been waited for, which std::system has done by the time it returns.
double benchCpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A host without a player behind it: notifications are ignored, seeks are refused, and no
// replacement decoder or statistics object is offered. The decoder comes from setDecoder()
// instead.
class BenchHost : public velora::DecodeLoopHost {
 public:
  void onTrackDropPacketsInRawBuffer(int32_t, int64_t) override {}
  void onAVTrackDroppingFinished() override {}
  void notifyFirstDecodedFrameTimeUs(int64_t, bool) override {}
  bool seekToInner(int64_t) override { return false; }
  bool hasPlayer() const override { return false; }
  std::shared_ptr<velora::MediaDecoder> createAndInitFFmpegDecoder() override { return nullptr; }
  std::shared_ptr<velora::VeloraStat> stat() override { return nullptr; }
  // Runs the task before returning, on the caller's thread, so no queue thread is needed and the
  // posted work is finished when the call ends.
  void postToDecodeQueue(std::function<void()> task) override { task(); }
};

// The track's decoder with the thread count fixed as `ffmpeg -threads N`
// fixes it; N = 0 keeps the decoder's own "auto".
template <typename Decoder>
class BenchThreadedDecoder : public Decoder {
 public:
  // The thread count is taken off the front and the remaining arguments go unchanged to the
  // decoder's own constructor. The count is stored after the base is built, so it can only matter
  // to option setup that runs after construction.
  template <typename... Args>
  explicit BenchThreadedDecoder(int threads, Args&&... args)
      : Decoder(std::forward<Args>(args)...), _threads(threads) {}
  // The base fills in its options first; a positive count is set afterwards so that it has the
  // last word.
  void innerInitOptions(velora::AVDictionaryWrapper& options) override {
    Decoder::innerInitOptions(options);
    if (_threads > 0) options.set("threads", std::to_string(_threads).c_str());
  }

 private:
  int _threads;
};

// Decodes the file's first stream of `type` through the loop; the frame count.
int64_t benchDecodeThroughLoop(const std::string& path, AVMediaType type, int threads) {
  AVFormatContext* format = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to release here.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
  AVStream* s = format->streams[index];
  const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, s->codecpar);
  // Tells the decoder the unit of the packet timestamps, which stay in the stream's time base.
  ctx->pkt_timebase = s->time_base;
  // Zero means automatic in libavcodec as well, in line with the options set by
  // BenchThreadedDecoder.
  ctx->thread_count = threads;
  velora::MediaBufferQueue raw(0, 0, 0);
  velora::MediaBufferQueue decoded(0, 0, 0);
  velora::MediaMetaData meta;
  BenchHost host;
  std::shared_ptr<velora::MediaDecoder> decoder;
  if (type == AVMEDIA_TYPE_VIDEO) {
    decoder = std::make_shared<BenchThreadedDecoder<velora::FFmpegVideoDecoder>>(threads, nullptr, ctx, codec, 0);
  } else {
    decoder = std::make_shared<BenchThreadedDecoder<velora::FFmpegAudioDecoder>>(threads, nullptr, ctx, codec);
  }
  decoder->init();
  velora::DecodeLoop loop(host, s, ctx, raw, decoded, meta);
  loop.setDecoder(decoder);
  loop.setRunning(true, true);
  loop.setDurationUs(1);
  int64_t frames = 0;
  AVPacket* p = av_packet_alloc();
  // Takes everything out of the decoded queue and counts only data buffers. A buffer flagged
  // FLAG_NO_BUFFER ends the drain even while the loop condition holds, since going on could spin
  // without progress.
  auto drainDecoded = [&] {
    while (decoded.getDataBufferCount() > 0 || !decoded._buffers.empty()) {
      auto b = decoded.getNoBlock();
      if (b->isDataBuffer()) ++frames;
      if (!b->isDataBuffer() && b->getFlags() == MediaBuffer::FLAG_NO_BUFFER) break;
    }
  };
  // The container may return packets of other streams; each must be unreferenced before p is
  // filled again.
  while (av_read_frame(format, p) >= 0) {
    if (p->stream_index != index) {
      av_packet_unref(p);
      continue;
    }
    // The clone holds its own reference to the payload, so p can be released and reused while the
    // queued packet lives on.
    AVPacket* owned = av_packet_clone(p);
    av_packet_unref(p);
    // From time base units to microseconds, multiplying before dividing so that only the final
    // result is truncated. With a time base of 1/12800, pts 512 becomes 512 * 1000000 / 12800 =
    // 40000, one frame at 25 a second.
    const int64_t t = owned->pts * s->time_base.num * 1000000 / s->time_base.den;
    raw.put(turbo::refcount_ptr<MediaBuffer>(new velora::FFmpegPacketBuffer(owned, t, 0)));
    loop.pass();
    drainDecoded();
  }
  // The end mark follows the last packet, so that the loop can learn that no more input will come.
  raw.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0));
  // Keeps passing until the raw queue holds neither data nor flagged buffers. The guard ends the
  // run after 100,000 passes should the queue never empty.
  for (int guard = 0; guard < 100000 && (raw.getDataBufferCount() > 0 || !raw._buffers.empty()); ++guard) {
    loop.pass();
    drainDecoded();
  }
  av_packet_free(&p);
  // The decoder is stopped before the codec context it was constructed with is freed.
  decoder->stop();
  decoder.reset();
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return frames;
}

// Measures both sides in the same iteration, each including the opening and demuxing of the file.
// The variables keep the last iteration's values, which suits the single iteration each case is
// registered with.
void BM_DecodeTrack(benchmark::State& state, const char* file, AVMediaType type) {
  const int threads = static_cast<int>(state.range(0));
  // Fetching the path here keeps the fixture encodes, which are child processes too, out of the
  // CPU differences taken below.
  const std::string path = benchDir() + "/" + file;
  double ours = 0;
  double theirs = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const double a = benchCpuSeconds(RUSAGE_SELF);
    frames = benchDecodeThroughLoop(path, type, threads);
    ours = benchCpuSeconds(RUSAGE_SELF) - a;
    const double b = benchCpuSeconds(RUSAGE_CHILDREN);
    // -threads stands before -i, so it applies to the decoder of the input.
    const std::string cmd = "ffmpeg -nostdin -v error -threads " + std::to_string(threads) + " -i '" + path +
                            "' -map 0:" + (type == AVMEDIA_TYPE_VIDEO ? "v:0" : "a:0") + " -f null - ";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    theirs = benchCpuSeconds(RUSAGE_CHILDREN) - b;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["loop_cpu_s"] = ours;
  state.counters["ffmpeg_cpu_s"] = theirs;
  // Below 1 the loop used less CPU than ffmpeg: 1.2 s against 1.5 s gives 0.8. It is 0 when no
  // ffmpeg time was measured.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// The argument is the thread count for both sides, with 0 as automatic.
BENCHMARK_CAPTURE(BM_DecodeTrack, h264_1080p, "h264_1080p.mp4", AVMEDIA_TYPE_VIDEO)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeTrack, hevc_1080p, "hevc_1080p.mp4", AVMEDIA_TYPE_VIDEO)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeTrack, h264_4k, "h264_4k.mp4", AVMEDIA_TYPE_VIDEO)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeTrack, hevc_4k, "hevc_4k.mp4", AVMEDIA_TYPE_VIDEO)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A minute at 48 kHz is about 2,800 AAC frames of 1,024 samples.
BENCHMARK_CAPTURE(BM_DecodeTrack, aac, "aac.m4a", AVMEDIA_TYPE_AUDIO)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// About 2,000 packets of 15 KiB (30 MiB) with a key every 50: each queued
// packet marks its group, and a trim drops the head's group when the queue is full.
void BM_QueueRawDataBufferWithTrims(benchmark::State& state) {
  for (auto _ : state) {
    // A new queue and intake per iteration, so that each one starts empty and pays for the filling
    // as well.
    velora::MediaBufferQueue raw(0, 0, 0);
    velora::RawPacketIntake::Options options;
    options.isVideo = true;
    // Timestamps are in milliseconds here: pts i * 40 and the buffer's i * 40000 microseconds name
    // the same moment.
    options.timeBaseDen = 1000;
    velora::RawPacketIntake intake(raw, options);
    uint32_t dropped = 0;
    for (int i = 0; i < 4000; ++i) {
      AVPacket* p = av_packet_alloc();
      // The payload is left unset, as nothing decodes it; only its size matters.
      av_new_packet(p, 15 * 1024);
      p->flags = i % 50 == 0 ? AV_PKT_FLAG_KEY : 0;
      p->pts = i * 40;
      intake.queue(turbo::refcount_ptr<MediaBuffer>(new velora::FFmpegPacketBuffer(p, i * 40000, 40000)), false);
      // The test is strict, so the first trim comes no earlier than i = 2000, when the 2,001st
      // packet is in.
      if (raw.getDataBufferCount() > 2000) {
        // The policy counts what it drops, so each trim takes a fresh one. The lambda holds it by
        // reference, which leaves the count readable afterwards.
        velora::DropPacketInRawQueueUntilNextKey drop;
        raw.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
        dropped += drop.count;
      }
    }
    benchmark::DoNotOptimize(dropped);
  }
  state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_QueueRawDataBufferWithTrims)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
