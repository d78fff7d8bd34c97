// CPU of decoding a 1080p H.264 clip (B pyramid) with the hardware decoder
// over the libavcodec session stand-in, the copy of every picture into an
// NV12 pixel buffer and the picture ordering included, next to the CPU of
// `ffmpeg -flags low_delay -i f -f null -` on the same file in the same run;
// and the picture-order handler's cost per packet (slice-header parse, POC,
// output choice) on the same clip's packets. Fixtures are made by ffmpeg
// into a temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/hwdecode/picture_order_handler.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace {

// The first call to hwBenchDir makes the fixture folder and its clip, and both benchmarks then
// read that one file. HwBenchFile opens it, picks the video stream and sets up the codec context;
// a null ctx tells callers that the clip did not open or had no usable video stream. One benchmark
// pushes the packets through VideoHardwareDecoder, drains it and compares CPU counters, while the
// other hands the same packets straight to H264PictureOrderHandler. Both stamp packets by adding
// 40000 per packet in file order.
const std::string& hwBenchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/hwdecode_bench_XXXXXX";
    const char* d = ::mkdtemp(pattern);
    const std::string s = d != nullptr ? d : "/tmp";
    // Four seconds at 25 frames a second make 100 pictures. B-frames put decode order out of step
    // with display order, which gives the ordering code something to do. A failed command is only
    // printed here; the benchmarks notice it when the clip does not open.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
        "-c:v libx264 -preset veryfast -g 50 -bf 3 -x264-params b-pyramid=normal '" +
        s + "/h264_1080p.mp4'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "fixture failed: %s\n", cmd.c_str());
    return s;
  }();
  return dir;
}

// Adds user and system time: 1.9 s user and 0.3 s system give 2.2. RUSAGE_SELF covers all threads
// of this process, while RUSAGE_CHILDREN counts only children that have ended and been waited for,
// as std::system does.
double hwCpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Owns both contexts. The destructor also serves an object whose constructor returned early, since
// both FFmpeg free calls accept a pointer to null.
struct HwBenchFile {
  AVFormatContext* format = nullptr;
  AVCodecContext* ctx = nullptr;
  int index = -1;

  explicit HwBenchFile(const std::string& path) {
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(format, nullptr) < 0) return;
    index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return;
    ctx = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(ctx, format->streams[index]->codecpar);
  }
  ~HwBenchFile() {
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
  }
  // Reads to the end of the file, so a second call on the same object finds nothing more. A kept
  // packet passes to the caller and a fresh one takes its place; a packet of another stream is
  // emptied and reused.
  std::vector<AVPacket*> packets() {
    std::vector<AVPacket*> out;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(format, p) >= 0) {
      if (p->stream_index == index) {
        out.push_back(p);
        p = av_packet_alloc();
      } else {
        av_packet_unref(p);
      }
    }
    av_packet_free(&p);
    return out;
  }
};

// Returns the number of pictures that came out, or -1 when the file or the decoder could not be
// set up.
int64_t hwDecodeFile(const std::string& path) {
  HwBenchFile file(path);
  if (file.ctx == nullptr) return -1;
  d2::VideoHardwareDecoder decoder(nullptr, file.ctx, true);
  if (decoder.init() != 0) return -1;
  int64_t frames = 0;
  int64_t t = 0;
  for (AVPacket* p : file.packets()) {
    decoder.setRawBuffer(turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegPacketBuffer(p, t, 40000)));
    t += 40000;
    if (decoder.getDecodedBuffer()->isDataBuffer()) ++frames;
  }
  // Reordering can leave pictures inside the decoder after the last packet. Each empty packet
  // flagged FLAG_DECODER_PACKET draws out one more, until a reply carries no data.
  for (;;) {
    turbo::refcount_ptr<velora::MediaBuffer> drain(new velora::FFmpegPacketBuffer(av_packet_alloc(), 0, 0));
    drain->_flags = velora::MediaBuffer::FLAG_DECODER_PACKET;
    decoder.setRawBuffer(drain);
    if (!decoder.getDecodedBuffer()->isDataBuffer()) break;
    ++frames;
  }
  decoder.stop();
  return frames;
}

void BM_StandInDecode1080p(benchmark::State& state) {
  // Taken before the loop so that the ffmpeg run which makes the clip is not counted in the
  // RUSAGE_CHILDREN difference below.
  const std::string path = hwBenchDir() + "/h264_1080p.mp4";
  double ours = 0;
  double theirs = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const double a = hwCpuSeconds(RUSAGE_SELF);
    frames = hwDecodeFile(path);
    ours = hwCpuSeconds(RUSAGE_SELF) - a;
    const double b = hwCpuSeconds(RUSAGE_CHILDREN);
    const std::string cmd = "ffmpeg -nostdin -v error -flags low_delay -i '" + path + "' -f null -";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    theirs = hwCpuSeconds(RUSAGE_CHILDREN) - b;
  }
  if (frames < 0) state.SkipWithError("decoder failed");
  // The counters describe the last pass only, because each pass overwrites ours, theirs and
  // frames.
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["standin_cpu_s"] = ours;
  state.counters["ffmpeg_cpu_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_StandInDecode1080p)->Iterations(3)->Unit(benchmark::kMillisecond);

// addPicture before the decode and selectOutputFrame after it, per packet;
// one small pixel buffer stands for every picture.
void BM_PictureOrderPerPacket(benchmark::State& state) {
  HwBenchFile file(hwBenchDir() + "/h264_1080p.mp4");
  if (file.ctx == nullptr) {
    state.SkipWithError("no fixture");
    return;
  }
  const std::vector<AVPacket*> packets = file.packets();
  d2::PixelBuffer* picture = d2::PixelBuffer::create(16, 16, d2::PixelFormat::kNV12);
  int64_t handled = 0;
  for (auto _ : state) {
    // The handler gets the shared codec context, so has_b_frames is put back after each pass and
    // every pass starts from the same value.
    const int hasBFrames = file.ctx->has_b_frames;
    d2::H264PictureOrderHandler handler;
    handler.init(file.ctx, file.ctx->extradata, static_cast<size_t>(file.ctx->extradata_size));
    int64_t t = 0;
    for (const AVPacket* p : packets) {
      handler.addPicture(file.ctx, p->data, static_cast<size_t>(p->size), t, 40000);
      int64_t pts = 0;
      int64_t duration = 0;
      int result = 0;
      // Each call is given a reference of its own, and a picture that comes back is released at
      // once.
      if (d2::PixelBuffer* out = handler.selectOutputFrame(file.ctx, picture->retain(), &pts, &duration, &result))
        out->release();
      t += 40000;
    }
    handled += static_cast<int64_t>(packets.size());
    file.ctx->has_b_frames = hasBFrames;
  }
  state.SetItemsProcessed(handled);
  picture->release();
  for (AVPacket* p : packets) {
    AVPacket* q = p;
    av_packet_free(&q);
  }
}
BENCHMARK(BM_PictureOrderPerPacket)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
