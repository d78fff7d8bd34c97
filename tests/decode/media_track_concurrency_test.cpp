// A whole track on its own decode thread: a feeder thread queues the packets
// of a fixture as the data source's read thread does, the test reads decoded
// pictures as a track player does; every picture arrives once, in order, at
// the times ffmpeg's framemd5 gives, then the end-of-stream marker.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/test_support.h"
#include "tests/decode/fake_track_source.h"
#include "tests/support/media_reference.h"
#include "tests/support/source_paths.h"

// libavcodec's own decoding threads hand frames over through atomics in
// libavutil, which is not built with the race detector: it cannot see those
// hand-overs and would report every frame buffer freed on our side.
extern "C" const char* __tsan_default_suppressions() { return "race:libavutil.so\nrace:libavcodec.so\n"; }

namespace velora {
namespace {

class TrackFakeSource : public FakeTrackSource {
 public:
  TrackFakeSource() : FakeTrackSource(4242) {}
};

TEST(MediaTrackConcurrencyTest, DecodesAFixtureOnItsOwnThread) {
  char pattern[] = "/tmp/decode_track_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                         "-c:v libx264 -preset veryfast -g 12 -bf 3 -x264-params threads=1 '" +
                         path + "'")
                            .c_str()),
            0);
  std::vector<int64_t> want;
  for (const auto& line : testsupport::FrameMd5Of(path)) want.push_back(line.timeUs);
  ASSERT_EQ(want.size(), 50u);

  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
  AVStream* stream = format->streams[0];
  TrackFakeSource source;
  auto track = std::make_shared<FFmpegDecodingTrack>(source, nullptr, stream, 0, 0);
  EXPECT_EQ(track->looperName(), "velora_VTrack4242");
  ASSERT_EQ(track->init(), 0);
  track->setSelected(true);
  ASSERT_TRUE(track->start());

  std::thread feeder([&] {
    AVPacket* p = av_packet_alloc();
    const AVRational tb = stream->time_base;
    while (av_read_frame(format, p) >= 0) {
      AVPacket* owned = av_packet_clone(p);
      av_packet_unref(p);
      const int64_t t = owned->pts * tb.num * 1000000 / tb.den;
      const int64_t d = owned->duration * tb.num * 1000000 / tb.den;
      track->waitForRawQueueNotFull();
      track->queueRawDataBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(owned, t, d)), false);
    }
    av_packet_free(&p);
    track->queueRawDataBuffer(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0), true);
  });
  std::vector<int64_t> got;
  for (;;) {
    turbo::refcount_ptr<MediaBuffer> b = track->readMediaBuffer(true, nullptr);
    if (b->getFlags() == MediaBuffer::FLAG_END_OF_STREAM) break;
    ASSERT_TRUE(b->isDataBuffer()) << "flags " << b->getFlags();
    got.push_back(b->getTimeUs());
  }
  feeder.join();
  EXPECT_EQ(source.resumed.load(), want.back());  // the last picture taken
  track->stop();
  EXPECT_TRUE(source.stopped);
  EXPECT_EQ(got, want);
  track.reset();
  avformat_close_input(&format);
  std::filesystem::remove_all(dir);
}

// An unselected track whose full raw queue shares no demuxer with a selected
// track makes the demuxer wait, until the queue is stopped.
TEST(MediaTrackConcurrencyTest, FullUnsharedTrackWaits) {
  AVFormatContext* format = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(format, nullptr);
  stream->time_base = {1, 1000};
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
  TrackFakeSource source;
  auto track = std::make_shared<FFmpegDecodingTrack>(source, nullptr, stream, 0, 0);
  ASSERT_EQ(track->init(), 0);
  track->rawQueue().setMaxLength(1);
  AVPacket* p = av_packet_alloc();
  track->queueRawDataBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, 0, 1000)), false);
  ASSERT_TRUE(track->rawDataQueueIsFull());
  std::atomic<uint64_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread demuxer([&] {
    tid = turbo::gettid();
    track->waitForRawQueueNotFull();
    returned = true;
  });
  ASSERT_TRUE(turbo::testkit::waitUntil(
      [&] { return returned.load() || (tid != 0 && turbo::testkit::kernelThreadAsleep(tid)); },
      std::chrono::milliseconds(10000)));
  EXPECT_FALSE(returned.load());
  track->rawQueue().setWorkingStopped(true);
  demuxer.join();
  EXPECT_TRUE(returned.load());
  track.reset();
  avformat_free_context(format);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

class WarmSource : public TrackFakeSource {
 public:
  int64_t getCurrentPositionUs() override { return position.load(); }
  std::atomic<int64_t> position{0};
};

