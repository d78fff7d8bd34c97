// Tables for the raw queue's policies (timestamps, next-key marking, both
// removal walks, jumps, all-intra detection, SEI times) and for the choice
// between hardware and software decoding.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoder_choice.h"
#include "ostreo/r2/src/track/raw_queue_policies.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

// Pins down the raw queue's policies and the choice and creation of decoders with small tables,
// using bare packets instead of real media. The queue tests fill a MediaBufferQueue through
// policyPacket and policyQueue, run a removal functor over it and compare what is left through
// policyTimes. The choice tests turn rows of options, duration and size into a query and check the
// verdict. The creation tests run createDecoder against a fake host and a fake hardware decoder
// that record what was asked of them, while a DecoderCreationState carries results from one call
// to the next.
turbo::refcount_ptr<MediaBuffer> policyPacket(int64_t t, bool key, int64_t dur = 40000) {
  AVPacket* p = av_packet_alloc();
  p->flags = key ? AV_PKT_FLAG_KEY : 0;
  return turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, t, dur));
}

// Control buffers appear as their negated flag value, so one list shows both what stayed and
// where: a seek flag reads as -8 between packet times. Tests that mix the two should keep packet
// times at zero or above, or the entries become ambiguous.
std::vector<int64_t> policyTimes(MediaBufferQueue& q) {
  std::vector<int64_t> v;
  for (auto& b : q._buffers) v.push_back(b->isDataBuffer() ? b->getTimeUs() : -static_cast<int64_t>(b->getFlags()));
  return v;
}

void policyQueue(MediaBufferQueue& q, const std::vector<std::pair<int64_t, bool>>& packets) {
  for (auto [t, key] : packets) {
    // The key's time goes onto the packets already queued, before the key itself joins them.
    if (key) markNextKeyTime(q, t);
    q.put(policyPacket(t, key));
  }
}

TEST(RawQueuePolicyTest, Timestamps) {
  // With a time base of 1/90000, a pts of 90000 ticks is one second, or 1000000 µs. With no
  // timestamp at all, the time is estimated as the previous one plus one tick: 1000000 / 90000 is
  // 11 in whole microseconds, and each further call adds another 11.
  PacketTimes times(1, 90000);
  AVPacket* p = av_packet_alloc();
  p->pts = 90000;
  EXPECT_EQ(times.getTimeUsFromPacket(p), 1000000);
  p->pts = AV_NOPTS_VALUE;
  p->dts = AV_NOPTS_VALUE;
  EXPECT_EQ(times.getTimeUsFromPacket(p), 1000011);  // one tick is 11 µs
  EXPECT_EQ(times.getTimeUsFromPacket(p), 1000022);
  // The plain pts query gives no estimate: a missing pts is reported as -1, even though the call
  // above just made up a time for the same packet.
  EXPECT_EQ(times.getPtsUsFromPacket(p), -1);
  p->duration = 0;
  EXPECT_EQ(times.getDurationTimeUsFromPacket(p), 0);
  // The pts is still missing here, so the dts takes over. Zero counts as a real timestamp and
  // moves the running time back from 1000022 to 0.
  p->dts = 0;
  EXPECT_EQ(times.getTimeUsFromPacket(p), 0);
  EXPECT_EQ(times.lastPacketTimeUs(), 0);
  // -900 ticks are -10000 µs. The negative time is returned as it is, but the remembered last time
  // stays at 0.
  p->pts = -900;
  EXPECT_EQ(times.getTimeUsFromPacket(p), -10000);
  EXPECT_EQ(times.lastPacketTimeUs(), 0);
  av_packet_free(&p);
}

