// The data source with its real decoding tracks: an H.264 (with B-frames)
// and AAC MP4 made by ffmpeg at test time is opened from the local file and
// from nginx through the download stack; the data source makes decoding
// tracks through its factory and routes the packets it reads to them; both
// decoded queues are read to their end as the track players would. Every
// picture must equal `ffmpeg -f framemd5` (time and MD5), the audio frames
// `ffprobe -show_frames` (count, time and samples).

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/media_reference.h"

// libavcodec's own decoding threads hand frames over through atomics in
// libavutil, which is not built with the race detector: it cannot see those
// hand-overs and would report every frame buffer freed on our side.
extern "C" const char* __tsan_default_suppressions() { return "race:libavutil.so\nrace:libavcodec.so\n"; }

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::FFmpegDecodingTrack;
using velora::FFmpegMediaTrack;
using velora::MediaBuffer;

struct AudioLine {
  int64_t timeUs = 0;
  int samples = 0;
  bool operator==(const AudioLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AudioLine& line) {
  return out << line.timeUs << "us/" << line.samples;
}

// What a track handed out: its pictures or audio frames (those after the
// last seek marker), and how it ended.
struct DecodedOutput {
  std::vector<testsupport::VideoFrameLine> pictures;
  std::vector<AudioLine> audio;
  int seekMarkers = 0;
  bool ended = false;
  // Flags of the first buffer that was neither data, a seek marker nor the
  // end (0: none).
  uint32_t otherFlags = 0;
};

// Reads a track's decoded queue as its track player does, up to the end of
// the stream (or any other marker, which ends the reading too). At a seek
// marker it drops what it read (the decode loop reported the flush).
void ReadToEnd(FFmpegDecodingTrack& track, DecodedOutput& out) {
  out = DecodedOutput{};
  for (;;) {
    turbo::refcount_ptr<MediaBuffer> b = track.readMediaBuffer(true, nullptr);
    if (b->getFlags() == MediaBuffer::FLAG_END_OF_STREAM) {
      out.ended = true;
      return;
    }
    if (b->getFlags() == MediaBuffer::FLAG_SEEK) {
      ++out.seekMarkers;
      out.pictures.clear();
      out.audio.clear();
      continue;
    }
    if (!b->isDataBuffer()) {
      out.otherFlags = b->getFlags();
      return;
    }
    if (const auto* picture = dynamic_cast<const velora::FFmpegVideoBuffer*>(b.get())) {
      out.pictures.push_back({b->getTimeUs(), testsupport::PictureMd5(picture->_frame)});
    } else if (const auto* audio = dynamic_cast<const velora::AudioBuffer*>(b.get())) {
      out.audio.push_back({b->getTimeUs(), static_cast<int>(audio->_sampleCount)});
    }
  }
}

class DecodingSourceEndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -c:v libx264 -preset veryfast -g 12 -bf 2 "
        "-pix_fmt yuv420p -c:a aac -ac 2 '" +
        media->File("clip.mp4") + "'");
    nginx = new netpeer::NginxPeer({{"v/clip.mp4", media->Read("clip.mp4")}});
    pictures = new std::vector<testsupport::VideoFrameLine>(testsupport::FrameMd5Of(media->File("clip.mp4")));
    audioFrames =
        new std::vector<testsupport::AudioFrameLine>(testsupport::ProbeAudioFramesOf(media->File("clip.mp4")));
  }
  static void TearDownTestSuite() {
    delete audioFrames;
    delete pictures;
    delete nginx;
    delete media;
  }
  void TearDown() override {
    video.reset();
    audio.reset();
    if (source) source->stop();
    source.reset();
    RealStackFixture::TearDown();
  }

  // Opens `url` with decoding tracks, selects and starts its video and audio
  // track and reads both decoded queues to their end on two threads.
  void DecodeAll(const std::string& url) {
    Open(url);
    if (HasFatalFailure()) return;
    ReadBothToEnd();
  }

  void Open(const std::string& url) {
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    source = std::make_shared<FFmpegDataSource>(url, settings, velora::decodingTrackFactory());
    ASSERT_EQ(source->init(), 0);
    ASSERT_EQ(source->getTrackCount(), 2u);
    for (size_t i = 0; i < source->getTrackCount(); ++i) {
      auto track = std::dynamic_pointer_cast<FFmpegDecodingTrack>(source->getTrack(i));
      ASSERT_NE(track, nullptr) << "track " << i << " is not a decoding track";
      ASSERT_TRUE(track->isValid());
      EXPECT_EQ(track->getTrackIndex(), i);
      EXPECT_EQ(track->getStream(), source->getStreams()[0]);
      (track->getTrackType() == FFmpegMediaTrack::kTypeVideo ? video : audio) = track;
    }
    ASSERT_TRUE(video && audio);
    for (const auto& track : {video, audio}) {
      // As the player core does when it takes the tracks.
      track->setSelected(true);
      track->onSelectionChanged();
      ASSERT_TRUE(track->start());
    }
    ASSERT_TRUE(source->start());
  }

  // (`before` runs once both readers run.)
  void ReadBothToEnd(const std::function<void()>& before = nullptr) {
    HangGuard guard(std::chrono::seconds(120), [this] {
      video->stop();
      audio->stop();
    });
    std::thread audioReader([this] { ReadToEnd(*audio, decodedAudio); });
    std::thread videoReader([this] { ReadToEnd(*video, decodedVideo); });
    if (before) before();
    videoReader.join();
    audioReader.join();
    guard.disarm();
    EXPECT_FALSE(guard.fired()) << "the decoded queues did not reach their end";
  }

  void ExpectReferenceOutput() {
    EXPECT_TRUE(decodedVideo.ended) << "video ended with flags " << decodedVideo.otherFlags;
    EXPECT_TRUE(decodedAudio.ended) << "audio ended with flags " << decodedAudio.otherFlags;
    // Times are on the data source's scale: the earliest start of the
    // selected streams is 0.
    const int64_t videoStartUs = video->getStreamStartTimeUs();
    std::vector<testsupport::VideoFrameLine> wantPictures = *pictures;
    for (auto& line : wantPictures) line.timeUs -= videoStartUs;
    ASSERT_EQ(decodedVideo.pictures.size(), wantPictures.size());
    for (size_t i = 0; i < wantPictures.size(); ++i) {
      EXPECT_EQ(decodedVideo.pictures[i].timeUs, wantPictures[i].timeUs) << "picture " << i;
      EXPECT_EQ(decodedVideo.pictures[i].md5, wantPictures[i].md5) << "picture " << i;
    }
    const AVRational tb = audio->getAVStream()->time_base;
    std::vector<AudioLine> wantAudio;
    for (const auto& line : *audioFrames) {
      wantAudio.push_back({testsupport::TimeBaseToUs(line.pts, tb) - audio->getStreamStartTimeUs(), line.samples});
    }
    EXPECT_EQ(decodedAudio.audio, wantAudio);
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  static std::vector<testsupport::VideoFrameLine>* pictures;
  static std::vector<testsupport::AudioFrameLine>* audioFrames;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  std::shared_ptr<FFmpegDataSource> source;
  std::shared_ptr<FFmpegDecodingTrack> video;
  std::shared_ptr<FFmpegDecodingTrack> audio;
  DecodedOutput decodedVideo;
  DecodedOutput decodedAudio;
};

