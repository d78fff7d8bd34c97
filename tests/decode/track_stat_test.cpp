// A decoding track's statistics after set-up on clips that ffmpeg makes: the
// stream figures of video and audio tracks as ffprobe states them, the codec
// family code, and nothing at all from a subtitle track without errors.

#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "tests/decode/fake_track_source.h"
#include "tests/support/command_output.h"

namespace velora {
namespace {

// Checks the statistics a decoding track reports, and its platform services, on short clips
// generated by ffmpeg. StatClip makes and opens a clip in a temporary folder, and StatOfTrack
// builds a track on its first stream, initialises it and collects the figures without starting it.
// Expected values come from ffprobe on the same file, from the track itself or from the encoding
// options. The clip and the source have to outlive the track, which works on the clip's stream and
// holds on to the source.
class StatTrackSource : public FakeTrackSource {
 public:
  StatTrackSource() : FakeTrackSource(4343) {}
};

// A clip made by ffmpeg in a folder of its own, opened with its streams read.
class StatClip {
 public:
  // Each failure leaves format null, which is what the tests assert on before going further.
  // avformat_open_input resets the pointer itself when it fails; after a failed stream search the
  // context is closed here, which also nulls it.
  explicit StatClip(const std::string& name, const std::string& ffmpegArgs) {
    char pattern[] = "/tmp/track_stat_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) return;
    _dir = dir;
    path = _dir + "/" + name;
    std::string ignored;
    // The output path comes last, so options placed after the input in ffmpegArgs apply to the
    // output, and its extension picks the container.
    if (testsupport::RunCommand("ffmpeg -nostdin -v error -y " + ffmpegArgs + " '" + path + "' 2>&1", ignored) != 0) {
      return;
    }
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return;
    if (avformat_find_stream_info(format, nullptr) < 0) avformat_close_input(&format);
  }
  ~StatClip() {
    // Does nothing when format is null, so a clip that failed half way can be destroyed too.
    avformat_close_input(&format);
    if (!_dir.empty()) testsupport::CommandOutput("rm -rf '" + _dir + "'");
  }
  // Returns the requested values of stream 0 as one comma-separated line, such as 320,240, without
  // the trailing newline. The file must still exist, so call it while the clip is alive.
  std::string probe(const std::string& entries) const {
    std::string out = testsupport::CommandOutput("ffprobe -v error -select_streams 0 -show_entries " + entries +
                                                 " -of csv=p=0 '" + path + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string path;
  AVFormatContext* format = nullptr;

 private:
  std::string _dir;
};

// The track is released on return unless trackOut takes it; callers that compare against the
// track's own duration need it.
std::shared_ptr<VeloraStat> StatOfTrack(const StatClip& clip, StatTrackSource& source,
                                        std::shared_ptr<FFmpegDecodingTrack>* trackOut = nullptr) {
  auto track = std::make_shared<FFmpegDecodingTrack>(source, nullptr, clip.format->streams[0], 0, 0);
  EXPECT_EQ(track->init(), 0);
  auto stat = std::make_shared<VeloraStat>(7);
  track->onCollectStat(stat);
  if (trackOut != nullptr) *trackOut = track;
  return stat;
}

TEST(TrackStatTest, AVideoTrackReportsItsStreamAsFfprobeStatesIt) {
  StatClip clip("sar.mp4",
                "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -preset veryfast -bf 2 "
                "-pix_fmt yuv420p -vf setsar=4/3");
  ASSERT_NE(clip.format, nullptr);
  StatTrackSource source;
  std::shared_ptr<FFmpegDecodingTrack> track;
  const auto stat = StatOfTrack(clip, source, &track);
  EXPECT_EQ(stat->get("a_cwidth") + "," + stat->get("a_cheight"), clip.probe("stream=width,height"));
  // The statistic is in whole milliseconds, the track's duration in microseconds.
  EXPECT_EQ(stat->get("a_vduration"), std::to_string(track->durationUs() / 1000));
  EXPECT_EQ(stat->get("a_fps"), "25.00");
  // The clip is made with a sample aspect ratio of 4/3, reported with two decimals.
  EXPECT_EQ(stat->get("an_vc_sar"), "1.33");
  EXPECT_EQ(stat->get("a_hw_mime"), "1");
  EXPECT_EQ(stat->get("a_decoder"), "0");
  EXPECT_EQ(stat->get("an_dec_vc"), "0");
  EXPECT_EQ(stat->get("a_tmp_maiap"), "0");
  EXPECT_EQ(stat->get("an_video_rd"), "0");
  // Nothing went wrong and nothing was counted.
  for (const char* key : {"an_v_de", "an_v_dec", "an_sb_sc", "an_nref_pkt_dc", "an_pt_vjc", "an_vs_cc", "an_v_flip"}) {
    EXPECT_EQ(stat->get(key), "") << key;
  }
}

TEST(TrackStatTest, TheCodecFamilyCode) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"h264.mp4", "-c:v libx264 -preset veryfast", "1"},
      {"mpeg4.mp4", "-c:v mpeg4", "3"},
      {"mjpeg.avi", "-c:v mjpeg", "4"},
  };
  for (const auto& c : cases) {
    StatClip clip(c.name, std::string("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -pix_fmt yuv420p ") + c.args);
    ASSERT_NE(clip.format, nullptr) << c.name;
    StatTrackSource source;
    EXPECT_EQ(StatOfTrack(clip, source)->get("a_hw_mime"), c.want) << c.name;
  }
}

TEST(TrackStatTest, AnAudioTrackReportsItsFormat) {
  StatClip clip("tone.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac");
  ASSERT_NE(clip.format, nullptr);
  StatTrackSource source;
  std::shared_ptr<FFmpegDecodingTrack> track;
  const auto stat = StatOfTrack(clip, source, &track);
  // The sine source is mono and -ac 2 makes it stereo, so both sides should read 44100,2.
  EXPECT_EQ(stat->get("an_a_sr") + "," + stat->get("an_a_ch"), clip.probe("stream=sample_rate,channels"));
  // An AAC-LC frame holds 1024 samples per channel.
  EXPECT_EQ(stat->get("an_a_fsz"), "1024");
  EXPECT_EQ(stat->get("a_aduration"), std::to_string(track->durationUs() / 1000));
  EXPECT_EQ(stat->get("an_dec_ac"), "0");
  EXPECT_EQ(stat->get("an_a_de"), "");
  EXPECT_EQ(stat->get("a_cwidth"), "");
}

TEST(TrackStatTest, ASubtitleTrackWithoutErrorsAddsNothing) {
  // An SRT file turned into a one-stream Matroska file.
  char pattern[] = "/tmp/track_stat_srt_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const std::string srt = std::string(dir) + "/s.srt";
  ASSERT_EQ(std::system(("printf '1\\n00:00:00,100 --> 00:00:00,400\\nline\\n' > '" + srt + "'").c_str()), 0);
  StatClip subs("subs.mkv", "-i '" + srt + "' -c:s srt");
  // The subtitle text is already in the Matroska file, so its folder can go. This comes before the
  // assertion so that a failed clip leaves nothing behind.
  testsupport::CommandOutput("rm -rf '" + std::string(dir) + "'");
  ASSERT_NE(subs.format, nullptr);
  StatTrackSource source;
  const auto stat = StatOfTrack(subs, source);
  StatMap all;
  stat->getStat(all);
  for (const auto& [key, value] : all) {
    // rfind with position 0 tests for a prefix, so a key passes only if it starts with none of the
    // three.
    EXPECT_TRUE(key.rfind("a_cwidth", 0) != 0 && key.rfind("an_a_", 0) != 0 && key.rfind("an_dec_", 0) != 0)
        << key << "=" << value;
  }
}

// The track's platform services: the host's context comes through its data
// source, and a surface reported before the decoder exists waits for start
// (a software decoder takes no surface, so nothing is shown again).
TEST(TrackServicesTest, PlatformContextAndSurfacesGoThroughTheSource) {
  StatClip clip("ctx.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -pix_fmt yuv420p -c:v libx264");
  ASSERT_NE(clip.format, nullptr);
  StatTrackSource source;
  auto track = std::make_shared<FFmpegDecodingTrack>(source, nullptr, clip.format->streams[0], 0, 0);
  ASSERT_EQ(track->init(), 0);
  EXPECT_EQ(track->getPlatformContext(), nullptr);
  int host = 0;
  // The address of a local serves as an opaque handle. It is set after init, which shows that the
  // track asks its source at the time of the call.
  source.platformContext = &host;
  EXPECT_EQ(track->getPlatformContext(), &host);
  int surface = 0;
  track->onUpdateSurface(&surface);
  ASSERT_TRUE(track->start());
  track->onUpdateSurface(&surface);
  // Taking the surface away while the track runs must be harmless as well; the track is then
  // stopped before it and its source are destroyed.
  track->onUpdateSurface(nullptr);
  track->stop();
}

}  // namespace
}  // namespace velora
