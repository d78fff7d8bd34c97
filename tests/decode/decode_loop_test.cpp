// The decode loop driven pass by pass with scripted decoders: markers, the
// drain at the end, drop targets, lag dropping, seek back on false key
// packets and the switch from a failing hardware decoder to software.

#include "ostreo/r2/src/track/decode_loop.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora {
namespace {

turbo::refcount_ptr<MediaBuffer> loopMarker(uint32_t flags, int64_t t = 0, int32_t error = 0) {
  auto b = MediaBuffer::createFlagedMediaBuffer(flags, t);
  b->_errorCode = error;
  return b;
}

turbo::refcount_ptr<MediaBuffer> loopPacket(int64_t t, bool key, int64_t dur = 40000, std::vector<uint8_t> data = {}) {
  AVPacket* p = av_packet_alloc();
  if (!data.empty()) {
    av_new_packet(p, static_cast<int>(data.size()));
    std::memcpy(p->data, data.data(), data.size());
  }
  p->pts = t / 1000;  // time base 1/1000
  p->flags = key ? AV_PKT_FLAG_KEY : 0;
  return turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, t, dur));
}

// A picture buffer with a time; no pixels.
class LoopPicture : public VideoBuffer {
 public:
  explicit LoopPicture(int64_t t, int64_t dur = 40000) {
    _timeUs = t;
    _durationUs = dur;
  }
  uint32_t getWidth() const override { return 320; }
  uint32_t getHeight() const override { return 240; }
  int32_t getPixFmt() const override { return AV_PIX_FMT_YUV420P; }
};

// Outputs scripted per packet: each packet handed over pushes its frames
// (by the script function) into a hold; every call hands out one held frame.
class ScriptedDecoder : public MediaDecoder {
 public:
  ScriptedDecoder(bool hardware, AVCodecContext* ctx) : MediaDecoder(nullptr, ctx, nullptr), hw(hardware) {}
  turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() override {
    turbo::refcount_ptr<MediaBuffer> in = takeRawBuffer();
    if (in) {
      inputs.push_back(in->getTimeUs());
      if (script) script(in, held);
    }
    if (held.empty()) return loopMarker(MediaBuffer::FLAG_NO_BUFFER);
    auto out = held.front();
    held.pop_front();
    return out;
  }
  bool isHardwareDecoder() const override { return hw; }
  int32_t getDelayedInitFailedCode() const override { return delayedInit; }
  void flush() override {
    ++flushes;
    held.clear();
  }
  void stop() override { stopped = true; }

  bool hw;
  int32_t delayedInit = 0;
  int flushes = 0;
  bool stopped = false;
  std::vector<int64_t> inputs;
  std::deque<turbo::refcount_ptr<MediaBuffer>> held;
  std::function<void(const turbo::refcount_ptr<MediaBuffer>&, std::deque<turbo::refcount_ptr<MediaBuffer>>&)> script;
};

// One frame per data packet at the packet's time.
void loopPictureForPacket(const turbo::refcount_ptr<MediaBuffer>& in,
                          std::deque<turbo::refcount_ptr<MediaBuffer>>& held) {
  if (in->isDataBuffer()) held.push_back(turbo::refcount_ptr<MediaBuffer>(new LoopPicture(in->getTimeUs())));
}

class LoopHost : public DecodeLoopHost {
 public:
  void onTrackDropPacketsInRawBuffer(int32_t count, int64_t lagUs) override { drops.emplace_back(count, lagUs); }
  void onAVTrackDroppingFinished() override { ++droppingFinished; }
  void notifyFirstDecodedFrameTimeUs(int64_t, bool) override {}
  bool seekToInner(int64_t timeUs) override {
    seeks.push_back(timeUs);
    return true;
  }
  bool hasPlayer() const override { return true; }
  int64_t streamStartUs() const override { return startUs; }
  std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder() override { return nextSoftware; }
  std::shared_ptr<VeloraStat> stat() override { return statistics; }
  void postToDecodeQueue(std::function<void()> task) override { task(); }

  std::vector<std::pair<int32_t, int64_t>> drops;
  int droppingFinished = 0;
  std::vector<int64_t> seeks;
  std::shared_ptr<MediaDecoder> nextSoftware;
  int64_t startUs = 0;
  std::shared_ptr<VeloraStat> statistics = std::make_shared<VeloraStat>(7);
};

