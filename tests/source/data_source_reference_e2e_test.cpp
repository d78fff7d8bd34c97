// The data source against ffmpeg's own tools: an MP4 with a separate M4A
// audio input, HLS with TS and with fMP4 segments, and an FLV, opened as
// files and through nginx over the download stack. Every routed packet
// equals `ffmpeg -c copy -f framemd5` line for line, the start time equals
// ffprobe's, and the track list equals `ffprobe -show_streams`.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/command_output.h"

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::sourcetest::RecordingTrack;
using velora::sourcetest::SourceTestBoard;

std::string Trim(const std::string& field) {
  const size_t from = field.find_first_not_of(' ');
  return from == std::string::npos ? std::string() : field.substr(from, field.find_last_not_of(' ') - from + 1);
}

// `ffmpeg -c copy -f framemd5` per stream: "dts,pts,duration,size,md5" lines
// (side-data fields left out; the packet's own five are compared).
std::map<int, std::string> FrameMd5ByStream(const std::string& input) {
  std::istringstream text(testsupport::CommandOutput("ffmpeg -nostdin -v error -i '" + input +
                                                     "' -map 0 -c copy -f framemd5 - 2>/dev/null"));
  std::map<int, std::string> out;
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; f.size() < 6 && std::getline(fields, field, ',');) f.push_back(Trim(field));
    if (f.size() < 6) continue;
    out[std::stoi(f[0])] += f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5] + "\n";
  }
  return out;
}

// ffmpeg moves every timestamp back by the input's start time; ours are the
// demuxer's own, so they are moved by the start time the data source chose.
std::string Shifted(const std::string& frames, int64_t startUs, AVRational tb) {
  const int64_t shift = av_rescale_q(startUs, AV_TIME_BASE_Q, tb);
  std::istringstream in(frames);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string dts, pts, rest;
    std::getline(fields, dts, ',');
    std::getline(fields, pts, ',');
    std::getline(fields, rest);
    out += std::to_string(std::stoll(dts) - shift) + "," + std::to_string(std::stoll(pts) - shift) + "," + rest + "\n";
  }
  return out;
}

struct FrameLine {
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  int64_t size = 0;
  std::string md5;
};

std::vector<FrameLine> Lines(const std::string& text) {
  std::vector<FrameLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string f[5];
    for (auto& field : f) std::getline(fields, field, ',');
    out.push_back({std::stoll(f[0]), std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[3]), f[4]});
  }
  return out;
}

// The input's start time in µs as ffprobe prints it.
int64_t ProbeStartUs(const std::string& input) {
  const std::string text = testsupport::CommandOutput("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" +
                                                      input + "' 2>/dev/null");
  return static_cast<int64_t>(std::llround(std::stod(text) * 1e6));
}