// A packet without pts or dts has no SEI time: converting the missing-value
// marker would overflow and file the message under a garbage time.
TEST(RawQueuePolicyTest, SeiTimeNeedsATimestamp) {
  PacketTimes times(1, 90000);
  AVPacket* p = av_packet_alloc();
  p->pts = AV_NOPTS_VALUE;
  p->dts = AV_NOPTS_VALUE;
  EXPECT_FALSE(times.seiTimeUs(p, 0).has_value());
  // The second argument is subtracted as the start: 180000 ticks are 2000000 µs, less 1000000
  // leaves 1000000. Once a pts is present it wins over the dts: 270000 ticks are 3000000 µs, which
  // leaves 2000000.
  p->dts = 180000;
  EXPECT_EQ(times.seiTimeUs(p, 1000000), 1000000);
  p->pts = 270000;
  EXPECT_EQ(times.seiTimeUs(p, 1000000), 2000000);
  av_packet_free(&p);
}

TEST(RawQueuePolicyTest, NextKeyMarking) {
  MediaBufferQueue q(0, 0, 0);
  policyQueue(q, {{0, true}, {40, false}, {80, false}});
  // The flag sits between the first group and the key at 120, to show that marking reaches back
  // across control buffers to 40 and 80.
  q.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_BUFFERING_STARTED, 0));
  policyQueue(q, {{120, true}, {160, false}, {200, true}});
  std::vector<int64_t> next;
  for (auto& b : q._buffers) {
    if (auto* p = dynamic_cast<FFmpegPacketBuffer*>(b.get())) next.push_back(p->nextKeyTimeUs());
  }
  // Six entries for seven buffers, since the cast skips the flag. Keys keep 0, packets 40 and 80
  // point to 120, and 160 points to 200.
  EXPECT_EQ(next, (std::vector<int64_t>{0, 120, 120, 0, 200, 0}));
}

// One row of the walk: the packets to queue, the times expected to remain and the number of
// removals the functor should report.
struct UntilKeyCase {
  const char* name;
  std::vector<std::pair<int64_t, bool>> packets;
  std::vector<int64_t> left;
  uint32_t dropped;
};

// The walk removes the group at the head, including its leading key, and keeps everything from the
// next key on. For 0, 40, 80, 120, 160 with keys at 0 and 120, three packets go and 120 and 160
// stay. With only keys, the first one is a whole group by itself.
TEST(RawQueuePolicyTest, DropUntilNextKey) {
  const std::vector<UntilKeyCase> cases = {
      {"group then key", {{0, true}, {40, false}, {80, false}, {120, true}, {160, false}}, {120, 160}, 3},
      {"no key at the head", {{40, false}, {120, true}}, {120}, 1},
      {"only keys", {{0, true}, {40, true}}, {40}, 1},
  };
  for (const auto& c : cases) {
    MediaBufferQueue q(0, 0, 0);
    policyQueue(q, c.packets);
    DropPacketInRawQueueUntilNextKey drop;
    // The functor gathers state during the walk, so the lambda captures it by reference; its count
    // could not be read back from a copy.
    q.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
    EXPECT_EQ(policyTimes(q), c.left) << c.name;
    EXPECT_EQ(drop.count, c.dropped) << c.name;
    // Removal has to keep the queue's own count of data buffers in step with its contents.
    EXPECT_EQ(q.getDataBufferCount(), c.left.size()) << c.name;
  }
  // A packet not before its own next key stays while later ones go.
  MediaBufferQueue q(0, 0, 0);
  q.put(policyPacket(0, true));
  auto stays = policyPacket(500, false);
  // The marks are set by hand to get an order policyQueue would not give. 500 is past its mark of
  // 400 and stays, yet 40 behind it still goes, so a kept packet does not end the walk.
  static_cast<FFmpegPacketBuffer*>(stays.get())->setNextKeyTimeUs(400);
  q.put(stays);
  auto goes = policyPacket(40, false);
  static_cast<FFmpegPacketBuffer*>(goes.get())->setNextKeyTimeUs(400);
  q.put(goes);
  q.put(policyPacket(400, true));
  DropPacketInRawQueueUntilNextKey drop;
  q.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
  EXPECT_EQ(policyTimes(q), (std::vector<int64_t>{500, 400}));
}