netpeer::TempDir* DecodingSourceEndToEndTest::media = nullptr;
netpeer::NginxPeer* DecodingSourceEndToEndTest::nginx = nullptr;
std::vector<testsupport::VideoFrameLine>* DecodingSourceEndToEndTest::pictures = nullptr;
std::vector<testsupport::AudioFrameLine>* DecodingSourceEndToEndTest::audioFrames = nullptr;

TEST_F(DecodingSourceEndToEndTest, LocalFileDecodesAsFfmpegDoes) {
  ASSERT_GE(pictures->size(), 75u);
  ASSERT_GE(audioFrames->size(), 129u);
  DecodeAll(media->File("clip.mp4"));
  if (HasFatalFailure()) return;
  // What the tracks learnt from the data source.
  EXPECT_EQ(video->getTrackDurationUs(), 3000000);
  EXPECT_EQ(video->looperName(), "velora_VTrack" + std::to_string(source->sourceId()));
  EXPECT_EQ(audio->looperName(), "velora_ATrack" + std::to_string(source->sourceId()));
  EXPECT_EQ(audio->getOptionValue("cache_key"), source->getStreams()[0]->getFFmpegOptionValue("cache_key"));
  ExpectReferenceOutput();
}

// The data source's statistics commit carries every track's figures: the
// decoded counts are what the readers got, the stream figures ffprobe's.
TEST_F(DecodingSourceEndToEndTest, StatCommitCollectsEveryTrack) {
  DecodeAll(media->File("clip.mp4"));
  if (HasFatalFailure()) return;
  auto stat = std::make_shared<velora::VeloraStat>(7);
  source->statCommit(true, stat);
  EXPECT_EQ(stat->get("an_dec_vc"), std::to_string(decodedVideo.pictures.size()));
  EXPECT_EQ(stat->get("an_dec_ac"), std::to_string(decodedAudio.audio.size()));
  const AVCodecParameters* v = video->getAVStream()->codecpar;
  EXPECT_EQ(stat->get("a_cwidth") + "x" + stat->get("a_cheight"),
            std::to_string(v->width) + "x" + std::to_string(v->height));
  EXPECT_EQ(stat->get("a_vduration"), "3000");
  EXPECT_EQ(stat->get("a_hw_mime"), "1");
  EXPECT_EQ(stat->get("a_decoder"), "0");
  EXPECT_EQ(stat->get("an_a_sr"), std::to_string(audio->getAVStream()->codecpar->sample_rate));
  EXPECT_EQ(stat->get("an_a_dn"), "aac");
  EXPECT_EQ(stat->get("an_v_de"), "");
  // Without a statistics object nothing is written and nothing breaks.
  source->statCommit(false, nullptr);
}

