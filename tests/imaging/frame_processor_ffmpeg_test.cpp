// GIF recordings and JPEG cuts as ffprobe reads them back: frame count,
// size and delays of the GIF, codec, size and pixel format of every cut.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ostreo/r2/src/addons/gif_encoder.h"
#include "ostreo/r2/src/addons/jpg_generator.h"
#include "tests/imaging/imaging_test_support.h"

namespace r2 {
namespace {

// Thirty frames of one second at 30 fps through a recorder asking for
// `params`; answers the GIF's path.
std::string RecordGif(const imagingtest::ScratchDir& dir, const std::string& params, int width, int height) {
  const std::string path = dir.file("clip.gif");
  auto gif = std::make_shared<GifEncoder>(width, height, AVRational{1, 1}, AVRational{1, 1}, 30, path, params, true);
  for (int i = 0; i < 30; ++i) {
    // Multiplying before dividing keeps the rounding from adding up: frame 29 lands on 966666,
    // where 29 steps of 33333 would give 966657.
    const int64_t ptsUs = i * 1000000LL / 30;
    // The recorder is asked first, and a frame it declines is never built or handed over. This is
    // where thirty offered frames shrink to the target rate.
    if (gif->attemptToProcessFrame(ptsUs)) {
      // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
      // that returns a value.
      EXPECT_GE(gif->processFrame(imagingtest::MakeBuffer(width, height, i, ptsUs)), 0) << "frame " << i;
    }
  }
  // Callers probe the file as soon as they have its path, so the recording is released before
  // returning.
  gif->release();
  return path;
}

TEST(GifEncoderFfprobeTest, TenFramesPerSecondStandOneTenthApart) {
  imagingtest::ScratchDir dir;
  // Without an fps entry the rate is 10, so every third of the thirty frames is kept. The height
  // follows the source: 160 * 240 / 320 = 120.
  const std::string path = RecordGif(dir, "width=160;", 320, 240);
  const auto frames = imagingtest::ProbeLines(path, "frame=width,height");
  ASSERT_EQ(frames.size(), 10u);
  for (const auto& line : frames) EXPECT_EQ(line, "160,120");
  const auto packets = imagingtest::ProbeLines(path, "packet=pts,duration");
  // Checked before the loop, which would pass without comparing anything on an empty list.
  ASSERT_EQ(packets.size(), 10u);
  // Time base 1/100: a delay of 10 hundredths between frames.
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i], std::to_string(10 * i) + ",10") << i;
  }
  EXPECT_EQ(imagingtest::ProbeLines(path, "stream=codec_name"), (std::vector<std::string>{"gif"}));
}

TEST(GifEncoderFfprobeTest, FiveFramesPerSecondAtTheSourceSize) {
  imagingtest::ScratchDir dir;
  const std::string path = RecordGif(dir, "width=96;height=64;fps=5;", 96, 64);
  const auto packets = imagingtest::ProbeLines(path, "packet=pts,duration");
  ASSERT_EQ(packets.size(), 5u);
  // Five frames a second means 100 / 5 = 20 hundredths each, so the timestamps run 0, 20, 40, 60,
  // 80.
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i], std::to_string(20 * i) + ",20") << i;
  for (const auto& line : imagingtest::ProbeLines(path, "frame=width,height")) EXPECT_EQ(line, "96,64");
}

TEST(JpgGeneratorFfprobeTest, CutsAreJpegsOfTheOutputSize) {
  imagingtest::ScratchDir dir;
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_RGBA, 320, 240, dir.file("cuts"), "width=160;", true);
  std::vector<std::string> written;
  // In milliseconds, against the default interval of 1000. 500 is cut, 1200 comes only 700 later
  // and is skipped, 1600 is 1100 after the last cut and is taken, and 2300 is again 700 too early.
  const int64_t times[] = {500, 1200, 1600, 2300};
  for (int i = 0; i < 4; ++i) {
    if (!jpg->attemptToProcessFrame(times[i] * 1000)) continue;
    // Set anew for each accepted frame and before processFrame, which takes the name for the image
    // it writes.
    jpg->setFileName("cut" + std::to_string(times[i]) + ".jpg");
    ASSERT_EQ(jpg->processFrame(imagingtest::MakeBuffer(320, 240, i, times[i] * 1000, AV_PIX_FMT_RGBA)), 0);
    // Collected inside the loop because the path changes with each cut.
    written.push_back(jpg->outputFilePath());
  }
  jpg->release();
  ASSERT_EQ(written, (std::vector<std::string>{dir.file("cuts/cut500.jpg"), dir.file("cuts/cut1600.jpg")}));
  for (const auto& path : written) {
    EXPECT_EQ(imagingtest::ProbeLines(path, "stream=codec_name,width,height,pix_fmt"),
              (std::vector<std::string>{"mjpeg,160,120,yuvj420p"}))
        << path;
  }
}

