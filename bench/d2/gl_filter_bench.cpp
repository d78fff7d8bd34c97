// Post-processing on the current GL driver (llvmpipe on CI): time per frame
// of the filter chain with one and with two filters (ping-pong through the
// scratch buffer), and of one cross-fade as interpolation and smoothing draw
// it, at 1080p and 4K.

#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ostreo/d2/gl/gl_filter_handler.h"
#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/gl_video_frame_blender.h"
#include "ostreo/d2/gl/velora_egl_context.h"

namespace {

// The benchmarks draw into off-screen frame buffers on a small EGL context and wait for the GL to
// finish each frame, so a timing covers the drawing and not just the queueing of commands. Each
// benchmark makes its own context first and declares it ahead of its GL objects, so they are
// destroyed while it still exists. One untimed pass runs before each loop, which keeps first-use
// work out of the figures.
const char* const kTintProgram = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform vec3 tint;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    FragColor = vec4(c.rgb * tint, c.a);
})";

// Gives null if the context cannot be made or made current. The GLES version is recorded only once
// the context is current, and before any filter or blender is created. 16x16 is enough because the
// benchmarks draw into buffers of their own.
std::unique_ptr<d2::VeloraEGLContext> makeContext() {
  auto context = std::make_unique<d2::VeloraEGLContext>();
  if (!context->init(16, 16, nullptr) || !context->makeCurrent()) return nullptr;
  d2::GLUtil::setIsGLES3(context->clientVersion() >= 3);
  return context;
}

void label(benchmark::State& state, int width, int height) {
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}

// range(2) filters: the tint filter, then the colour-vision filter.
void BM_FilterChain(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  auto context = makeContext();
  d2::GLResizableFrameBuffer frame;
  if (!context || !frame.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) {
    state.SkipWithError("no GL");
    return;
  }
  d2::GLFilterHandler handler;
  // The shader source contains semicolons and equals signs, which also separate the parts of this
  // description, so it is encoded before being joined on.
  handler.addFilter(
      d2::GLFilterHelper::create("tint:StaticFilter;f3_tint=0.9,1,0.8&fshader=" + d2::formUrlEncode(kTintProgram)));
  if (state.range(2) > 1) handler.addFilter(d2::GLFilterHelper::create("Blind;blindColor=1"));
  frame.bind(GL_FRAMEBUFFER);
  glClearColor(0.3f, 0.6f, 0.9f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  handler.applyFilters(context.get(), frame, 30, 30);
  for (auto _ : state) {
    handler.applyFilters(context.get(), frame, 30, 30);
    glFinish();
  }
  label(state, width, height);
}

void BM_Blend(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  auto context = makeContext();
  d2::GLFrameBuffer from;
  d2::GLFrameBuffer to;
  d2::GLFrameBuffer output;
  if (!context || !from.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE) ||
      !to.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE) ||
      !output.init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) {
    state.SkipWithError("no GL");
    return;
  }
  d2::GLVideoFrameBlender blender;
  blender.updateTexture(from.getBoundTexture());
  blender.updateTexture(to.getBoundTexture());
  blender.blendFrames(width, height, 0.5f, &output);  // makes the program and buffer
  float fraction = 0;
  for (auto _ : state) {
    // Steps through 0.25, 0.5, 0.75 and back to 0.25, so a timed blend is never at 0 or 1, where
    // one picture alone would show.
    fraction = fraction >= 0.75f ? 0.25f : fraction + 0.25f;
    blender.blendFrames(width, height, fraction, &output);
    glFinish();
  }
  label(state, width, height);
}

BENCHMARK(BM_FilterChain)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Blend)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