TEST(RawQueuePolicyTest, DropByTimeAndCount) {
  MediaBufferQueue q(0, 0, 0);
  q.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_SEEK, 0));
  q.put(policyPacket(0, true, 40));
  q.put(policyPacket(40, false, 40));
  q.put(policyPacket(80, false, 40));
  q.put(policyPacket(10, false, 10));  // ends before the target but after a stop
  // The target is 100. Packets ending at 40 and 80 go, the key included; the one from 80 ends at
  // 120 and stops the walk. The last one ends at 20 but stays because it comes after that stop.
  // The seek flag is passed over without being removed or counted.
  DropPacketInNoGopQueue byTime{0, 0, 100};
  q.iterateWithRemoval([&byTime](const turbo::refcount_ptr<MediaBuffer>& b) { return byTime(b); });
  EXPECT_EQ(byTime.count, 2u);
  EXPECT_EQ(policyTimes(q), (std::vector<int64_t>{-8, 80, 10}));
  // Here the second value, 1, bounds the walk by number: only the packet at 80 goes, and the flag
  // in front of it does not use up the allowance.
  DropPacketInNoGopQueue one{0, 1, 0};
  q.iterateWithRemoval([&one](const turbo::refcount_ptr<MediaBuffer>& b) { return one(b); });
  EXPECT_EQ(policyTimes(q), (std::vector<int64_t>{-8, 10}));
}

TEST(RawQueuePolicyTest, JumpsAndAllIntra) {
  PacketJumpDetector jumps;
  jumps.setThresholdUs(1000000);
  // A step equal to the threshold is no jump: 5000000 to 6000000 is exactly 1000000. The next step
  // is 1000001, which counts, and the total takes the whole step, not just the excess.
  jumps.onQueued(5000000, false, true);
  jumps.onQueued(6000000, false, true);
  EXPECT_EQ(jumps.jumpCount(), 0);
  jumps.onQueued(7000001, false, true);
  EXPECT_EQ(jumps.jumpCount(), 1);
  EXPECT_EQ(jumps.jumpTotalUs(), 1000001);
  // With the second argument set, a step of 1999999 is not counted, but the time is still
  // remembered. The next step is therefore 500000; measured from 7000001 it would be 2499999 and
  // count as a jump.
  jumps.onQueued(9000000, true, true);
  EXPECT_EQ(jumps.jumpCount(), 1);
  jumps.onQueued(9500000, false, true);
  EXPECT_EQ(jumps.jumpCount(), 1);

  AllIntraDetector allKeys;
  int made = 0;
  // The call returns true only at the moment the verdict is reached, so twelve keys give exactly
  // one true.
  for (int i = 0; i < 12; ++i) made += allKeys.appendPacketKeyFlag(true) ? 1 : 0;
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(allKeys.isAllIntra());
  AllIntraDetector mixed;
  // One non-key packet after nine keys rules the stream out for good: twenty more keys do not
  // bring the verdict back.
  for (int i = 0; i < 9; ++i) mixed.appendPacketKeyFlag(true);
  mixed.appendPacketKeyFlag(false);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(mixed.appendPacketKeyFlag(true));
  EXPECT_FALSE(mixed.isAllIntra());
}

// One row of the table. A duration of 0 stands for a live stream, and picture comes last with a
// default so that ordinary rows can leave it out.
struct HwCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> options;
  int64_t durationUs;
  int32_t width;
  int32_t height;
  bool want;
  bool picture = false;
};