class LoopCheckPoint : public MediaTrack::VideoCheckPoint {
 public:
  void onFlush() override { ++flushes; }
  void onFirstVideoBufferDecoded() override { ++firstDecoded; }
  void onFirstVideoBufferDecodedAfterSeek() override { ++firstAfterSeek; }
  void onVideoSizeChanged(int32_t w, int32_t h) override { sizes.emplace_back(w, h); }
  void onDowngradedToSwDecoder(int32_t reason) override { downgrades.push_back(reason); }
  void onDroppedFrames(int32_t count, int32_t lag) override { dropped.emplace_back(count, lag); }
  int64_t getCurrentPlayingTimeUs(int64_t) const override { return playingUs; }

  int flushes = 0, firstDecoded = 0, firstAfterSeek = 0;
  std::vector<std::pair<int32_t, int32_t>> sizes, dropped;
  std::vector<int32_t> downgrades;
  int64_t playingUs = 0;
};

// A video (or audio) stream, its codec context, the two queues and the loop.
struct LoopRig {
  AVFormatContext* format = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  MediaBufferQueue raw{0, 0, 0};
  MediaBufferQueue decoded{0, 0, 0};
  MediaMetaData meta;
  LoopHost host;
  LoopCheckPoint checkPoint;
  std::shared_ptr<ScriptedDecoder> decoder;
  std::unique_ptr<DecodeLoop> loop;

  explicit LoopRig(AVMediaType type, bool hardware = false) {
    stream->codecpar->codec_type = type;
    stream->codecpar->codec_id = type == AVMEDIA_TYPE_VIDEO ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
    stream->codecpar->width = 320;
    stream->codecpar->height = 240;
    stream->time_base = {1, 1000};
    stream->avg_frame_rate = {25, 1};
    ctx->codec_type = type;
    ctx->codec_id = stream->codecpar->codec_id;
    ctx->width = 320;
    ctx->height = 240;
    decoder = std::make_shared<ScriptedDecoder>(hardware, ctx);
    decoder->script = loopPictureForPacket;
    loop = std::make_unique<DecodeLoop>(host, stream, ctx, raw, decoded, meta);
    loop->setDecoder(decoder);
    loop->setVideoCheckPoint(&checkPoint);
    loop->setRunning(true, true);
    loop->setDurationUs(10000000);
  }
  ~LoopRig() {
    loop.reset();
    avcodec_free_context(&ctx);
    avformat_free_context(format);
  }
  // Runs passes while the raw queue holds buffers (the loop would block on an empty one).
  int drain() {
    int passes = 0;
    while (raw.getDataBufferCount() > 0 || !raw._buffers.empty()) {
      ++passes;
      if (!loop->pass()) break;
    }
    return passes;
  }
  std::vector<std::pair<uint32_t, int64_t>> out() {
    std::vector<std::pair<uint32_t, int64_t>> v;
    for (auto& b : decoded._buffers) v.emplace_back(b->getFlags(), b->getTimeUs());
    return v;
  }
};

using LoopOut = std::vector<std::pair<uint32_t, int64_t>>;

TEST(DecodeLoopTest, MarkersPassInOrder) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO);
  rig.raw.put(loopPacket(0, true));
  rig.raw.put(loopMarker(MediaBuffer::FLAG_BUFFERING_STARTED));
  rig.raw.put(loopMarker(MediaBuffer::FLAG_NO_BUFFER));
  rig.raw.put(loopPacket(40000, false));
  rig.raw.put(loopMarker(MediaBuffer::FLAG_SEEK, 7));
  rig.raw.put(loopPacket(80000, true));
  rig.raw.put(loopMarker(MediaBuffer::FLAG_ERROR, 9, -5));
  rig.drain();
  // The flush marker clears what was decoded before it.
  EXPECT_EQ(rig.out(), (LoopOut{{MediaBuffer::FLAG_SEEK, 7}, {0, 80000}, {MediaBuffer::FLAG_ERROR, 9}}));
  EXPECT_EQ(rig.decoder->flushes, 1);
  EXPECT_EQ(rig.checkPoint.flushes, 1);
  EXPECT_EQ(rig.checkPoint.firstAfterSeek, 1);
  EXPECT_EQ(rig.loop->firstFrameTimeAfterSeekUs(), 80000);
}

