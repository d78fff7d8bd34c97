// 1080p frames per second of the table-driven converters against FFmpeg's
// scaler (the same pair, its default fast-bilinear flags) on an ffmpeg-made
// test picture, and on the same picture with every sample pushed to 0 or 255
// (every channel saturates). Run pinned, e.g. `taskset -c 6,7 build/bench/bench/yuv2rgb/yuv2rgb_bench`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"
#include "ostreo/r2/src/yuv2rgb/testing/yuv2rgb_test_frames.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

yuv2rgbtest::RawFrame& benchFrame(const std::string& pixFmt, bool saturated) {
  static std::map<std::pair<std::string, bool>, yuv2rgbtest::RawFrame> frames;
  const auto key = std::make_pair(pixFmt, saturated);
  auto it = frames.find(key);
  if (it == frames.end()) {
    yuv2rgbtest::RawFrame frame = yuv2rgbtest::makeTestFrame(kWidth, kHeight, pixFmt);
    if (saturated) {
      for (auto& b : frame.bytes) b = b >= 128 ? 255 : 0;
    }
    it = frames.emplace(key, std::move(frame)).first;
  }
  return it->second;
}

AVPixelFormat benchAvFormat(const std::string& pixFmt) {
  return pixFmt == "yuv420p" ? AV_PIX_FMT_YUV420P : pixFmt == "nv12" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_NV21;
}

int benchBytesPerPixel(AVPixelFormat dst) { return dst == AV_PIX_FMT_RGB565LE ? 2 : 4; }

void BM_Fast(benchmark::State& state, const std::string& pixFmt, bool saturated, AVPixelFormat dst,
             velora::ColorFormatConverter::FastConvert convert) {
  yuv2rgbtest::RawFrame& frame = benchFrame(pixFmt, saturated);
  if (frame.bytes.empty()) {
    state.SkipWithError("ffmpeg did not make the picture");
    return;
  }
  const int bpp = benchBytesPerPixel(dst);
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * bpp);
  const velora::ColorPicture src = frame.picture();
  velora::ColorPicture o;
  o.planes[0] = out.data();
  o.lineSizes[0] = kWidth * bpp;
  o.width = kWidth;
  o.height = kHeight;
  for (auto _ : state) {
    convert(src, o);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sws(benchmark::State& state, const std::string& pixFmt, bool saturated, AVPixelFormat dst) {
  yuv2rgbtest::RawFrame& frame = benchFrame(pixFmt, saturated);
  if (frame.bytes.empty()) {
    state.SkipWithError("ffmpeg did not make the picture");
    return;
  }
  SwsContext* ctx = sws_getContext(kWidth, kHeight, benchAvFormat(pixFmt), kWidth, kHeight, dst, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const int bpp = benchBytesPerPixel(dst);
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * bpp);
  const velora::ColorPicture src = frame.picture();
  uint8_t* dstPlanes[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstLs[4] = {kWidth * bpp, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src.planes, src.lineSizes, 0, kHeight, dstPlanes, dstLs);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct BenchPair {
  const char* name;
  const char* pixFmt;
  AVPixelFormat dst;
  velora::ColorFormatConverter::FastConvert fast;
};

const BenchPair kBenchPairs[] = {
    {"YUV420P_RGBA", "yuv420p", AV_PIX_FMT_RGBA, velora::convert_YUV420P_to_RGBA8888},
    {"YUV420P_BGRA", "yuv420p", AV_PIX_FMT_BGRA, velora::convert_YUV420P_to_BGRA8888},
    {"YUV420P_RGB565", "yuv420p", AV_PIX_FMT_RGB565LE, velora::convert_YUV420P_to_RGB565},
    {"NV12_RGBA", "nv12", AV_PIX_FMT_RGBA, velora::convert_semiPlanarYUV420_to_RGBA8888},
    {"NV12_BGRA", "nv12", AV_PIX_FMT_BGRA, velora::convert_semiPlanarYUV420_to_BGRA8888},
    {"NV12_RGB565", "nv12", AV_PIX_FMT_RGB565LE, velora::convert_semiPlanarYUV420_to_RGB565},
    {"NV21_RGBA", "nv21", AV_PIX_FMT_RGBA, velora::convert_semiPlanarYVU420_to_RGBA8888},
    {"NV21_BGRA", "nv21", AV_PIX_FMT_BGRA, velora::convert_semiPlanarYVU420_to_BGRA8888},
    {"NV21_RGB565", "nv21", AV_PIX_FMT_RGB565LE, velora::convert_semiPlanarYVU420_to_RGB565},
};

const bool kBenchRegistered = [] {
  for (const bool saturated : {false, true}) {
    const std::string suffix = saturated ? "_saturated" : "";
    for (const auto& p : kBenchPairs) {
      benchmark::RegisterBenchmark((std::string("BM_Table/") + p.name + suffix).c_str(), BM_Fast, std::string(p.pixFmt),
                                   saturated, p.dst, p.fast)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("BM_Swscale/") + p.name + suffix).c_str(), BM_Sws,
                                   std::string(p.pixFmt), saturated, p.dst)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