TEST(DecoderChoiceTest, ShouldUseHwDecoder) {
  const std::vector<HwCase> cases = {
      {"no options, long", {}, 400000000, 640, 360, true},
      {"no options, short and small", {}, 60000000, 640, 360, false},
      {"short but 1920 wide", {}, 200000000, 1920, 1080, true},
      {"short, 1280 is not below 1280", {}, 200000000, 1280, 720, true},
      {"short, 1279 wide", {}, 200000000, 1279, 720, false},
      {"instance 0 beats the others",
       {{"vl_hwa_enable", "1"}, {"rw.instance.vl_hwa_enable", "0"}},
       400000000,
       1920,
       1080,
       false},
      {"instance 1 beats the others",
       {{"vl_hwa_enable", "0"}, {"rw.instance.vl_hwa_enable", "1"}},
       60000000,
       640,
       360,
       true},
      {"2 is no decision, short", {{"vl_hwa_enable", "2"}}, 60000000, 640, 360, false},
      {"2 is no decision, long", {{"vl_hwa_enable", "2"}}, 400000000, 640, 360, true},
      {"business listed",
       {{"rw.instance.business_unit", "b"}, {"vl_hwa_disable_business", "a,b"}},
       400000000,
       1920,
       1080,
       false},
      {"business not listed",
       {{"rw.instance.business_unit", "c"}, {"vl_hwa_disable_business", "a,b"}},
       400000000,
       1920,
       1080,
       true},
      {"business star",
       {{"rw.instance.business_unit", "x"}, {"vl_hwa_disable_business", "*"}},
       400000000,
       1920,
       1080,
       false},
      {"empty business never matches", {{"vl_hwa_disable_business", "*"}}, 400000000, 1920, 1080, true},
      {"live", {}, 0, 640, 360, true},
      {"live disabled", {{"vl_hwa_disable_live", "1"}}, 0, 1920, 1080, false},
      {"native preference", {{"rw.instance.native_render", "1"}}, 60000000, 640, 360, true},
      {"picture track", {}, 400000000, 1920, 1080, false, true},
  };
  for (const auto& c : cases) {
    VeloraSettings settings;
    // A rejected option would leave the row testing something else, so the test ends here.
    // Settings are new for each row, which keeps options from leaking into the next.
    for (auto [k, v] : c.options) ASSERT_EQ(settings.__setPresetValue(k, v), 0) << c.name << " " << k;
    HwDecoderQuery q;
    q.isVideo = true;
    q.isPictureTrack = c.picture;
    // The native_render option reaches the decision through this field; it turns a clip of 60 s at
    // 640 wide, otherwise software, to hardware.
    q.nativeRenderPreferred = isNativeRenderPreferred(&settings, true, c.picture);
    q.durationUs = c.durationUs;
    q.width = c.width;
    q.height = c.height;
    EXPECT_EQ(shouldUseHwDecoder(&settings, q), c.want) << c.name;
  }
  // A query not marked as video gets no hardware, and null settings are accepted for it.
  HwDecoderQuery audio;
  EXPECT_FALSE(shouldUseHwDecoder(nullptr, audio));
}

// The platform audio decoders do not exist here: the ordinary decoder serves
// and the log shows the lookup came back empty.
TEST(DecoderChoiceTest, PlatformAudioDecodersFallBack) {
  VeloraSettings settings;
  ASSERT_EQ(settings.set("rw.instance.use_hw_adecoder", "1"), 0);
  for (AVCodecID id : {AV_CODEC_ID_AAC, AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_OPUS}) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    turbo::testkit::LogCapture log;
    const AVCodec* codec = findDecoder(par, &settings);
    ASSERT_NE(codec, nullptr);
    // libavcodec hands out pointers to static codec descriptors, so comparing addresses is enough.
    EXPECT_EQ(codec, avcodec_find_decoder(id));
    EXPECT_EQ(log.count("tried finding hw audio decoder:(nil), codedId:" + std::to_string(id)), 1u)
        << avcodec_get_name(id);
    avcodec_parameters_free(&par);
  }
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  turbo::testkit::LogCapture log;
  // Without settings the platform lookup is not even tried, and the ordinary decoder is still
  // found.
  EXPECT_NE(findDecoder(par, nullptr), nullptr);
  EXPECT_EQ(log.count("tried finding hw audio decoder"), 0u);
  avcodec_parameters_free(&par);
}

}  // namespace
}  // namespace velora

#include "ostreo/r2/src/track/decoder_creation.h"