// The decoder keeps two pictures until it is drained: the end marker makes
// drain packets until the pictures are out, then passes itself.
TEST(DecodeLoopTest, EndOfStreamDrainsHeldPictures) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO);
  std::deque<int64_t> hold;
  rig.decoder->script = [&hold](const turbo::refcount_ptr<MediaBuffer>& in,
                                std::deque<turbo::refcount_ptr<MediaBuffer>>& held) {
    if (in->isDataBuffer()) {
      hold.push_back(in->getTimeUs());
      if (hold.size() > 2) {
        held.push_back(turbo::refcount_ptr<MediaBuffer>(new LoopPicture(hold.front())));
        hold.pop_front();
      }
    } else if (!hold.empty()) {
      held.push_back(turbo::refcount_ptr<MediaBuffer>(new LoopPicture(hold.front())));
      hold.pop_front();
    }
  };
  for (int i = 0; i < 4; ++i) rig.raw.put(loopPacket(i * 40000, i == 0));
  rig.raw.put(loopMarker(MediaBuffer::FLAG_END_OF_STREAM, 160000));
  const int passes = rig.drain();
  EXPECT_EQ(rig.out(),
            (LoopOut{{0, 0}, {0, 40000}, {0, 80000}, {0, 120000}, {MediaBuffer::FLAG_END_OF_STREAM, 160000}}));
  EXPECT_EQ(rig.loop->pendingDecodeCount(), 0);
  EXPECT_LT(passes, 20);
}

struct DropCase {
  const char* name;
  int64_t targetUs;
  bool precise;
  LoopOut want;
  int finished;
};

// Plain mode drops frames ending before the target. Precise mode shows the
// first picture starting at or after the target (as `ffmpeg -ss` does) and
// tells the data source when it is done.
TEST(DecodeLoopTest, DropTargets) {
  const std::vector<DropCase> cases = {
      {"plain", 150000, false, {{0, 120000}, {0, 160000}}, 0},
      {"precise", 150000, true, {{0, 160000}}, 1},
      {"precise on a picture", 120000, true, {{0, 120000}, {0, 160000}}, 1},
      {"plain reached", 30000, false, {{0, 0}, {0, 40000}, {0, 80000}, {0, 120000}, {0, 160000}}, 0},
      {"precise reached", 30000, true, {{0, 40000}, {0, 80000}, {0, 120000}, {0, 160000}}, 1},
      {"precise at the start", 0, true, {{0, 0}, {0, 40000}, {0, 80000}, {0, 120000}, {0, 160000}}, 1},
  };
  for (const auto& c : cases) {
    LoopRig rig(AVMEDIA_TYPE_VIDEO);
    rig.loop->updateNeedDropBufferThresholdTimeUs(c.targetUs, c.precise);
    for (int i = 0; i < 5; ++i) rig.raw.put(loopPacket(i * 40000, i == 0));
    rig.drain();
    EXPECT_EQ(rig.out(), c.want) << c.name;
    EXPECT_EQ(rig.host.droppingFinished, c.finished) << c.name;
  }
  // Audio packets before the target are not even decoded.
  LoopRig audio(AVMEDIA_TYPE_AUDIO);
  audio.loop->updateNeedDropBufferThresholdTimeUs(100000, false);
  for (int i = 0; i < 4; ++i) audio.raw.put(loopPacket(i * 40000, true));
  audio.drain();
  EXPECT_EQ(audio.decoder->inputs, (std::vector<int64_t>{80000, 120000}));
  EXPECT_EQ(audio.loop->droppedNonRefPackets(), 2);
}

struct ClockCase {
  const char* name;
  AVRational timeBase;
  int64_t startUs;
  std::vector<int64_t> stampsUs;  // as the decoder stamps them, start taken off
  int64_t targetUs;
  int64_t wantUs;  // the first picture shown
};