// While playback really runs, a warm unselected track's full queue is
// trimmed to the playing position on the default looper, again and again.
TEST(MediaTrackConcurrencyTest, DelayedDropTrimsAWarmTrack) {
  AVFormatContext* format = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(format, nullptr);
  stream->time_base = {1, 1000};
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
  WarmSource source;
  auto track = std::make_shared<FFmpegDecodingTrack>(source, nullptr, stream, 0, 0);
  ASSERT_EQ(track->init(), 0);
  track->setSmoothSwitch(true);
  track->rawQueue().setMaxLength(3);
  for (int i = 0; i < 3; ++i) {
    track->queueRawDataBuffer(
        turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(av_packet_alloc(), i * 1000000, 1000000)), false);
  }
  source.position = 1500000;
  track->notifyRealPlayState(true);
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return track->rawQueue().getDataBufferCount() == 2; },
                                        std::chrono::milliseconds(10000)));
  // Still full after refilling: the next period trims again.
  track->queueRawDataBuffer(
      turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(av_packet_alloc(), 3000000, 1000000)), false);
  source.position = 3500000;
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return track->rawQueue().getDataBufferCount() == 1; },
                                        std::chrono::milliseconds(10000)));
  track->stop();
  track.reset();
  avformat_free_context(format);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

class StatRaceAssistant : public MediaDecoderAssistant {
 public:
  const MediaMetaData& assistantGetMetaData() const override { return meta; }
  AVStream* assistantGetAVStream() const override { return stream; }
  int64_t assistantGetStreamStartTimeUs() const override { return 0; }
  void assistantNotifyDetectNoiseResult(float) override {}
  std::shared_ptr<VeloraSettings> assistantGetVeloraSettings() const override { return nullptr; }
  std::string getOptionValue(const std::string&) const override { return ""; }

  MediaMetaData meta;
  AVStream* stream = nullptr;
};

// The statistics are collected on another thread than the decode thread
// that counts the failures: while runs of damaged packets alternate with
// good ones, every collected count of failures in a row is one the decoder
// reached, and the last one is the final run's.
TEST(MediaTrackConcurrencyTest, AudioStatisticsReadWhileDecoding) {
  char pattern[] = "/tmp/decode_stat_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/clip.m4a";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -c:a aac '" + path + "'").c_str()),
            0);
  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
  AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  ASSERT_GE(avcodec_parameters_to_context(context, stream->codecpar), 0);
  ffcompat::setPktTimebase(context, stream->time_base);
  auto assistant = std::make_shared<StatRaceAssistant>();
  assistant->stream = stream;
  auto decoder = std::make_shared<FFmpegAudioDecoder>(assistant, context, codec);
  ASSERT_EQ(decoder->init(), 0);
  av_log_set_level(AV_LOG_QUIET);

  constexpr int kRun = 3;
  std::atomic<bool> decoding{true};
  std::atomic<int> longestRun{0};  // the decode thread's own view
  // The reader samples at least once, whichever thread a busy machine runs
  // first; decoding waits until it is about to.
  std::atomic<bool> reading{false};
  std::thread decodeThread([&] {
    while (!reading.load()) std::this_thread::yield();
    AVPacket* p = av_packet_alloc();
    int64_t timeUs = 0;
    auto decode = [&](AVPacket* packet) {
      decoder->setRawBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(packet, timeUs, 23000)));
      for (int i = 0; i < 8; ++i) {
        if (decoder->getDecodedBuffer()->getFlags() == MediaBuffer::FLAG_NO_BUFFER) break;
      }
      longestRun = std::max(longestRun.load(), decoder->consecutiveErrors());
      timeUs += 23000;
    };
    auto damaged = [&] {
      for (int i = 0; i < kRun; ++i) {
        AVPacket* junk = av_packet_alloc();
        if (av_new_packet(junk, 64) == 0) std::memset(junk->data, 0xFF, 64);
        decode(junk);
      }
    };
    while (av_read_frame(format, p) >= 0) {
      damaged();
      decode(av_packet_clone(p));
      av_packet_unref(p);
    }
    damaged();
    av_packet_free(&p);
    decoding = false;
  });
  std::vector<int> seen;
  auto collect = [&] {
    auto stat = std::make_shared<VeloraStat>(7);
    decoder->getStatData(stat);
    StatMap stats;
    stat->getStat(stats);
    return stats.count("an_ad_cec") != 0 ? std::atoi(stats["an_ad_cec"].c_str()) : 0;
  };
  reading = true;
  do {
    seen.push_back(collect());
  } while (decoding.load());
  decodeThread.join();
  av_log_set_level(AV_LOG_INFO);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(longestRun.load(), kRun);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), longestRun.load());
  EXPECT_GE(*std::min_element(seen.begin(), seen.end()), 0);
  EXPECT_EQ(collect(), decoder->consecutiveErrors());
  EXPECT_GE(decoder->consecutiveErrors(), kRun);
  decoder->stop();
  decoder.reset();
  avcodec_free_context(&context);
  avformat_close_input(&format);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velora