TEST(JpgGeneratorFfprobeTest, WithoutAFileNameACutIsNamedByTheWallClock) {
  imagingtest::ScratchDir dir;
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_YUV420P, 64, 48, dir.path(), "", true);
  ASSERT_EQ(jpg->processFrame(imagingtest::MakeBuffer(64, 48, 0, 0)), 0);
  jpg->release();
  const std::string name = std::filesystem::path(jpg->outputFilePath()).filename();
  // regex_match has to fit the whole name, so extra characters before or after the thirteen digits
  // fail too.
  EXPECT_TRUE(std::regex_match(name, std::regex("snap[0-9]{13}\\.jpg"))) << name;
  // No size given: 480 high, the width following the picture.
  EXPECT_EQ(imagingtest::ProbeLines(jpg->outputFilePath(), "stream=width,height"),
            (std::vector<std::string>{"640,480"}));
}

TEST(JpgGeneratorFfprobeTest, AnImageThatKeepsItsSizeAndFormatIsWrittenAsItIs) {
  imagingtest::ScratchDir dir;
  // Source size, requested size and pixel format all agree with the JPEG to be written, so nothing
  // needs scaling or converting.
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_YUVJ420P, 64, 48, dir.path(), "width=64;height=48;", true);
  jpg->setFileName("same.jpg");
  AVFrame* frame = imagingtest::MakeFrame(64, 48, 3);
  // Changes the label only: the planes stay as MakeFrame filled them.
  frame->format = AV_PIX_FMT_YUVJ420P;
  ASSERT_EQ(jpg->processFrame(turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegVideoBuffer(frame, 0, 0))), 0);
  jpg->release();
  EXPECT_EQ(imagingtest::ProbeLines(dir.file("same.jpg"), "stream=width,height,pix_fmt"),
            (std::vector<std::string>{"64,48,yuvj420p"}));
}

TEST(JpgGeneratorFfprobeTest, AFrameIsReadInItsOwnFormatNotTheOneGivenAtConstruction) {
  imagingtest::ScratchDir dir;
  // Told RGBA (four bytes a pixel) but handed one byte a pixel: reading its
  // only plane as RGBA would run far past it.
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_RGBA, 320, 240, dir.path(), "width=320;", true);
  jpg->setFileName("mixed.jpg");
  AVFrame* gray = av_frame_alloc();
  // Format, width and height must be set before av_frame_get_buffer, which works out the plane
  // sizes from them.
  gray->format = AV_PIX_FMT_GRAY8;
  gray->width = 320;
  gray->height = 240;
  ASSERT_EQ(av_frame_get_buffer(gray, 0), 0);
  // Rows are stepped by linesize, which alignment can make larger than 320, while only the 320
  // visible bytes are written. Each row holds its own number, 0 to 239, which fits in a byte.
  for (int y = 0; y < 240; ++y) std::memset(gray->data[0] + y * gray->linesize[0], y, 320);
  ASSERT_EQ(jpg->processFrame(turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegVideoBuffer(gray, 0, 0))), 0);
  jpg->release();
  EXPECT_EQ(imagingtest::ProbeLines(dir.file("mixed.jpg"), "stream=width,height"),
            (std::vector<std::string>{"320,240"}));
  // The same gradient drawn by ffmpeg: read in the wrong format the picture
  // would be something else.
  ASSERT_EQ(imagingtest::Run("ffmpeg -nostdin -y -f lavfi -i color=black:size=320x240,format=gray,geq=lum=Y "
                             "-frames:v 1 '" +
                             dir.file("gradient.png") + "'"),
            0);
  // A PSNR threshold instead of equality, since JPEG is lossy. The ffmpeg expression sets
  // brightness to the row number, just as the memset loop does.
  EXPECT_GE(imagingtest::Psnr(dir.file("mixed.jpg"), dir.file("gradient.png")), 30.0);
}

}  // namespace
}  // namespace r2