// One line per stream of `ffprobe -show_streams`: type, codec, and picture
// size or sample rate and channels.
std::vector<std::string> ProbeTrackList(const std::string& input) {
  std::istringstream text(testsupport::CommandOutput("ffprobe -v error -show_streams '" + input + "' 2>/dev/null"));
  std::vector<std::string> out;
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(text, line);) {
    if (line == "[/STREAM]") {
      out.push_back(keys["codec_type"] + "," + keys["codec_name"] + "," +
                    (keys["codec_type"] == "video" ? keys["width"] + "x" + keys["height"]
                                                   : keys["sample_rate"] + "/" + keys["channels"]));
      keys.clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string TrackLine(const AVStream* stream) {
  const AVCodecParameters* p = stream->codecpar;
  const bool video = p->codec_type == AVMEDIA_TYPE_VIDEO;
  return std::string(av_get_media_type_string(p->codec_type)) + "," + avcodec_get_name(p->codec_id) + "," +
         (video ? std::to_string(p->width) + "x" + std::to_string(p->height)
                : std::to_string(p->sample_rate) + "/" + std::to_string(p->ch_layout.nb_channels));
}

class DataSourceReferenceTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    // B-frames, so decode and presentation times differ.
    MakeMedia(media->File("clip.mp4"), 3, "-bf 2 -f mp4");
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=660:sample_rate=8000:duration=3 -c:a aac '" +
        media->File("voice.m4a") + "'");
    MakeMedia(media->File("clip.flv"), 3, "-f flv");
    MakeMedia(media->File("ts.m3u8"), 3,
              "-f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" + media->File("ts%d.ts") + "'");
    MakeMedia(media->File("fmp4.m3u8"), 3,
              "-f hls -hls_time 1 -hls_list_size 0 -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 "
              "-hls_segment_filename '" +
                  media->File("fm%d.m4s") + "'");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(media->File(""))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("m/" + name, media->Read(name));
    }
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }
  void TearDown() override {
    Close();
    RealStackFixture::TearDown();
  }

  void Close() {
    if (source) source->stop();
    source.reset();
    made->clear();
    board = std::make_shared<SourceTestBoard>();
  }

  // Opens `name` as a file or through nginx, and routes it to the end.
  void RouteToTheEnd(const std::string& name, bool overHttp, const std::string& audioName = "") {
    settings = std::make_shared<velora::VeloraSettings>();
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    if (!audioName.empty()) settings->set("rw.instance.set_audio_play_url", Where(audioName, overHttp));
    source = std::make_shared<FFmpegDataSource>(Where(name, overHttp), settings,
                                                velora::sourcetest::recordingTrackFactory(board, made, madeMutex));
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->start());
    ASSERT_TRUE(board->waitEndsOrErrors(static_cast<int>(source->getTrackCount())));
    EXPECT_EQ(board->errors, 0);
  }

  static std::string Where(const std::string& name, bool overHttp) {
    return overHttp ? nginx->url("/m/" + name) : media->File(name);
  }

  // The routed tracks of one input (tracks [from, from + count)) against the
  // reference tools run on that input's file.
  void ExpectInputMatches(const std::string& name, size_t from, size_t count, const std::string& where) {
    const std::string path = media->File(name);
    const auto want = FrameMd5ByStream(path);
    const auto tracks = ProbeTrackList(path);
    const int64_t startUs = ProbeStartUs(path);
    ASSERT_EQ(tracks.size(), count) << where;
    ASSERT_GE(made->size(), from + count) << where;
    for (size_t i = 0; i < count; ++i) {
      RecordingTrack& track = *(*made)[from + i];
      const AVStream* stream = track.getAVStream();
      EXPECT_EQ(TrackLine(stream), tracks[i]) << where << " stream " << i;
      EXPECT_EQ(track.getStreamStartTimeUs(), startUs) << where << " stream " << i;
      ASSERT_TRUE(want.contains(stream->index)) << where;
      const auto ours = Lines(Shifted(track.routedFrames(), track.getStreamStartTimeUs(), stream->time_base));
      const auto theirs = Lines(want.at(stream->index));
      ASSERT_EQ(ours.size(), theirs.size()) << where << " stream " << i;
      EXPECT_FALSE(ours.empty()) << where;
      const bool audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
      for (size_t k = 0; k < ours.size(); ++k) {
        const FrameLine& a = ours[k];
        const FrameLine& b = theirs[k];
        EXPECT_EQ(a.size, b.size) << where << " stream " << i << " packet " << k;
        EXPECT_EQ(a.md5, b.md5) << where << " stream " << i << " packet " << k;
        // The command line fills a missing duration itself.
        if (a.duration != 0) {
          EXPECT_EQ(a.duration, b.duration) << where << " stream " << i << " packet " << k;
        }
        if (audio) {
          // It also re-times copied audio by its sample count, which moves
          // a demuxed duplicate time by up to one packet.
          EXPECT_LE(std::llabs(a.dts - b.dts), b.duration) << where << " stream " << i << " packet " << k;
        } else {
          EXPECT_EQ(a.dts, b.dts) << where << " stream " << i << " packet " << k;
          EXPECT_EQ(a.pts, b.pts) << where << " stream " << i << " packet " << k;
        }
      }
    }
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  std::shared_ptr<velora::VeloraSettings> settings;
  std::shared_ptr<SourceTestBoard> board = std::make_shared<SourceTestBoard>();
  std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made =
      std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
  std::shared_ptr<std::mutex> madeMutex = std::make_shared<std::mutex>();
  std::shared_ptr<FFmpegDataSource> source;
};

netpeer::TempDir* DataSourceReferenceTest::media = nullptr;
netpeer::NginxPeer* DataSourceReferenceTest::nginx = nullptr;

TEST_F(DataSourceReferenceTest, Mp4WithSeparateAudioEqualsFrameMd5AndFfprobe) {
  for (const bool overHttp : {false, true}) {
    const std::string where = overHttp ? "http" : "file";
    RouteToTheEnd("clip.mp4", overHttp, "voice.m4a");
    ASSERT_EQ(source->getTrackCount(), 3u) << where;
    ExpectInputMatches("clip.mp4", 0, 2, where);
    ExpectInputMatches("voice.m4a", 2, 1, where);
    Close();
  }
}

TEST_F(DataSourceReferenceTest, HlsAndFlvEqualFrameMd5AndFfprobe) {
  for (const std::string name : {"ts.m3u8", "fmp4.m3u8", "clip.flv"}) {
    for (const bool overHttp : {false, true}) {
      const std::string where = name + (overHttp ? " http" : " file");
      RouteToTheEnd(name, overHttp);
      ASSERT_EQ(source->getTrackCount(), 2u) << where;
      ExpectInputMatches(name, 0, 2, where);
      Close();
    }
  }
}

}  // namespace
}  // namespace e2etest
