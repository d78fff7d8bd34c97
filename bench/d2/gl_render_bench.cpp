// The software-frame renderer on the current GL driver (llvmpipe on CI): time
// per frame to upload the planes, to draw the converted picture, and to read
// it back, each apart, at 1080p and 4K. The CPU column is the whole
// process's, so it includes the rasteriser's worker threads.
//
// BM_FfmpegBgra runs the reference in the same run: `ffmpeg -i f -vf
// format=bgra -f null -` over raw yuv420p frames, so the decoder only copies
// and the figure is the conversion the draw replaces. A decode-only pass of
// the same file is timed too and reported apart ("decode_ms"), with the
// difference as "convert_ms", as our figures start from a decoded frame.

#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Under `valgrind --tool=callgrind --collect-atstart=no` only the timed
// frames are counted, not the set-up and its shader compiles.
#define FRAMES_COUNTED CALLGRIND_TOGGLE_COLLECT
#else
#define FRAMES_COUNTED
#endif

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_hw_video_renderer.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/velora_egl_context.h"

namespace {

using BufferRef = turbo::refcount_ptr<velora::FFmpegVideoBuffer>;

// A decoder-like frame with a gradient, rows padded to 64 bytes.
BufferRef makeFrame(int width, int height, AVPixelFormat format) {
  // The colour space is set on the frame here and again on the wrapping buffer below. The function
  // gives null when the planes cannot be allocated, which Scene::setUp checks before it uses the
  // frame.
  AVFrame* frame = av_frame_alloc();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->colorspace = AVCOL_SPC_BT709;
  if (av_frame_get_buffer(frame, 64) < 0) return nullptr;
  // Serves planar and packed formats alike: yuv420p fills three planes, while BGRA has only plane
  // 0 and the loop ends at the null data[1].
  for (int p = 0; p < 3 && frame->data[p] != nullptr; ++p) {
    // The chroma planes of yuv420p have half the rows: 540 for a 1080-row picture.
    const int rows = p == 0 ? height : height / 2;
    for (int y = 0; y < rows; ++y) {
      // Runs over linesize rather than the width, so the padding at the end of each row is written
      // too.
      for (int x = 0; x < frame->linesize[p]; ++x) {
        // The cast keeps the low 8 bits, so the gradient repeats. In plane 1 at x = 100, y = 50
        // the value is 150 * 2 = 300, stored as 44.
        frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>((x + y) * (p + 1));
      }
    }
  }
  auto* buffer = new velora::FFmpegVideoBuffer(frame, 0, 0);
  buffer->_colorSpace = AVCOL_SPC_BT709;
  return BufferRef(buffer);
}

// What the software-frame benchmarks share. After setUp succeeds the context is current, the
// planes are uploaded, the shader is in use and one picture has been drawn, so a benchmark can
// time any single stage by itself.
struct Scene {
  // Must stay the first member: members are destroyed in reverse order, so the shader, renderer
  // and target go while the context still exists.
  std::unique_ptr<d2::VeloraEGLContext> context;
  d2::GLFrameBuffer target;
  d2::GLSwVideoRenderer renderer;
  std::unique_ptr<d2::GLQuadShader> shader;
  BufferRef frame;
  std::vector<uint8_t> pixels;

