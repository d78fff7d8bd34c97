// Seeded mutations of the texts the imaging add-ons take from outside: the
// frame processors' parameter texts and the thumbnail request JSON. No crash,
// overflow or hang, and the rules that must hold for any input do hold.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ostreo/r2/src/addons/ffmpeg_preview_image_generator.h"
#include "ostreo/r2/src/addons/gif_encoder.h"
#include "ostreo/r2/src/addons/jpg_generator.h"
#include "tests/imaging/imaging_test_support.h"
#include "ostreo/turbo/log.h"
#include "tests/support/fuzz_input.h"

extern "C" {
#include <libavutil/log.h>
}

namespace r2 {
namespace {

// Thousands of inputs log a line or more each: only warnings and errors.
class QuietLogs {
 public:
  QuietLogs() : _level(turbo::runtimeLogLevel()), _ffmpegLevel(av_log_get_level()) {
    turbo::setRuntimeLogLevel(turbo::kLogWarn);
    av_log_set_level(AV_LOG_ERROR);
  }
  ~QuietLogs() {
    turbo::setRuntimeLogLevel(_level);
    av_log_set_level(_ffmpegLevel);
  }

 private:
  int32_t _level;
  int _ffmpegLevel;
};

// Pictures are only encoded at sizes that keep the loop quick.
constexpr int kMaxFuzzArea = 48 * 48;
// Encoding is slow next to parsing: the first few small sizes are encoded.
constexpr int kMaxFuzzEncodes = 12;

TEST(ImagingFuzzTest, FrameProcessorParameters) {
  QuietLogs quiet;
  imagingtest::ScratchDir dir;
  const std::vector<std::string> seeds = {
      "width=320;fps=8;",
      "height=241;",
      "width=32;height=18;interval=500;",
      "fps=60;",
      "width=16;",
      "width=-1;height=99999999999;",
      "interval=-7;fps=0;width=;height=;",
      "width=1;height=1;",
  };
  const struct {
    int width;
    int height;
  } sources[] = {{1920, 1080}, {0, 0}, {1, 1000}, {INT_MAX, 1}, {16, 16}};
  int encoded = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& params) {
    for (const auto& source : sources) {
      const auto size = VideoFrameProcessor::outputSizeFor(source.width, source.height, params);
      const int givenWidth = VideoFrameProcessor::parameterValue(params, "width=");
      if (givenWidth > 0) {
        ASSERT_EQ(size.width, givenWidth) << params;
      }
      if (givenWidth <= 0 && VideoFrameProcessor::parameterValue(params, "height=") < 1) {
        ASSERT_EQ(size.height, VideoFrameProcessor::kDefaultOutputHeight) << params;
      }
    }
    const int fps = GifEncoder::expectedFpsFor(params, 25);
    ASSERT_GE(fps, 1) << params;
    ASSERT_LE(fps, 25) << params;

    const auto size = VideoFrameProcessor::outputSizeFor(16, 16, params);
    if (size.width <= 0 || size.height <= 0 || size.width > kMaxFuzzArea / size.height) return;
    if (++encoded > kMaxFuzzEncodes) return;
    auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_YUV420P, 16, 16, dir.path(), params, true);
    jpg->setFileName("fuzz.jpg");
    jpg->attemptToProcessFrame(0);
    ASSERT_EQ(jpg->processFrame(imagingtest::MakeBuffer(16, 16, 1, 0)), 0) << params;
    jpg->release();
    auto gif = std::make_shared<GifEncoder>(16, 16, AVRational{1, 1}, AVRational{1, 1}, 25, dir.file("fuzz.gif"),
                                            params, true);
    if (gif->attemptToProcessFrame(0)) gif->processFrame(imagingtest::MakeBuffer(16, 16, 2, 0));
    gif->release();
  });
}

TEST(ImagingFuzzTest, ThumbnailRequestJson) {
  QuietLogs quiet;
  const std::vector<std::string> seeds = {
      R"({"id":"7","path":"/m.mp4","time":"2500","pos":"4096","image_path":"/t/a.jpg","width":"320","height":"180"})",
      R"({"id":"8","path":"/e.bin","time":"0","pos":"0","image_path":"/t/b.jpg","width":"64","key":"00112233445566778899aabbccddeeff","iv":""})",
      R"({"time":9223372036854775807,"width":[1,2],"id":{"a":"b"},"pos":"-1"})",
      R"({"time":"-9223372036854775808","pos":"18446744073709551616","width":"-2147483649"})",
      R"({"id":"\u00e9\"\\","path":"","image_path":"/"})",
  };
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& json) {
    const auto request = FFmpegPreviewImageGenerator::parseRequest(json);
    for (const auto& tb : {AVRational{1, 90000}, AVRational{1001, 30000}, AVRational{1, 1}}) {
      FFmpegPreviewImageGenerator::seekTargetFor(request.timeMs, INT64_MAX, tb.num, tb.den);
      FFmpegPreviewImageGenerator::seekTargetFor(request.timeMs, 0, tb.num, tb.den);
    }
    // The image step's parameter text: only the width counts.
    const std::string params = "width=" + std::to_string(request.width) + ";height=" + std::to_string(request.height);
    const auto size = VideoFrameProcessor::outputSizeFor(1920, 1080, params);
    if (request.width > 0) {
      ASSERT_EQ(size.width, request.width) << json;
    } else {
      ASSERT_EQ(size.height, VideoFrameProcessor::kDefaultOutputHeight) << json;
    }
  });
}

}  // namespace
}  // namespace r2