// A precise target is only as fine as the stream's clock: `ffmpeg -ss` takes
// it to the nearest tick (a half tick up) and shows the first picture at or
// after that tick. Twenty pictures a second in MP4 (ticks of 1/10240 s), TS
// (1/90000 s, a 1.4 s start) and Matroska (1 ms).
TEST(DecodeLoopTest, PreciseTargetsAreTakenToTheStreamsClock) {
  const std::vector<int64_t> mp4 = {1100000, 1150000, 1200000};
  const std::vector<int64_t> ts = {1100000, 1149999, 1200000};  // 103500 ticks stamped a microsecond short
  const std::vector<ClockCase> cases = {
      {"mp4: 28 us past a picture is on it", {1, 10240}, 0, mp4, 1150028, 1150000},
      {"mp4: just under half a tick past", {1, 10240}, 0, mp4, 1150048, 1150000},
      {"mp4: just over half a tick past", {1, 10240}, 0, mp4, 1150049, 1200000},
      {"mp4: half a tick before a picture", {1, 10240}, 0, mp4, 1149952, 1150000},
      {"mp4: on a picture", {1, 10240}, 0, mp4, 1150000, 1150000},
      {"ts: the short stamp is on its tick", {1, 90000}, 1400000, ts, 1150000, 1149999},
      {"ts: 5 us past a picture is on it", {1, 90000}, 1400000, ts, 1150005, 1149999},
      {"ts: 6 us past is the next picture", {1, 90000}, 1400000, ts, 1150006, 1200000},
      {"ts: 28 us past is the next picture", {1, 90000}, 1400000, ts, 1150028, 1200000},
      {"mkv: a tie rounds up", {1, 1000}, 0, mp4, 1150500, 1200000},
      {"mkv: just under the tie", {1, 1000}, 0, mp4, 1150499, 1150000},
      // The start is another stream's, not a whole number of these ticks:
      // the tick holding the target is found on the stream's own clock.
      {"ts, audio's start: on the picture's tick", {1, 90000}, 1400003, {1149997, 1199997}, 1150002, 1149997},
      {"ts, audio's start: past it", {1, 90000}, 1400003, {1149997, 1199997}, 1150003, 1199997},
  };
  for (const auto& c : cases) {
    LoopRig rig(AVMEDIA_TYPE_VIDEO);
    rig.stream->time_base = c.timeBase;
    rig.host.startUs = c.startUs;
    rig.loop->updateNeedDropBufferThresholdTimeUs(c.targetUs, true);
    for (size_t i = 0; i < c.stampsUs.size(); ++i) rig.raw.put(loopPacket(c.stampsUs[i], i == 0, 50000));
    rig.drain();
    const auto out = rig.out();
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.front().second, c.wantUs) << c.name;
    EXPECT_EQ(rig.host.droppingFinished, 1) << c.name;
  }
}

// Playback 600 ms past the next key packet: the group is dropped up to that
// key packet, the decoder flushed and the player told; 400 ms behind drops
// nothing but droppable packets.
TEST(DecodeLoopTest, LagDropsToTheNextKeyPacket) {
  for (const int64_t behind : {600000, 400000}) {
    LoopRig rig(AVMEDIA_TYPE_VIDEO);
    const int64_t keyAt = 400000;
    std::vector<turbo::refcount_ptr<MediaBuffer>> packets;
    for (int i = 0; i < 12; ++i) {
      auto p = loopPacket(i * 40000, i == 0 || i == 10);
      if (i > 0 && i < 10) static_cast<FFmpegPacketBuffer*>(p.get())->setNextKeyTimeUs(keyAt);
      rig.raw.put(p);
    }
    rig.checkPoint.playingUs = keyAt + behind;
    ASSERT_TRUE(rig.loop->pass());  // the key packet
    rig.loop->setLagFrameCount(2);
    ASSERT_TRUE(rig.loop->pass());
    if (behind > DecodeLoop::kLagDropThresholdUs) {
      ASSERT_EQ(rig.checkPoint.dropped.size(), 1u);
      EXPECT_EQ(rig.checkPoint.dropped[0].second, behind);
      EXPECT_EQ(rig.host.drops.size(), 1u);
      EXPECT_EQ(rig.decoder->flushes, 1);
      // What is left starts at the next key packet.
      ASSERT_FALSE(rig.raw._buffers.empty());
      EXPECT_TRUE(rig.raw._buffers.front()->isKeyPacket());
    } else {
      EXPECT_TRUE(rig.checkPoint.dropped.empty());
      EXPECT_EQ(rig.decoder->flushes, 0);
      EXPECT_EQ(rig.decoder->inputs.size(), 2u);
    }
  }
}

// A key-flagged packet after a seek that holds no key picture seeks back one
// second, at most three times in a row.
TEST(DecodeLoopTest, SeekBackAtMostThreeTimes) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO);
  static const uint8_t kAvcC[] = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00};
  rig.ctx->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kAvcC + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(rig.ctx->extradata, kAvcC, sizeof kAvcC);
  rig.ctx->extradata_size = sizeof kAvcC;
  rig.loop->setNalHelper(std::make_unique<NalHelper>(rig.ctx));
  const std::vector<uint8_t> nonIdr = {0, 0, 0, 2, 0x41, 0x9A};
  for (int round = 0; round < 5; ++round) {
    rig.raw.put(loopMarker(MediaBuffer::FLAG_SEEK));
    rig.raw.put(loopPacket(5000000 - round * 1000000, true, 40000, nonIdr));
    rig.drain();
  }
  EXPECT_EQ(rig.host.seeks, (std::vector<int64_t>{4000000, 3000000, 2000000}));
  EXPECT_EQ(rig.loop->seekBackStartCount(), 1);
  EXPECT_EQ(rig.loop->seekBackFailCount(), 2);
}