  // The steps depend on each other: a current context comes before any GL call, the renderer is
  // initialised from the frame before it makes a shader for it, and the shader is in use before
  // the planes are prepared. Any failure gives false, and the callers then skip the benchmark.
  bool setUp(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    context = std::make_unique<d2::VeloraEGLContext>();
    if (!context->init(16, 16, nullptr) || !context->makeCurrent()) return false;
    d2::GLUtil::setIsGLES3(context->clientVersion() >= 3);
    frame = makeFrame(width, height, format);
    if (!frame || !target.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return false;
    target.bind(GL_FRAMEBUFFER);
    renderer.init(*frame);
    d2::GLVideoRenderer::ShaderParams params;
    params.renderToScreen = false;
    shader = renderer.createShader(*frame, params);
    if (!shader || !shader->use()) return false;
    // Four bytes per pixel, 8,294,400 for 1920x1080. The cast comes first so that the whole
    // product is computed in size_t.
    pixels.resize(static_cast<size_t>(width) * height * 4);
    // Zero means success here, unlike the bool results above.
    if (renderer.prepareRenderData(*frame, *shader) != 0) return false;
    // The driver compiles the program for its state at the first draw; that
    // is set-up, not the cost of a frame.
    renderer.render(*frame, &target, *shader);
    // Waits for the first draw to end, so that none of it runs on into the timed loop.
    glFinish();
    return true;
  }
};

void report(benchmark::State& state, int width, int height) {
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}

// Uploads the same frame again and again and draws nothing. Without glFinish the loop could time
// only the handing over of commands, with the work itself still pending.
void BM_Upload(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  Scene scene;
  if (!scene.setUp(width, height)) {
    state.SkipWithError("no GL");
    return;
  }
  // Switches callgrind's counting on, and its twin after the loop switches it off again. The two
  // must stay paired on this path; the early return above comes before both.
  FRAMES_COUNTED;
  for (auto _ : state) {
    scene.renderer.prepareRenderData(*scene.frame, *scene.shader);
    glFinish();
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// Draws from the planes that setUp uploaded, so no upload falls inside the loop.
void BM_Draw(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  Scene scene;
  if (!scene.setUp(width, height)) {
    state.SkipWithError("no GL");
    return;
  }
  FRAMES_COUNTED;
  for (auto _ : state) {
    scene.renderer.render(*scene.frame, &scene.target, *scene.shader);
    glFinish();
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// The packed-pixel program: the least a draw of the frame size costs.
void BM_DrawBgra(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  Scene scene;
  if (!scene.setUp(width, height, AV_PIX_FMT_BGRA)) {
    state.SkipWithError("no GL");
    return;
  }
  FRAMES_COUNTED;
  for (auto _ : state) {
    scene.renderer.render(*scene.frame, &scene.target, *scene.shader);
    glFinish();
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// The picture is drawn before the loop, and each iteration only copies it into scene.pixels, which
// setUp sized for it.
void BM_Readback(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  Scene scene;
  if (!scene.setUp(width, height)) {
    state.SkipWithError("no GL");
    return;
  }
  scene.renderer.render(*scene.frame, &scene.target, *scene.shader);
  FRAMES_COUNTED;
  for (auto _ : state) {
    scene.target.readPixels(scene.pixels.data());
    // Lets the compiler assume that the pixels are used, so it cannot drop work whose result is
    // never looked at.
    benchmark::DoNotOptimize(scene.pixels.data());
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// The three stages in the order a played frame needs them. There is no glFinish between them, so
// the figure need not equal the sum of the separate benchmarks.
void BM_UploadDrawReadback(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  Scene scene;
  if (!scene.setUp(width, height)) {
    state.SkipWithError("no GL");
    return;
  }
  FRAMES_COUNTED;
  for (auto _ : state) {
    scene.renderer.prepareRenderData(*scene.frame, *scene.shader);
    scene.renderer.render(*scene.frame, &scene.target, *scene.shader);
    scene.target.readPixels(scene.pixels.data());
    benchmark::DoNotOptimize(scene.pixels.data());
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// The consumer's readback: the output frame buffer into the host's BGRA
// pixel buffer, top row first.
void BM_Present(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  d2::VeloraEGLContext context;
  // The context has the full picture size here, not 16x16, because its own output buffer is what
  // gets read back.
  if (!context.init(width, height, nullptr) || !context.makeCurrent()) {
    state.SkipWithError("no GL");
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, context.getOutputFrameBuffer());
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Completes the clear before timing starts, so the first readback does not pay for it.
  glFinish();
  FRAMES_COUNTED;
  for (auto _ : state) {
    context.presentRenderBuffer();
    benchmark::DoNotOptimize(context.getOutputBuffer());
  }
  FRAMES_COUNTED;
  report(state, width, height);
}

// The hardware-frame renderer over an NV12 pixel buffer: upload of both
// planes, draw and readback per frame.
void BM_HwNv12UploadDrawReadback(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  d2::VeloraEGLContext context;
  if (!context.init(16, 16, nullptr) || !context.makeCurrent()) {
    state.SkipWithError("no GL");
    return;
  }
  d2::GLUtil::setIsGLES3(context.clientVersion() >= 3);
  // Declared before the frame that points at it, so it outlives that frame.
  d2::PixelBufferRef pixels(d2::PixelBuffer::create(width, height, d2::PixelFormat::kNV12));
  // NV12 has two planes, luma and interleaved chroma. Rows are filled over their whole stride, and
  // each plane reports its own height.
  for (size_t p = 0; p < 2; ++p) {
    for (int y = 0; y < pixels->planeHeight(p); ++y) {
      uint8_t* row = pixels->planeData(p) + static_cast<size_t>(y) * pixels->planeStride(p);
      for (size_t x = 0; x < pixels->planeStride(p); ++x) row[x] = static_cast<uint8_t>(x + y);
    }
  }
  AVFrame* avFrame = av_frame_alloc();
  // Marks the frame as a hardware one, with its picture in the pixel buffer that opaque points to;
  // no data planes are allocated for it.
  avFrame->format = AV_PIX_FMT_VIDEOTOOLBOX;
  avFrame->width = width;
  avFrame->height = height;
  avFrame->opaque = pixels.get();
  BufferRef frame(new velora::FFmpegVideoBuffer(avFrame, 0, 0));
  d2::GLFrameBuffer target;
  d2::LinuxGLHwVideoRenderer renderer;
  d2::GLVideoRenderer::ShaderParams params;
  params.renderToScreen = false;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  std::unique_ptr<d2::GLQuadShader> shader;
  // The shader stays null if the target cannot be made, so the one test below catches that failure
  // as well as those of the shader and the first upload.
  if (target.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) {
    target.bind(GL_FRAMEBUFFER);
    shader = renderer.createShader(*frame, params);
  }
  if (!shader || !shader->use() || renderer.prepareRenderData(*frame, *shader) != 0) {
    // Cleared on this way out too, since the frame is released on return while pixels still holds
    // the buffer.
    avFrame->opaque = nullptr;
    state.SkipWithError("hardware renderer set-up failed");
    return;
  }
  renderer.render(*frame, &target, *shader);
  glFinish();
  FRAMES_COUNTED;
  for (auto _ : state) {
    renderer.prepareRenderData(*frame, *shader);
    renderer.render(*frame, &target, *shader);
    target.readPixels(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  FRAMES_COUNTED;
  avFrame->opaque = nullptr;  // the buffer is this scope's
  report(state, width, height);
}

// User plus system time of the child processes that have ended and been waited for, as a running
// total since this process began. Callers therefore take the difference of two readings. For
// example, 1 s and 500,000 us of user time with 250,000 us of system time give 1.75.
double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct CommandTime {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

// std::system returns once the shell has ended, so the command's CPU time is in the children's
// total by the second reading. Both times include starting the shell and the program. The end time
// is taken before that reading, and ok needs an exit status of exactly 0.
CommandTime timeCommand(const std::string& command) {
  const double cpuBefore = childCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  return {status == 0, std::chrono::duration<double>(end - start).count(), childCpuSeconds() - cpuBefore};
}

// Makes the raw test file once, then in each iteration runs ffmpeg over it twice, without and with
// the conversion. The reported time is the wall time of the converting run per frame, decoding
// included; convert_cpu_ms is the CPU time left after taking off the decode-only run.
void BM_FfmpegBgra(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  // Fewer frames at 4K hold the raw file to a similar size: 60 frames of 1080p yuv420p are about
  // 187 MB, 20 of 4K about 249 MB.
  const int frames = width > 1920 ? 20 : 60;
  // The process id keeps two runs at the same time from writing to one file.
  const std::string file = "/tmp/gl_render_bench_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                           std::to_string(getpid()) + ".nut";
  const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (!timeCommand(ffmpeg + "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                   " -pix_fmt yuv420p -c:v rawvideo " + file)
           .ok) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  double decodeSeconds = 0;
  double convertCpuSeconds = 0;
  for (auto _ : state) {
    const CommandTime decode = timeCommand(ffmpeg + "-i " + file + " -f null -");
    const CommandTime convert = timeCommand(ffmpeg + "-i " + file + " -vf format=bgra -f null -");
    if (!decode.ok || !convert.ok) {
      state.SkipWithError("ffmpeg failed");
      // Leaves the loop rather than the function, so the file is still removed below.
      break;
    }
    // Required in every iteration by UseManualTime. Start-up of the process is spread over the
    // frames with the rest.
    state.SetIterationTime(convert.wallSeconds / frames);
    decodeSeconds += decode.wallSeconds / frames;
    convertCpuSeconds += (convert.cpuSeconds - decode.cpuSeconds) / frames;
  }
  std::remove(file.c_str());
  const auto runs = static_cast<double>(state.iterations());
  // Guards the divisions when no iteration was completed.
  if (runs > 0) {
    state.counters["decode_ms"] = decodeSeconds * 1e3 / runs;
    state.counters["convert_cpu_ms"] = convertCpuSeconds * 1e3 / runs;
  }
  report(state, width, height);
}

// Starts with a bare Args call so that it can follow an arrow, alone or inside GL_SIZES.
#define SIZES Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)
// Wall time decides how many iterations to run, as the drawing may be done on threads other than
// the one that runs the loop.
#define GL_SIZES SIZES->UseRealTime()->MeasureProcessCPUTime()
BENCHMARK(BM_Upload)->GL_SIZES;
BENCHMARK(BM_Draw)->GL_SIZES;
BENCHMARK(BM_DrawBgra)->GL_SIZES;
BENCHMARK(BM_Readback)->GL_SIZES;
BENCHMARK(BM_Present)->GL_SIZES;
BENCHMARK(BM_UploadDrawReadback)->GL_SIZES;
BENCHMARK(BM_HwNv12UploadDrawReadback)->GL_SIZES;
BENCHMARK(BM_FfmpegBgra)->SIZES->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
