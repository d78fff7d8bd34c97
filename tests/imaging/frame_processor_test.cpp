// The frame processors' own rules: parameter texts, output sizes, which
// frames a GIF recording takes and when a JPEG cut is due.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/addons/gif_encoder.h"
#include "ostreo/r2/src/addons/jpg_generator.h"
#include "ostreo/r2/src/addons/video_frame_processor.h"
#include "tests/imaging/imaging_test_support.h"

namespace r2 {
namespace {

using Size = VideoFrameProcessor::Size;

// Zero is the answer for a missing key, an unterminated value and text that is no number alike, so
// callers cannot tell these from a written 0. Negative values come through unchanged, and whatever
// follows the semicolon is ignored.
TEST(FrameProcessorParamsTest, ValuesAreReadUpToTheirSemicolon) {
  struct Case {
    const char* params;
    const char* key;
    int want;
  };
  const Case cases[] = {
      {"width=320;fps=8;", "width=", 320},  {"width=320;fps=8;", "fps=", 8},
      {"width=320", "width=", 0},          // no closing ";"
      {"height=241;", "width=", 0},        // missing
      {"xwidth=5;width=7;", "width=", 5},  // a plain substring search: the first one counts
      {"width=abc;", "width=", 0},          {"fps=-5;", "fps=", -5},
      {"interval=300;x", "interval=", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoFrameProcessor::parameterValue(c.params, c.key), c.want) << c.params << " " << c.key;
  }
}

// A positive width or height is kept exactly as given, and a side left out is derived from the
// source aspect and made even. For 1280x720 with width 320 that is 320 * 720 / 1280 = 180; for the
// square source, width 33 stays and the derived height becomes 34. With neither side usable, the
// height is 480 and the width follows.
TEST(FrameProcessorParamsTest, OutputSizeFollowsTheSourceAspect) {
  struct Case {
    int sourceWidth;
    int sourceHeight;
    const char* params;
    Size want;
  };
  const Case cases[] = {
      {1280, 720, "width=320;", {320, 180}},
      {1280, 720, "width=320", {854, 480}},     // ignored without ";": 853.33 rounds to 853, made even
      {1920, 1080, "height=241;", {428, 241}},  // a given height stays odd
      {1920, 1080, "width=300;height=301;", {300, 301}},
      {1920, 1080, "", {854, 480}},
      {1920, 1080, "width=0;height=0;", {854, 480}},
      {1920, 1080, "width=-4;height=-4;", {854, 480}},
      {100, 100, "width=33;", {33, 34}},
      {0, 0, "width=64;", {64, 0}},  // no source size: nothing to follow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoFrameProcessor::outputSizeFor(c.sourceWidth, c.sourceHeight, c.params), c.want)
        << c.sourceWidth << "x" << c.sourceHeight << " " << c.params;
  }
}

// A value of zero or none asks for 10, a negative one is raised to 1, and the result is capped at
// the source rate, so 60 from a 25 fps source gives 25. A source rate that is not positive counts
// as 30, which is why 50 with a source of -1 ends at 30.
TEST(GifEncoderTest, ExpectedFpsStaysBetweenOneAndTheSourceRate) {
  struct Case {
    const char* params;
    int sourceFps;
    int want;
  };
  const Case cases[] = {
      {"fps=0;", 30, 10}, {"fps=60;", 25, 25}, {"fps=-5;", 30, 1}, {"", 0, 10}, {"fps=8;", 30, 8}, {"fps=50;", -1, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GifEncoder::expectedFpsFor(c.params, c.sourceFps), c.want) << c.params << " " << c.sourceFps;
  }
}

// The first frame offered is taken, then every 30 / 10 = 3rd one. Frame 4 comes 3 * 33333 = 99999
// microseconds after frame 1, just short of a tenth of a second, and must still be taken; a strict
// comparison in microseconds would slip to frame 5.
TEST(GifEncoderTest, TakesEveryThirdFrameOfThirtyAtTen) {
  auto gif = std::make_shared<GifEncoder>(64, 64, AVRational{1, 1}, AVRational{1, 1}, 30, "/tmp/unused.gif", "", true);
  std::vector<int> taken;
  for (int i = 1; i <= 12; ++i) {
    if (gif->attemptToProcessFrame(i * 33333)) taken.push_back(i);
  }
  EXPECT_EQ(taken, (std::vector<int>{1, 4, 7, 10}));
  gif->release();
}

TEST(GifEncoderTest, RefusesFramesOnceReleased) {
  imagingtest::ScratchDir dir;
  auto gif = std::make_shared<GifEncoder>(32, 32, AVRational{1, 1}, AVRational{1, 1}, 25, dir.file("a.gif"),
                                          "width=32;", true);
  EXPECT_EQ(gif->processFrame(imagingtest::MakeBuffer(32, 32, 0, 0)), 0);
  gif->release();
  EXPECT_EQ(gif->processFrame(imagingtest::MakeBuffer(32, 32, 1, 40000)), -1);
}

TEST(GifEncoderTest, AFailedFilterGraphStopsTheRecorder) {
  imagingtest::ScratchDir dir;
  auto gif = std::make_shared<GifEncoder>(32, 32, AVRational{1, 1}, AVRational{1, 1}, 25, dir.file("a.gif"),
                                          "width=32;", true);
  // A picture in a format the graph cannot take: the graph is never built.
  AVFrame* odd = imagingtest::MakeFrame(32, 32, 0);
  // AV_PIX_FMT_NB is the count of known formats, so a value beyond it names none. It is set after
  // the frame was filled, leaving the size and planes ordinary.
  odd->format = AV_PIX_FMT_NB + 7;
  turbo::refcount_ptr<velora::MediaBuffer> bad(new velora::FFmpegVideoBuffer(odd, 0, 0));
  EXPECT_LT(gif->processFrame(bad), 0);
  // This picture is a good one: the earlier failure is remembered, and the recorder does not try
  // again with the next frame.
  EXPECT_EQ(gif->processFrame(imagingtest::MakeBuffer(32, 32, 1, 40000)), -1);
  gif->release();
  // Checked after release, so closing a recorder that never got its graph must not leave a file
  // behind either.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.gif")));
}

TEST(JpgGeneratorTest, CutsAtMostOncePerInterval) {
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_RGBA, 64, 48, "", "interval=1000;", true);
  std::vector<int64_t> cut;
  for (int64_t ms : {500, 1200, 1600, 2300}) {
    if (jpg->attemptToProcessFrame(ms * 1000)) cut.push_back(ms);
  }
  // The interval counts from the last cut and not from a fixed grid: 2300 is past 2000 but only
  // 700 after 1600.
  EXPECT_EQ(cut, (std::vector<int64_t>{500, 1600}));
  // The count goes up when a cut is granted, since no image is handed over in this test.
  EXPECT_EQ(jpg->cutCount(), 2);
  jpg->release();
}

// Cut times are kept in whole milliseconds, so 999 microseconds is stored as 0, the same as no cut
// so far. The frame at 100 ms is therefore granted despite the 1000 ms interval, and the one at
// 200 ms is refused because a real cut time now stands.
TEST(JpgGeneratorTest, AFrameBelowOneMillisecondLeavesNoCutTime) {
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_RGBA, 64, 48, "", "", true);
  EXPECT_EQ(jpg->intervalMs(), 1000);
  EXPECT_TRUE(jpg->attemptToProcessFrame(999));
  EXPECT_EQ(jpg->lastCutTimeMs(), 0);
  EXPECT_TRUE(jpg->attemptToProcessFrame(100000));  // 100 ms later, still cut
  EXPECT_FALSE(jpg->attemptToProcessFrame(200000));
  jpg->release();
}