// A track's seek goes through the data source and back: both decoded queues
// get the seek marker, the readers report their flush, reading resumes, and
// decoding starts again at the last key frame before the target, picture for
// picture what ffmpeg decodes from there; audio goes on frame by frame.
TEST_F(DecodingSourceEndToEndTest, SeekRestartsDecodingAtTheKeyFrame) {
  const int64_t targetUs = 1500000;
  int64_t keyUs = -1;
  {
    std::istringstream in(
        testsupport::CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                   "packet=pts,flags -of csv=p=0 '" +
                                   media->File("clip.mp4") + "'"));
    for (std::string line; std::getline(in, line);) {
      long long pts = 0;
      char flags[8] = {};
      if (std::sscanf(line.c_str(), "%lld,%7s", &pts, flags) == 2 && flags[0] == 'K') {
        const int64_t us = testsupport::TimeBaseToUs(pts, AVRational{1, 12800});
        if (us <= targetUs) keyUs = std::max(keyUs, us);
      }
    }
  }
  ASSERT_GT(keyUs, 0);
  DecodeAll(media->File("clip.mp4"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(decodedVideo.ended && decodedAudio.ended);
  ASSERT_EQ(video->getAVStream()->time_base.den, 12800);
  ReadBothToEnd([&] { EXPECT_TRUE(video->seekTo(targetUs, false)); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(decodedVideo.seekMarkers, 1);
  EXPECT_EQ(decodedAudio.seekMarkers, 1);
  EXPECT_TRUE(decodedVideo.ended) << "video ended with flags " << decodedVideo.otherFlags;
  EXPECT_TRUE(decodedAudio.ended) << "audio ended with flags " << decodedAudio.otherFlags;
  EXPECT_EQ(source->getLastSeekTimeUs(), targetUs);

  // (Both streams start at 0: the data source's times are the file's.)
  ASSERT_EQ(video->getStreamStartTimeUs(), 0);
  ASSERT_EQ(audio->getStreamStartTimeUs(), 0);
  std::vector<testsupport::VideoFrameLine> wantPictures;
  for (const auto& line : *pictures) {
    if (line.timeUs >= keyUs) wantPictures.push_back(line);
  }
  EXPECT_EQ(decodedVideo.pictures, wantPictures);
  // Audio restarts near the video's key frame (the demuxer places it by the
  // key frame's decoding time, earlier by the B-frame delay) and then misses
  // no frame.
  ASSERT_FALSE(decodedAudio.audio.empty());
  const AVRational tb = audio->getAVStream()->time_base;
  std::vector<AudioLine> wantAudio;
  for (const auto& line : *audioFrames) {
    const AudioLine want{testsupport::TimeBaseToUs(line.pts, tb), line.samples};
    if (want.timeUs >= decodedAudio.audio.front().timeUs) wantAudio.push_back(want);
  }
  EXPECT_EQ(decodedAudio.audio, wantAudio);
  EXPECT_LE(decodedAudio.audio.front().timeUs, targetUs);
  EXPECT_GE(decodedAudio.audio.front().timeUs, keyUs - 250000);
}

TEST_F(DecodingSourceEndToEndTest, HttpThroughTheDownloadStackDecodesAsFfmpegDoes) {
  const std::string url = nginx->url("/v/clip.mp4");
  DecodeAll(url);
  if (HasFatalFailure()) return;
  ExpectReferenceOutput();
  // The bytes came through the cache, whole.
  std::string cached;
  EXPECT_TRUE(EntryComplete(url, &cached));
  EXPECT_EQ(cached, media->Read("clip.mp4"));
}

}  // namespace
}  // namespace e2etest