namespace velora {
namespace {

// Stands in for a platform decoder: init returns the chosen result, while stop and rotation calls
// are recorded for the tests to read.
class CreationFakeHw : public MediaDecoder {
 public:
  CreationFakeHw(int32_t initResult, AVCodecContext* ctx) : MediaDecoder(nullptr, ctx, nullptr), result(initResult) {}
  int32_t init() override { return result; }
  void stop() override { stopped = true; }
  void setRotationDegrees(int32_t d) override { rotation = d; }
  turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() override {
    return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
  }
  int32_t result;
  bool stopped = false;
  int32_t rotation = 0;
};

// Counts how often hardware is requested and keeps a reference to the decoder it made, so a test
// can still inspect it after createDecoder has discarded it.
class CreationHost : public DecoderCreationHost {
 public:
  bool hasPlayer() const override { return player; }
  std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(const std::shared_ptr<MediaDecoderAssistant>&) override {
    ++asked;
    made = std::make_shared<CreationFakeHw>(initResult, ctx);
    // Raised while the decoder is being made, so a stop check before this call sees false and one
    // after it sees true.
    if (stopDuring) stopping = true;
    return made;
  }
  bool isStopping() const override { return stopping; }
  bool player = true;
  int asked = 0;
  int32_t initResult = 0;
  bool stopDuring = false;
  bool stopping = false;
  AVCodecContext* ctx = nullptr;
  std::shared_ptr<CreationFakeHw> made;
};

// Owns the codec context. It is declared first in each test, so the decoders and the host,
// destroyed in reverse order, are gone before the context is freed.
struct CreationContext {
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  CreationContext() {
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = AV_CODEC_ID_H264;
    ctx->has_b_frames = 2;
  }
  ~CreationContext() { avcodec_free_context(&ctx); }
};

// A hardware decoder whose init fails is stopped and replaced by software in
// the same call; the failure is remembered and hardware is not asked again.
TEST(DecoderCreationTest, FailedHardwareInitIsSticky) {
  CreationContext c;
  CreationHost host;
  host.ctx = c.ctx;
  host.initResult = -12;
  DecoderCreationState state;
  state.useHwByRule = true;
  state.rotation = 90;
  auto first = createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isHardwareDecoder());
  EXPECT_TRUE(host.made->stopped);
  EXPECT_EQ(host.made->rotation, 90);
  EXPECT_EQ(state.hwInitResult, -12);
  EXPECT_GE(state.minDecodingBufferCount, 2);
  // Both calls work on the same codec context, so the first decoder is stopped before the second
  // is created. The state is passed on unchanged, since it carries the remembered failure.
  first->stop();
  auto second = createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state);
  ASSERT_TRUE(second);
  EXPECT_EQ(host.asked, 1);
  second->stop();
}

TEST(DecoderCreationTest, HardwareNoPlayerAndStop) {
  {
    CreationContext c;
    CreationHost host;
    host.ctx = c.ctx;
    DecoderCreationState state;
    state.useHwByRule = true;
    auto hw = createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state);
    ASSERT_TRUE(hw);
    EXPECT_TRUE(hw->isHardwareDecoder());
    EXPECT_EQ(state.hwInitResult, 0);
    EXPECT_EQ(state.minDecodingBufferCount, 2);  // no codec delay for hardware
  }
  {
    CreationContext c;
    CreationHost host;
    // The rule asks for hardware, but without a player the host is not asked, so hwInitResult
    // keeps its pending value and software serves.
    host.player = false;
    DecoderCreationState state;
    state.useHwByRule = true;
    auto sw = createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state);
    ASSERT_TRUE(sw);
    EXPECT_FALSE(sw->isHardwareDecoder());
    EXPECT_EQ(state.hwInitResult, kHwInitPending);
    sw->stop();
  }
  {
    CreationContext c;
    CreationHost host;
    host.ctx = c.ctx;
    // The fake's init would succeed, yet a stop that arrives during creation must leave the caller
    // with no decoder.
    host.stopDuring = true;
    DecoderCreationState state;
    state.useHwByRule = true;
    EXPECT_FALSE(createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state));
  }
  {
    CreationContext c;
    // A context that is neither video nor audio gets no decoder, even though a valid codec is
    // passed along.
    c.ctx->codec_type = AVMEDIA_TYPE_DATA;
    CreationHost host;
    DecoderCreationState state;
    EXPECT_FALSE(createDecoder(host, nullptr, c.ctx, c.codec, 0, 0, state));
  }
}

}  // namespace
}  // namespace velora