TEST(JpgGeneratorTest, AFolderThatCannotBeMadeFailsEveryImage) {
  imagingtest::ScratchDir dir;
  // A file where the folder's parent should be.
  ASSERT_EQ(imagingtest::Run("touch '" + dir.file("file") + "'"), 0);
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_YUV420P, 32, 32, dir.file("file/sub"), "width=32;", true);
  // An empty folder name marks the failure at construction, and both frames after it are refused,
  // not just the first.
  EXPECT_EQ(jpg->outputDir(), "");
  EXPECT_EQ(jpg->processFrame(imagingtest::MakeBuffer(32, 32, 0, 0)), -1);
  EXPECT_EQ(jpg->processFrame(imagingtest::MakeBuffer(32, 32, 1, 0)), -1);
  jpg->release();
}

TEST(JpgGeneratorTest, AMissingFolderIsMadeAndGetsASlash) {
  imagingtest::ScratchDir dir;
  auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_YUV420P, 32, 32, dir.file("cuts"), "width=32;", true);
  // Read before any frame is processed: the constructor itself makes the folder and adds the
  // slash.
  EXPECT_EQ(jpg->outputDir(), dir.file("cuts") + "/");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("cuts")));
  // Masking with perms::all drops the set-id and sticky bits and leaves the nine access bits. They
  // must be exactly 0750: full access for the owner, read and enter for the group, nothing for
  // others.
  EXPECT_EQ(
      std::filesystem::status(dir.file("cuts")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
  jpg->release();
}

}  // namespace
}  // namespace r2