// A hardware decode error waits for a key packet near the queue's head;
// without one the track switches to software and says so.
TEST(DecodeLoopTest, HardwareDecodeErrorSwitchesToSoftware) {
  for (const bool keyNear : {true, false}) {
    LoopRig rig(AVMEDIA_TYPE_VIDEO, true);
    auto software = std::make_shared<ScriptedDecoder>(false, rig.ctx);
    software->script = loopPictureForPacket;
    rig.host.nextSoftware = software;
    rig.decoder->script = [](const turbo::refcount_ptr<MediaBuffer>& in,
                             std::deque<turbo::refcount_ptr<MediaBuffer>>& held) {
      held.push_back(loopMarker(MediaBuffer::FLAG_ERROR, in->getTimeUs(), -12909));
    };
    rig.raw.put(loopPacket(0, true));
    rig.raw.put(loopPacket(40000, keyNear));
    ASSERT_TRUE(rig.loop->pass());
    if (keyNear) {
      EXPECT_EQ(rig.loop->decoder(), rig.decoder);
      EXPECT_TRUE(rig.checkPoint.downgrades.empty());
      continue;
    }
    EXPECT_TRUE(rig.decoder->stopped);
    EXPECT_EQ(rig.loop->decoder(), software);
    EXPECT_EQ(rig.checkPoint.downgrades, (std::vector<int32_t>{-12909}));
    EXPECT_EQ(rig.loop->hwDecodeErrorCode(), -12909);
    StatMap stats;
    rig.host.statistics->getStat(stats);
    EXPECT_EQ(stats[std::string(VeloraStat::STAT_KEY_HW_INFO_HW_DECODE_FAIL_CODE)], "-12909");
    rig.drain();
    EXPECT_EQ(rig.out(), (LoopOut{{0, 40000}}));
  }
}

// Nine texture-cache failures of the renderer are only counted; the tenth
// switches at the next decoded picture with code -100018.
TEST(DecodeLoopTest, TenthRenderErrorSwitchesToSoftware) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO, true);
  auto software = std::make_shared<ScriptedDecoder>(false, rig.ctx);
  rig.host.nextSoftware = software;
  for (int i = 0; i < 9; ++i) rig.loop->onRenderError(DecodeLoop::kRenderErrorTextureCache);
  rig.loop->onRenderError(-20);
  rig.raw.put(loopPacket(0, true));
  ASSERT_TRUE(rig.loop->pass());
  EXPECT_EQ(rig.loop->decoder(), rig.decoder);
  rig.loop->onRenderError(DecodeLoop::kRenderErrorTextureCache);
  rig.raw.put(loopPacket(40000, false));
  ASSERT_TRUE(rig.loop->pass());
  EXPECT_EQ(rig.loop->decoder(), software);
  EXPECT_EQ(rig.checkPoint.downgrades, (std::vector<int32_t>{-100018}));
}

// A failed switch puts the error in front of the player and stops the loop;
// a pass posted later (a new selection) finds no decoder and ends the track
// with an error instead of using the missing decoder.
TEST(DecodeLoopTest, FailedSwitchEndsTheTrackWithAnError) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO, true);
  rig.host.nextSoftware = nullptr;
  rig.decoder->delayedInit = -7;
  rig.decoder->script = [](const turbo::refcount_ptr<MediaBuffer>& in,
                           std::deque<turbo::refcount_ptr<MediaBuffer>>& held) {
    held.push_back(loopMarker(MediaBuffer::FLAG_ERROR, in->getTimeUs(), -3));
  };
  rig.raw.put(loopPacket(0, true));
  rig.raw.put(loopPacket(40000, true));
  EXPECT_FALSE(rig.loop->pass());
  EXPECT_EQ(rig.loop->hwInitResult(), -7);
  EXPECT_EQ(rig.out(), (LoopOut{{MediaBuffer::FLAG_ERROR, 0}}));
  EXPECT_EQ(rig.loop->decoder(), nullptr);
  EXPECT_FALSE(rig.loop->pass());
  ASSERT_EQ(rig.decoded._buffers.size(), 2u);
  EXPECT_EQ(rig.decoded._buffers[1]->getErrorCode(), DecodeLoop::kNoDecoder);
  EXPECT_FALSE(rig.loop->pass());
  EXPECT_EQ(rig.decoded._buffers.size(), 2u);
}

TEST(DecodeLoopTest, ReadStrategyAndDisplaySize) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO);
  rig.loop->onReadStrategyChanged(2);
  EXPECT_EQ(rig.ctx->skip_frame, AVDISCARD_NONREF);
  EXPECT_EQ(rig.ctx->skip_idct, AVDISCARD_BIDIR);
  rig.loop->onReadStrategyChanged(3);
  EXPECT_EQ(rig.ctx->skip_frame, AVDISCARD_NONREF);
  rig.loop->onReadStrategyChanged(0);
  EXPECT_EQ(rig.ctx->skip_loop_filter, AVDISCARD_DEFAULT);

  rig.ctx->width = 720;
  rig.stream->codecpar->width = 720;
  rig.ctx->sample_aspect_ratio = {4, 3};
  rig.raw.put(loopPacket(0, true));
  rig.raw.put(loopPacket(40000, false));
  rig.drain();
  EXPECT_EQ(rig.checkPoint.sizes, (std::vector<std::pair<int32_t, int32_t>>{{960, 240}}));
  int32_t dw = 0;
  rig.meta.getInt32(21, dw);
  EXPECT_EQ(dw, 960);
}

}  // namespace
}  // namespace velora

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "tests/decode/fake_track_source.h"

namespace velora {
namespace {

class DropFakeSource : public FakeTrackSource {
 public:
  DropFakeSource() : FakeTrackSource(77, "mov", nullptr) {}
  bool seekTrackTo(size_t, int64_t timeUs, bool, bool) override {
    seeks.push_back(timeUs);
    return true;
  }
  std::string getFFmpegOptionValue(FFmpegMediaStream*, const std::string& key) override {
    return key == "k" ? "v" : "";
  }
  void notifyDetectNoiseResult(float r) override { noise.push_back(r); }
  std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() override {
    ++calculators;
    return nullptr;
  }
  std::shared_ptr<FFmpegMediaTrack> getSelectedTrack(int32_t type) override {
    return type == selectedType ? selected : nullptr;
  }
  int64_t getCurrentPositionUs() override { return positionUs; }
  int calculators = 0;
  int32_t selectedType = 0;
  std::shared_ptr<FFmpegMediaTrack> selected;
  int64_t positionUs = 0;
  std::vector<int64_t> seeks;
  std::vector<float> noise;
};

// A demux stream's identity for tracks fed by hand: a track only compares
// demux streams (it never reaches into one), so no real input is needed.
std::shared_ptr<FFmpegMediaStream> demuxIdentity(int& tag) {
  return std::shared_ptr<FFmpegMediaStream>(std::shared_ptr<void>(), reinterpret_cast<FFmpegMediaStream*>(&tag));
}

struct DropTrackRig {
  AVFormatContext* format = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(format, nullptr);
  DropFakeSource source;
  std::shared_ptr<FFmpegDecodingTrack> track;
  explicit DropTrackRig(AVMediaType type, std::shared_ptr<FFmpegMediaStream> demux = nullptr) {
    stream->time_base = {1, 1000};
    stream->codecpar->codec_type = type;
    if (type == AVMEDIA_TYPE_VIDEO) {
      stream->codecpar->codec_id = AV_CODEC_ID_H264;
      stream->codecpar->width = 320;
      stream->codecpar->height = 240;
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      stream->codecpar->codec_id = AV_CODEC_ID_AAC;
      stream->codecpar->sample_rate = 44100;
      stream->codecpar->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_default(&stream->codecpar->ch_layout, 2);
    } else {
      stream->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    }
    track = std::make_shared<FFmpegDecodingTrack>(source, demux, stream, 0, 0);
    EXPECT_EQ(track->init(), 0);
  }
  ~DropTrackRig() {
    track.reset();
    avformat_free_context(format);
  }
  std::vector<int64_t> raw() {
    std::vector<int64_t> v;
    for (auto& b : track->rawQueue()._buffers) v.push_back(b->isDataBuffer() ? b->getTimeUs() : -1);
    return v;
  }
};

// The queries and services a track answers for the player and its decoders.
TEST(MediaTrackDropTest, QueriesAndServices) {
  DropTrackRig video(AVMEDIA_TYPE_VIDEO);
  video.stream->avg_frame_rate = {30000, 1001};
  EXPECT_NEAR(video.track->getMediaFPS(), 29.97f, 0.01f);
  EXPECT_FALSE(video.track->isPictureTrack());
  EXPECT_EQ(video.track->getStreamCodecName(), "h264");
  EXPECT_EQ(video.track->getOptionValue("k"), "v");
  video.track->assistantNotifyDetectNoiseResult(0.25f);
  EXPECT_EQ(video.source.noise, (std::vector<float>{0.25f}));
  EXPECT_TRUE(video.track->seekTo(5000000, true));
  EXPECT_EQ(video.source.seeks, (std::vector<int64_t>{5000000}));
  DropTrackRig audio(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.track->getMediaFPS(), 0.0f);
  video.stream->start_time = 90;
  EXPECT_EQ(video.track->getStreamStartTimeUs(), 0);  // computed once: the first answer is kept
}

// Ten key packets in a row at the start make the stream all-intra: the
// pacing is asked for once; one non-key packet among the ten never does.
TEST(MediaTrackDropTest, AllIntraDetectionAsksForPacingOnce) {
  DropTrackRig allKeys(AVMEDIA_TYPE_VIDEO);
  for (int i = 0; i < 12; ++i) allKeys.track->queueRawDataBuffer(loopPacket(i * 40000, true), false);
  EXPECT_EQ(allKeys.source.calculators, 1);
  DropTrackRig mixed(AVMEDIA_TYPE_VIDEO);
  for (int i = 0; i < 30; ++i) mixed.track->queueRawDataBuffer(loopPacket(i * 40000, i != 9), false);
  EXPECT_EQ(mixed.source.calculators, 0);
}

// A warm, unselected subtitle track whose full raw queue shares its demuxer
// with the selected video track never makes the demuxer wait: it trims
// itself to the playing position instead.
TEST(MediaTrackDropTest, WarmTrackNeverStallsASharedDemuxer) {
  int demuxer = 0;
  DropTrackRig video(AVMEDIA_TYPE_VIDEO, demuxIdentity(demuxer));
  DropTrackRig subtitle(AVMEDIA_TYPE_SUBTITLE, demuxIdentity(demuxer));
  EXPECT_EQ(subtitle.track->getStream(), video.track->getStream());
  subtitle.track->setSmoothSwitch(true);
  subtitle.source.selectedType = 1;
  subtitle.source.selected = video.track;
  subtitle.track->rawQueue().setMaxLength(2);
  subtitle.track->queueRawDataBuffer(loopPacket(0, true, 1000000), false);
  subtitle.track->queueRawDataBuffer(loopPacket(1000000, true, 1000000), false);
  ASSERT_TRUE(subtitle.track->rawDataQueueIsFull());
  subtitle.source.positionUs = 1500000;
  subtitle.track->waitForRawQueueNotFull();  // returns: the shared demuxer goes on
  EXPECT_EQ(subtitle.raw(), (std::vector<int64_t>{1000000}));
  // Queueing trims too: what ends before the position goes.
  subtitle.source.positionUs = 2500000;
  subtitle.track->queueRawDataBuffer(loopPacket(2000000, true, 1000000), false);
  EXPECT_EQ(subtitle.raw(), (std::vector<int64_t>{2000000}));
}

// Downloading pauses once the byte position maps to more than the limit
// ahead of what the player last took.
TEST(MediaTrackDropTest, DownloadLimitPause) {
  DropTrackRig video(AVMEDIA_TYPE_VIDEO);
  video.track->setLastGetTime(10000000);
  EXPECT_FALSE(video.track->onCheckDLBufferLimitPause(40000000));  // 40 s: 30 s ahead, not more
  EXPECT_TRUE(video.track->onCheckDLBufferLimitPause(40001000));
}

// The data source's drops on a full or lagging raw queue, by media type.
TEST(MediaTrackDropTest, FullQueueAndTimeDrops) {
  {
    DropTrackRig audio(AVMEDIA_TYPE_AUDIO);
    audio.track->rawQueue().put(loopMarker(MediaBuffer::FLAG_SEEK));
    audio.track->queueRawDataBuffer(loopPacket(0, true), false);
    audio.track->queueRawDataBuffer(loopPacket(40000, true), false);
    audio.track->dropPacketsInRawBufferQueue();
    EXPECT_EQ(audio.raw(), (std::vector<int64_t>{-1, 40000}));
    EXPECT_EQ(audio.track->droppedRawPacketCount(), 1u);
  }
  {
    DropTrackRig subtitle(AVMEDIA_TYPE_SUBTITLE);
    subtitle.track->queueRawDataBuffer(loopPacket(0, true), false);
    subtitle.track->dropPacketsInRawBufferQueue();
    EXPECT_EQ(subtitle.raw(), (std::vector<int64_t>{0}));
  }
  {
    DropTrackRig video(AVMEDIA_TYPE_VIDEO);
    for (int i = 0; i < 5; ++i) video.track->queueRawDataBuffer(loopPacket(i * 40000, i == 0 || i == 3), false);
    video.track->dropPacketsInRawBufferQueue();
    EXPECT_EQ(video.raw(), (std::vector<int64_t>{120000, 160000}));
    // Drop by time stops at the first packet that reaches the time.
    video.track->queueRawDataBuffer(loopPacket(10000, false, 10000), false);
    EXPECT_EQ(video.track->dropBufferToTimeUs(170000, false), 40000);
    EXPECT_EQ(video.raw(), (std::vector<int64_t>{160000, 10000}));
    video.track->clearAllDataBuffers(false, false);
    EXPECT_TRUE(video.raw().empty());
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// Decoded audio goes out in the player's format; a failed packet becomes
// silence of its duration once a converter exists.
TEST(DecodeLoopTest, AudioConversionAndSilenceForErrors) {
  LoopRig rig(AVMEDIA_TYPE_AUDIO);
  const AudioFormat source(AudioFormat::SAMPLE_FMT_FLTP, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
  const AudioFormat target(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
  rig.decoder->script = [&source](const turbo::refcount_ptr<MediaBuffer>& in,
                                  std::deque<turbo::refcount_ptr<MediaBuffer>>& held) {
    if (in->getTimeUs() == 21333) {
      held.push_back(loopMarker(MediaBuffer::FLAG_ERROR, in->getTimeUs(), -1094995529));
    } else {
      held.push_back(turbo::refcount_ptr<MediaBuffer>(new AudioBuffer(source, 1024, in->getTimeUs(), 21333)));
    }
  };
  rig.loop->setDesiredTargetAudioFormat(target);
  rig.loop->setPlaybackSpeed(0.005f);  // ignored
  rig.raw.put(loopPacket(0, true, 21333));
  rig.raw.put(loopPacket(21333, true, 21333));
  rig.drain();
  ASSERT_EQ(rig.decoded._buffers.size(), 2u);
  for (auto& b : rig.decoded._buffers) {
    const auto* audio = dynamic_cast<const AudioBuffer*>(b.get());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->_format._sampleFormat, AudioFormat::SAMPLE_FMT_S16);
  }
  EXPECT_EQ(rig.decoded._buffers[1]->getTimeUs(), 21333);
  EXPECT_EQ(rig.loop->decodeErrorCount(), 1);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

class AlternateDropCalculator : public RenderFpsCalculator {
 public:
  void onRenderStart(int64_t) override { ++starts; }
  bool checkDropFrame() override { return (starts % 2) == 0; }
  void onRenderEnd(bool dropped) override { ends.push_back(dropped); }
  void setPlaybackSpeed(float s) override { speed = s; }
  int starts = 0;
  std::vector<bool> ends;
  float speed = 0;
};

// An all-intra stream's pacing drops the packets it cannot show before they
// are decoded; every packet's slot ends once, dropped or not.
TEST(DecodeLoopTest, AllIntraPacingDropsBeforeDecoding) {
  LoopRig rig(AVMEDIA_TYPE_VIDEO);
  rig.loop->setPlaybackSpeed(1.5f);
  auto calculator = std::make_shared<AlternateDropCalculator>();
  rig.loop->setFrameRateCalculator(calculator);
  EXPECT_EQ(calculator->speed, 1.5f);
  for (int i = 0; i < 4; ++i) rig.raw.put(loopPacket(i * 40000, true));
  rig.drain();
  EXPECT_EQ(rig.decoder->inputs, (std::vector<int64_t>{0, 80000}));
  EXPECT_EQ(calculator->ends, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(rig.host.drops.size(), 2u);
}

}  // namespace
}  // namespace velora
