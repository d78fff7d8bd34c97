// Clips made by make_hwdecode_fixtures.sh are demuxed with libavformat and
// decoded by the hardware decoder over the libavcodec session stand-in,
// which gives pictures in decode order; the picture-order handler has to put
// them back. Every picture (time and NV12 hash) is checked against `ffmpeg
// -pix_fmt nv12 -f framemd5` of the same file.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/hwdecode/decode_session.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decode_loop.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "tests/support/command_output.h"
#include "tests/support/media_reference.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/source_paths.h"

namespace d2::hwpeer {
namespace {

// The script runs on the first call only, and its outcome is kept for the whole process. An empty
// string stands for a scratch directory that could not be made or a script that failed; every
// later test then fails in SetUp() without running it again. The scratch object is static too, so
// the clips stay until the process ends.
const std::string& hwFixtureDir() {
  static const testsupport::ScratchDir scratch("hwdecode_fixtures");
  static const std::string dir = [] {
    const std::string& d = scratch.path();
    if (d.empty()) return std::string();
    std::string out;
    const int status = testsupport::RunCommand(
        std::string(testsupport::SourceDir()) + "/tests/hwdecode/make_hwdecode_fixtures.sh '" + d + "' 2>&1", out);
    return status == 0 ? d : std::string();
  }();
  return dir;
}

using Line = testsupport::VideoFrameLine;

// ffmpeg's NV12 pictures of the first video stream, in display order.
std::vector<Line> nv12FrameMd5(const std::string& path) {
  // Converting to NV12 gives ffmpeg's hashes the same layout that nv12Md5() hashes, so lines from
  // both sides can be compared directly, whatever the clip's own pixel format.
  return testsupport::ParseFrameMd5(testsupport::CommandOutput("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                                                               "' -map 0:v:0 -pix_fmt nv12 -f framemd5 - 2>/dev/null"));
}

// The MD5 of an NV12 pixel buffer packed as framemd5 packs it.
std::string nv12Md5(const PixelBuffer& b) {
  // Rows are hashed one by one, taking the picture's width and stepping by the stride, because the
  // padding at the end of a row is not part of what framemd5 hashes.
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (int y = 0; y < b.planeHeight(0); ++y)
    av_md5_update(md5, b.planeData(0) + static_cast<size_t>(y) * b.planeStride(0), static_cast<size_t>(b.width()));
  // The second plane holds interleaved Cb and Cr, two bytes for each chroma position: a picture 64
  // wide has 32 pairs, thus 64 bytes in a row.
  for (int y = 0; y < b.planeHeight(1); ++y)
    av_md5_update(md5, b.planeData(1) + static_cast<size_t>(y) * b.planeStride(1),
                  static_cast<size_t>(2 * b.planeWidth(1)));
  uint8_t sum[16];
  av_md5_final(md5, sum);
  av_free(md5);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites. The last one, at
  // offset 30, puts its terminator at index 32, the end of the 33-byte array.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// Stands in for the track that a decoder asks about its stream and settings. The members are
// public so that a test can change them before it calls init(); stream stays null until
// PeerInput::open() sets it.
class PeerAssistant : public velora::MediaDecoderAssistant {
 public:
  const velora::MediaMetaData& assistantGetMetaData() const override { return meta; }
  AVStream* assistantGetAVStream() const override { return stream; }
  // Zero, because PeerInput::next() has already taken the stream's start time off each packet
  // time.
  int64_t assistantGetStreamStartTimeUs() const override { return 0; }
  void assistantNotifyDetectNoiseResult(float) override {}
  std::shared_ptr<velora::VeloraSettings> assistantGetVeloraSettings() const override { return settings; }
  std::string getOptionValue(const std::string&) const override { return {}; }

  velora::MediaMetaData meta;
  AVStream* stream = nullptr;
  // Each assistant has its own settings object, so a value preset for one case does not reach the
  // next.
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
};

// One opened file, its video codec context and its packets as the data
// source wraps them.
struct PeerInput {
  // Both contexts are owned here and freed in the destructor, while decoders only borrow ctx.
  // Tests therefore declare the input before the decoder, so that the decoder is destroyed first.
  AVFormatContext* format = nullptr;
  AVCodecContext* ctx = nullptr;
  int index = -1;
  int64_t startUs = 0;
  std::shared_ptr<PeerAssistant> assistant = std::make_shared<PeerAssistant>();

  // Stops at the first failure and cleans up nothing itself: the destructor's free calls accept
  // null, so an input that is only half open is released in the same way.
  bool open(const std::string& path) {
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return false;
    AVStream* s = format->streams[index];
    // The context only receives the stream's parameters, including the extradata, and is not
    // opened. The hardware decoder reads it as it is; the software path opens it later.
    ctx = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(ctx, s->codecpar);
    assistant->stream = s;
    // A stream without a known start time counts from zero, so its packet times are then used
    // unshifted.
    startUs = s->start_time != AV_NOPTS_VALUE ? testsupport::TimeBaseToUs(s->start_time, s->time_base) : 0;
    return true;
  }
  // Null at the end.
  turbo::refcount_ptr<velora::MediaBuffer> next() {
    // One packet is reused while packets of other streams are skipped. On a match it is handed to
    // the buffer and not freed here, so the next call allocates a new one.
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(format, p) >= 0) {
      if (p->stream_index == index) {
        const AVRational tb = format->streams[index]->time_base;
        // Times are made relative to the stream's start: with a start of 80000 us, a packet at
        // 120000 us gets 40000. A packet without a pts gets -1.
        const int64_t t = p->pts != AV_NOPTS_VALUE ? testsupport::TimeBaseToUs(p->pts, tb) - startUs : -1;
        // A packet without a duration is given 40000 us, one picture at 25 a second.
        const int64_t d = p->duration > 0 ? testsupport::TimeBaseToUs(p->duration, tb) : 40000;
        return turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegPacketBuffer(p, t, d));
      }
      // Drops the data of a packet from another stream before the packet is read into again;
      // otherwise its reference would leak.
      av_packet_unref(p);
    }
    // No packet was handed over on this path, so it has to be freed here.
    av_packet_free(&p);
    return {};
  }
  ~PeerInput() {
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
  }
};

// The packet without data the track sends to drain a decoder at the end.
turbo::refcount_ptr<velora::MediaBuffer> drainPacket() {
  // A freshly allocated packet has null data and size 0. INT64_MIN keeps its time apart from that
  // of any real packet, and the flag set next marks the buffer as a message to the decoder.
  turbo::refcount_ptr<velora::MediaBuffer> b(new velora::FFmpegPacketBuffer(av_packet_alloc(), INT64_MIN, 0));
  b->_flags = velora::MediaBuffer::FLAG_DECODER_PACKET;
  return b;
}

// A nonzero error means that feeding stopped early. packetTimes then ends with the packet whose
// decode failed, so its size tells how far the run came.
struct Decoded {
  std::vector<Line> pictures;  // in the order the decoder gave them
  std::vector<int64_t> packetTimes;
  int32_t error = 0;
  bool allHardwareRendered = true;  // every picture's format asks for the hardware renderer
};

// Feeds every packet as the track does, then drains at the end. `beforePacket`
// sees each packet's number first (fault injection).
Decoded decodeAll(PeerInput& input, VideoHardwareDecoder& decoder,
                  const std::function<void(int, const velora::MediaBuffer&)>& beforePacket = {}) {
  Decoded result;
  // Returns true only when a picture came out. False covers both an error and a plain lack of
  // output, so the caller tells them apart by result.error.
  auto take = [&](const turbo::refcount_ptr<velora::MediaBuffer>& b) {
    if ((b->getFlags() & velora::MediaBuffer::FLAG_ERROR) != 0) {
      result.error = b->getErrorCode();
      return false;
    }
    if (!b->isDataBuffer()) return false;
    // The opaque pointer of a decoded data buffer is its PixelBuffer. It is hashed right away, so
    // no picture has to be kept alive for the comparison.
    const auto* picture = static_cast<const PixelBuffer*>(b->getOpaque());
    EXPECT_NE(picture, nullptr);
    if (picture != nullptr) result.pictures.push_back({b->getTimeUs(), nv12Md5(*picture)});
    const auto* video = static_cast<const velora::VideoBuffer*>(b.get());
    // One picture whose pixel format asks for another renderer clears the flag for the whole run.
    if (PlatformObjectFactory::videoRendererKindFor(video->getPixFmt()) != VideoRendererKind::kHardware) {
      result.allHardwareRendered = false;
    }
    return true;
  };
  int n = 0;
  while (auto packet = input.next()) {
    // Runs before the packet is handed over, so a fault queued for number n is there when packet n
    // is decoded.
    if (beforePacket) beforePacket(n, *packet);
    ++n;
    result.packetTimes.push_back(packet->getTimeUs());
    decoder.setRawBuffer(packet);
    // The result is ignored on purpose: a decoder that reorders gives nothing for some packets
    // while it waits for earlier pictures. Only an error ends the feeding.
    take(decoder.getDecodedBuffer());
    if (result.error != 0) return result;
  }
  // Each drain packet brings out at most one held picture, and the first answer without one ends
  // the loop. The bound of 64 keeps a decoder that never runs dry from looping forever.
  for (int guard = 0; guard < 64; ++guard) {
    decoder.setRawBuffer(drainPacket());
    if (!take(decoder.getDecodedBuffer())) break;
  }
  return result;
}

// An ASSERT in SetUp() keeps the test body from running, so the tests can build paths without
// checking the directory again.
class HwPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(hwFixtureDir().empty()) << "fixture script failed"; }
  static std::string path(const char* name) { return hwFixtureDir() + "/" + name; }
};

TEST_F(HwPeerTest, BFramesAndPyramidLeaveInDisplayOrder) {
  // The same checks run on MP4 clips and on a transport stream, so the display order is tested for
  // both ways of packing H.264.
  for (const char* name : {"bframes.mp4", "pyramid.mp4", "opengop.mp4", "opengop.ts"}) {
    PeerInput input;
    ASSERT_TRUE(input.open(path(name))) << name;
    auto platform = std::make_shared<FFmpegDecodeSessionPlatform>();
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
    ASSERT_EQ(decoder.init(), 0) << name;
    const Decoded got = decodeAll(input, decoder);
    EXPECT_EQ(got.error, 0) << name;
    // Guards the test itself: if the packets were already in time order, such as 0, 40000, 80000,
    // output in display order would prove nothing. With B pictures they come as, for example, 0,
    // 120000, 40000.
    EXPECT_FALSE(std::is_sorted(got.packetTimes.begin(), got.packetTimes.end())) << name << " has B pictures";
    EXPECT_EQ(got.pictures, nv12FrameMd5(path(name))) << name;
    EXPECT_TRUE(decoder.isUsedPocReorder()) << name;
    EXPECT_TRUE(got.allHardwareRendered) << name;
    // The choice of picture-order handling must also reach the statistics, where it is reported as
    // the string "1".
    auto stat = std::make_shared<velora::VeloraStat>(7);
    decoder.getStatData(stat);
    velora::StatMap map;
    stat->getStat(map);
    EXPECT_EQ(map["an_vt_use_poc"], "1") << name;
    decoder.stop();
  }
}

TEST_F(HwPeerTest, BaselinePassesThrough) {
  PeerInput input;
  ASSERT_TRUE(input.open(path("baseline.mp4")));
  // Reordering is allowed here, yet the decoder must leave it off: Baseline H.264 has no B
  // pictures, so decode order is already display order.
  VideoHardwareDecoder decoder(input.assistant, input.ctx, true);
  ASSERT_EQ(decoder.init(), 0);
  const Decoded got = decodeAll(input, decoder);
  EXPECT_FALSE(decoder.isUsedPocReorder());
  EXPECT_EQ(got.pictures, nv12FrameMd5(path("baseline.mp4")));
  decoder.stop();
}

TEST_F(HwPeerTest, HlsNeverReorders) {
  auto settings = std::make_shared<velora::VeloraSettings>();
  // With a format name that contains hls, the factory must answer no. That answer, not a constant,
  // is passed to the decoder, so the setting is tested through to the output.
  settings->__setPresetValue("ro.instance.info_media_format", "hls,applehttp");
  const bool reorder = PlatformObjectFactory::enablePocReorder(settings);
  EXPECT_FALSE(reorder);
  PeerInput input;
  ASSERT_TRUE(input.open(path("pyramid.mp4")));
  VideoHardwareDecoder decoder(input.assistant, input.ctx, reorder);
  ASSERT_EQ(decoder.init(), 0);
  Decoded got = decodeAll(input, decoder);
  EXPECT_FALSE(decoder.isUsedPocReorder());
  // Pictures leave in decode order with their packets' times; sorted by
  // time (the decoded queue does it) they are ffmpeg's pictures.
  std::vector<int64_t> times;
  // Comparing the times in output order shows that there is one picture for each packet, in packet
  // order, with nothing held back or dropped.
  for (const auto& line : got.pictures) times.push_back(line.timeUs);
  EXPECT_EQ(times, got.packetTimes);
  std::sort(got.pictures.begin(), got.pictures.end(), [](const Line& a, const Line& b) { return a.timeUs < b.timeUs; });
  EXPECT_EQ(got.pictures, nv12FrameMd5(path("pyramid.mp4")));
  decoder.stop();
}

TEST_F(HwPeerTest, InitRefusesWhatTheSessionCannotDecode) {
  struct Case {
    const char* file;
    const char* forceSoftwareInterlaced;  // null: unset
    int want;
  };
  // The two clips come in pairs around a limit. Interlaced video is refused with -16 unless the
  // setting is "0"; the clip with 5 reference pictures is refused with -3, while the one with 4 is
  // accepted.
  const Case cases[] = {
      {"interlaced.mp4", nullptr, -16},
      {"interlaced.mp4", "0", 0},
      {"main32_refs5.mp4", nullptr, -3},
      {"main32_refs4.mp4", nullptr, 0},
  };
  for (const auto& c : cases) {
    PeerInput input;
    ASSERT_TRUE(input.open(path(c.file))) << c.file;
    // The setting is written only when the case names a value, so the first row tests the default.
    // It has to be set before init(), whose result depends on it.
    if (c.forceSoftwareInterlaced != nullptr)
      input.assistant->settings->__setPresetValue("vl_force_swd_for_h264_interlaced_video", c.forceSoftwareInterlaced);
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true);
    EXPECT_EQ(decoder.init(), c.want) << c.file;
    // stop() is also called after a refused init(), so it has to cope with a decoder that never
    // started.
    decoder.stop();
  }
}

// The clip rewritten with 3-byte NAL lengths and a record that says so.
struct ThreeByteClip {
  std::vector<uint8_t> record;
  std::vector<std::vector<uint8_t>> packets;
};

TEST_F(HwPeerTest, ThreeByteLengthsDecodeAndLeaveTheSoftwareFallbackIntact) {
  PeerInput input;
  ASSERT_TRUE(input.open(path("bframes.mp4")));
  ASSERT_GE(input.ctx->extradata_size, 7);
  // Byte 4 of the avcC record holds six one bits and then the length size minus one. 0xFF ends in
  // binary 11, meaning 4-byte lengths; the 0xFE written next ends in 10, meaning 3-byte lengths.
  ASSERT_EQ(input.ctx->extradata[4], 0xFF);
  input.ctx->extradata[4] = 0xFE;
  std::vector<turbo::refcount_ptr<velora::MediaBuffer>> packets;
  while (auto p = input.next()) {
    AVPacket* packet = velora::packetOf(p.get());
    std::vector<uint8_t> three;
    // Walks the NAL units by their 4-byte big-endian lengths and copies each with a 3-byte one. A
    // unit of 0x12AB bytes starts with 00 00 12 AB and leaves as 00 12 AB, so the packet shrinks
    // by one byte for each unit.
    for (int pos = 0; pos + 4 <= packet->size;) {
      const uint32_t n = (uint32_t{packet->data[pos]} << 24) | (uint32_t{packet->data[pos + 1]} << 16) |
                         (uint32_t{packet->data[pos + 2]} << 8) | packet->data[pos + 3];
      // A longer unit would lose its top byte in the 3-byte form, and every unit after it would be
      // misread.
      ASSERT_LT(n, 1u << 24);
      three.insert(three.end(), {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      three.insert(three.end(), packet->data + pos + 4, packet->data + pos + 4 + n);
      pos += 4 + static_cast<int>(n);
    }
    // The data changes size, so it needs a packet of its own; av_new_packet() also adds the
    // padding that libavcodec readers require. Flags carry the key mark and pts the time, so both
    // are copied over.
    AVPacket* rewritten = av_packet_alloc();
    av_new_packet(rewritten, static_cast<int>(three.size()));
    std::copy(three.begin(), three.end(), rewritten->data);
    rewritten->flags = packet->flags;
    rewritten->pts = packet->pts;
    packets.emplace_back(new velora::FFmpegPacketBuffer(rewritten, p->getTimeUs(), p->getDurationUs()));
  }

  {
    // The inner block ends the hardware decoder's life before the same codec context is checked
    // and then opened for software decoding.
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true);
    ASSERT_EQ(decoder.init(), 0);
    std::vector<Line> got;
    auto take = [&](const turbo::refcount_ptr<velora::MediaBuffer>& b) {
      if (!b->isDataBuffer()) return false;
      got.push_back({b->getTimeUs(), nv12Md5(*static_cast<const PixelBuffer*>(b->getOpaque()))});
      return true;
    };
    for (const auto& p : packets) {
      decoder.setRawBuffer(p);
      take(decoder.getDecodedBuffer());
    }
    // Sends at least one drain packet, then goes on as long as each one brings out a picture.
    do {
      decoder.setRawBuffer(drainPacket());
    } while (take(decoder.getDecodedBuffer()));
    EXPECT_EQ(got, nv12FrameMd5(path("bframes.mp4")));
    decoder.stop();
  }
  // The track falls back to software decoding with the same codec context:
  // its record must still announce 3-byte lengths.
  EXPECT_EQ(input.ctx->extradata[4], 0xFE);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  // Has to be set before avcodec_open2(), which sets up threading from it.
  input.ctx->thread_count = 1;
  ASSERT_EQ(avcodec_open2(input.ctx, codec, nullptr), 0);
  std::vector<std::string> software;
  AVFrame* frame = av_frame_alloc();
  auto drainFrames = [&] {
    // Takes all frames that are ready. The one frame object is reused, so its picture is released
    // after each hash.
    while (avcodec_receive_frame(input.ctx, frame) == 0) {
      software.push_back(testsupport::PictureMd5(frame));
      av_frame_unref(frame);
    }
  };
  for (const auto& p : packets) {
    // These are the packets the hardware decoder was given. Since drainFrames() empties the
    // decoder after each one, it can always accept the next and the result must be 0.
    ASSERT_EQ(avcodec_send_packet(input.ctx, velora::packetOf(p.get())), 0);
    drainFrames();
  }
  // A null packet puts the decoder into draining mode. The pictures it still holds for reordering
  // come out only now; without this step the list would end short.
  avcodec_send_packet(input.ctx, nullptr);
  drainFrames();
  av_frame_free(&frame);
  std::vector<std::string> want;
  // Hashes in the clip's own pixel format, because the software frames are hashed without
  // conversion to NV12. Times are not compared here.
  for (const auto& line : testsupport::FrameMd5Of(path("bframes.mp4"))) want.push_back(line.md5);
  EXPECT_EQ(software, want);
}

TEST_F(HwPeerTest, LostSessionRebuildsAndReplaysTheGroup) {
  PeerInput input;
  ASSERT_TRUE(input.open(path("bframes.mp4")));
  // The plan is shared with the platform, so the test can queue a failure and count sessions while
  // the decoder owns its session.
  auto faults = std::make_shared<DecodeFaultPlan>();
  auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
  VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
  ASSERT_EQ(decoder.init(), 0);
  const Decoded got = decodeAll(input, decoder, [&](int n, const velora::MediaBuffer&) {
    // Packet 10 is the eleventh. By then pictures have already been shown, so the rebuild happens
    // in the middle of playback.
    if (n == 10) faults->queueDecodeStatus(kSessionInvalidated);
  });
  EXPECT_EQ(got.error, 0);
  // One session from init() and one rebuild after the loss: a third would mean that the decoder
  // rebuilt again without need.
  EXPECT_EQ(faults->sessionsCreated(), 2);
  // Every picture shown is one of ffmpeg's, at its own time, and every time
  // is shown (a replayed picture may be shown twice).
  const auto want = nv12FrameMd5(path("bframes.mp4"));
  std::map<int64_t, std::string> byTime;
  // Lookup by time instead of position, since replayed pictures shift the positions. A time that
  // ffmpeg does not list finds an empty hash and so fails the comparison.
  for (const auto& line : want) byTime[line.timeUs] = line.md5;
  std::map<int64_t, int> seen;
  for (const auto& line : got.pictures) {
    EXPECT_EQ(byTime[line.timeUs], line.md5) << line.timeUs;
    ++seen[line.timeUs];
  }
  // The map has one entry for each distinct time, so repeats do not raise its size and a missing
  // picture lowers it.
  EXPECT_EQ(seen.size(), want.size());
  decoder.stop();
}

// A failure the session's callback reports for a key packet's picture ends
// the decode with that status; the plan counts every sample decoded.
TEST_F(HwPeerTest, CallbackFailureOfAKeyPacketIsTheDecodersError) {
  {
    PeerInput input;
    ASSERT_TRUE(input.open(path("bframes.mp4")));
    auto faults = std::make_shared<DecodeFaultPlan>();
    auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
    ASSERT_EQ(decoder.init(), 0);
    const Decoded got = decodeAll(input, decoder);
    EXPECT_EQ(got.error, 0);
    // The run without faults shows that one packet means one decoded sample. Drain packets carry
    // no sample and so do not add to the count.
    EXPECT_EQ(faults->samplesDecoded(), static_cast<int>(got.packetTimes.size()));
    decoder.stop();
  }
  PeerInput input;
  ASSERT_TRUE(input.open(path("bframes.mp4")));
  auto faults = std::make_shared<DecodeFaultPlan>();
  auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
  VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
  ASSERT_EQ(decoder.init(), 0);
  // Queued after init() and before any packet is fed, so the first picture's callback gets it.
  faults->queueCallbackStatus(kSessionBadData);
  const Decoded got = decodeAll(input, decoder);
  // The session's status has to reach the caller unchanged, not turned into a general decoder
  // error.
  EXPECT_EQ(got.error, kSessionBadData);
  EXPECT_EQ(got.packetTimes.size(), 1u) << "the first packet is a key packet";
  decoder.stop();
}

TEST_F(HwPeerTest, SizeChangeAfterBadDataMakesANewSession) {
  PeerInput input;
  ASSERT_TRUE(input.open(path("sizes.h264")));
  // Probing reads the whole short file and ends at the second size; a
  // stream opens with the size of its start.
  input.ctx->width = 1920;
  input.ctx->height = 1080;
  auto faults = std::make_shared<DecodeFaultPlan>();
  auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
  VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
  ASSERT_EQ(decoder.init(), 0);
  int keys = 0;
  const Decoded got = decodeAll(input, decoder, [&](int, const velora::MediaBuffer& packet) {
    // The counter goes up only for key packets, because of the short-circuit. The second key
    // packet begins the part with the new size, and the failure is queued just before it is fed.
    if (packet.isKeyPacket() && ++keys == 2) faults->queueDecodeStatus(kSessionBadData);
  });
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(keys, 2);
  // The session from init() does not count as a recreation, which is why this is 1 while the plan
  // counts 2 sessions.
  EXPECT_EQ(decoder.recreateSuccessCount(), 1);
  EXPECT_EQ(faults->sessionsCreated(), 2);
  auto stat = std::make_shared<velora::VeloraStat>(7);
  decoder.getStatData(stat);
  velora::StatMap map;
  stat->getStat(map);
  EXPECT_EQ(map["an_hw_recreate_sc"], "1");
  // The pictures of both parts are ffmpeg's, in order.
  std::vector<std::string> md5s;
  // Only hashes are compared, as the clip is a raw stream and the two reference parts would each
  // start their times anew.
  for (const auto& line : got.pictures) md5s.push_back(line.md5);
  std::vector<std::string> want;
  // The expected list is the first part followed by the second, so a picture lost, repeated or
  // misplaced at the change of size breaks the match.
  for (const char* part : {"part_1080.h264", "part_720.h264"}) {
    for (const auto& line : nv12FrameMd5(path(part))) want.push_back(line.md5);
  }
  EXPECT_EQ(md5s, want);
  decoder.stop();
}

TEST_F(HwPeerTest, AnnexBAndHevcStreamsDecode) {
  struct Case {
    const char* file;
    bool displayOrder;  // H.264 is reordered; HEVC leaves in decode order
  };
  // The transport stream and the raw HEVC file carry start codes instead of lengths, while
  // hevc.mp4 has lengths, so both layouts pass through the same decoder.
  for (const Case& c : {Case{"pyramid.ts", true}, Case{"hevc.mp4", false}, Case{"hevc_annexb.hevc", false}}) {
    PeerInput input;
    ASSERT_TRUE(input.open(path(c.file))) << c.file;
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true);
    ASSERT_EQ(decoder.init(), 0) << c.file;
    const Decoded got = decodeAll(input, decoder);
    EXPECT_EQ(got.error, 0) << c.file;
    std::vector<std::string> md5s;
    for (const auto& line : got.pictures) md5s.push_back(line.md5);
    std::vector<std::string> want;
    for (const auto& line : nv12FrameMd5(path(c.file))) want.push_back(line.md5);
    // Decode order (a raw stream has no times to sort by): the same pictures.
    if (!c.displayOrder) {
      // Sorting both sides drops the order but keeps the number of each hash, so a lost, extra or
      // damaged picture still fails.
      std::sort(md5s.begin(), md5s.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(md5s, want) << c.file;
    decoder.stop();
  }
}

TEST_F(HwPeerTest, FlippedBytesThroughTheSessionStandIn) {
  // The seed is fixed, so every run damages the same bytes and a failure can be repeated. The
  // state is not reset between rounds, so rounds with the same clip get different damage.
  uint64_t state = 20261218;
  auto random = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, because the low bits of such a generator repeat after very short
    // periods and the code below takes remainders.
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 6; ++round) {
    PeerInput input;
    ASSERT_TRUE(input.open(path(round % 2 == 0 ? "pyramid.mp4" : "hevc.mp4")));
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true);
    ASSERT_EQ(decoder.init(), 0);
    int pictures = 0;
    int errors = 0;
    while (auto packet = input.next()) {
      AVPacket* p = velora::packetOf(packet.get());
      // About one packet in three is damaged. The packet must be made writable first, since its
      // data may be shared with other references.
      if (random() % 3 == 0 && av_packet_make_writable(p) == 0 && p->size > 0) {
        // Changes 1 to 4 bytes. The XOR value lies between 1 and 255 and is never 0, so each step
        // really alters the byte it hits.
        for (uint32_t k = 1 + random() % 4; k > 0; --k) {
          p->data[random() % static_cast<uint32_t>(p->size)] ^= static_cast<uint8_t>(1 + random() % 255);
        }
      }
      decoder.setRawBuffer(packet);
      auto out = decoder.getDecodedBuffer();
      if (out->isDataBuffer()) ++pictures;
      if ((out->getFlags() & velora::MediaBuffer::FLAG_ERROR) != 0) {
        // The track would switch to software here; start a new decoder as it would.
        ++errors;
        decoder.stop();
        break;
      }
    }
    // This drain also runs after an error has stopped the decoder, so a stopped decoder has to
    // answer drain packets as well. The first answer without a picture ends it.
    for (;;) {
      decoder.setRawBuffer(drainPacket());
      if (!decoder.getDecodedBuffer()->isDataBuffer()) break;
      ++pictures;
    }
    // Damaged input has no reference pictures, so the test only asks that a round gave a picture
    // or an error and came to its end.
    EXPECT_GT(pictures + errors, 0) << round;
    decoder.stop();
  }
}

// The smallest host that the decode loop can run against: notifications are dropped, and a seek is
// reported as done without moving anything.
class PeerLoopHost : public velora::DecodeLoopHost {
 public:
  void onTrackDropPacketsInRawBuffer(int32_t, int64_t) override {}
  void onAVTrackDroppingFinished() override {}
  void notifyFirstDecodedFrameTimeUs(int64_t, bool) override {}
  bool seekToInner(int64_t) override { return true; }
  bool hasPlayer() const override { return true; }
  // No software decoder is on offer, so if the hardware decoder fails, the clip cannot be finished
  // by other means and the picture comparison fails.
  std::shared_ptr<velora::MediaDecoder> createAndInitFFmpegDecoder() override { return nullptr; }
  std::shared_ptr<velora::VeloraStat> stat() override { return statistics; }
  // Runs the task at once on the caller's thread, so work the loop posts is finished before pass()
  // goes on and the tests need no waiting.
  void postToDecodeQueue(std::function<void()> task) override { task(); }
  std::shared_ptr<velora::VeloraStat> statistics = std::make_shared<velora::VeloraStat>(7);
};

// The whole clip through the track's decode loop: the decoded queue ends in
// display order whether the decoder reorders (a file) or not (HLS, where the
// queue sorts by time).
TEST_F(HwPeerTest, DecodeLoopDeliversDisplayOrder) {
  struct Case {
    const char* file;
    bool reorder;
  };
  // With reorder false, pictures leave the decoder in decode order and the queue has to sort them.
  // With true they arrive sorted, so the same expected list serves both.
  for (const Case c : {Case{"pyramid.mp4", true}, Case{"pyramid.mp4", false}, Case{"opengop.mp4", true},
                       Case{"opengop.ts", false}, Case{"hevc_opengop.mp4", true}}) {
    const char* name = c.file;
    const bool reorder = c.reorder;
    PeerInput input;
    ASSERT_TRUE(input.open(path(name)));
    velora::MediaBufferQueue raw{0, 0, 0};
    velora::MediaBufferQueue decoded{0, 0, 0};
    velora::MediaMetaData meta;
    PeerLoopHost host;
    AVStream* stream = input.format->streams[input.index];
    auto loop = std::make_unique<velora::DecodeLoop>(host, stream, input.ctx, raw, decoded, meta);
    auto decoder = std::make_shared<VideoHardwareDecoder>(input.assistant, input.ctx, reorder);
    ASSERT_EQ(decoder->init(), 0);
    // The loop gets a decoder that has already passed init(), and is set running only after that.
    loop->setDecoder(decoder);
    loop->setRunning(true, true);
    int64_t lastUs = 0;
    while (auto packet = input.next()) {
      // Packets come in decode order, so the last one read need not have the latest time; the
      // maximum is what places the end marker.
      lastUs = std::max(lastUs, packet->getTimeUs());
      raw.put(packet);
    }
    // The end marker lies one 25 Hz picture after the latest packet, so that it sorts behind every
    // picture in the decoded queue.
    raw.put(velora::MediaBuffer::createFlagedMediaBuffer(velora::MediaBuffer::FLAG_END_OF_STREAM, lastUs + 40000));
    // Stops when the raw queue is empty or a pass reports that it cannot go on. The bound of 1000
    // ends the test even if a pass takes nothing from the queue.
    for (int guard = 0; guard < 1000 && !raw._buffers.empty(); ++guard) {
      if (!loop->pass()) break;
    }
    std::vector<Line> got;
    bool ended = false;
    for (const auto& b : decoded._buffers) {
      if (b->isDataBuffer()) {
        got.push_back({b->getTimeUs(), nv12Md5(*static_cast<const PixelBuffer*>(b->getOpaque()))});
      }
      // Tested on each buffer, with or without data, since the end flag may come on a buffer of
      // its own. Once seen, it stays set.
      ended = ended || (b->getFlags() & velora::MediaBuffer::FLAG_END_OF_STREAM) != 0;
    }
    EXPECT_TRUE(ended) << name << " reorder " << reorder;
    EXPECT_EQ(got, nv12FrameMd5(path(name))) << name << " reorder " << reorder;
    // The loop works on the queues, metadata and host declared above, so it is released before
    // them, and only then is the decoder stopped.
    loop.reset();
    decoder->stop();
  }
}

// The track's own software decoder, made when the loop gives up on the
// hardware one.
class FallbackLoopHost : public PeerLoopHost {
 public:
  // Keeps the assistant alive but only borrows the codec context, which still belongs to the
  // PeerInput and must outlive this host.
  FallbackLoopHost(std::shared_ptr<PeerAssistant> assistant, AVCodecContext* ctx)
      : _assistant(std::move(assistant)), _ctx(ctx) {}
  std::shared_ptr<velora::MediaDecoder> createAndInitFFmpegDecoder() override {
    // Counted before init(), so a failed attempt also shows in the tests, which expect exactly
    // one.
    ++created;
    auto decoder =
        std::make_shared<velora::FFmpegVideoDecoder>(_assistant, _ctx, avcodec_find_decoder(_ctx->codec_id), 0);
    // A null result tells the loop that there is no software decoder to go on with.
    if (decoder->init() != 0) return nullptr;
    return decoder;
  }
  int created = 0;

 private:
  std::shared_ptr<PeerAssistant> _assistant;
  AVCodecContext* _ctx;
};

// A session failure the hardware decoder cannot ride out mid-group: the loop
// records it, swaps in the software decoder on the same codec context and
// plays the clip to its end; hardware pictures before the failure, software
// ones after.
TEST_F(HwPeerTest, DecodeLoopSwapsToSoftwareAfterTheHardwareDecodersError) {
  PeerInput input;
  ASSERT_TRUE(input.open(path("bframes.mp4")));
  velora::MediaBufferQueue raw{0, 0, 0};
  velora::MediaBufferQueue decoded{0, 0, 0};
  velora::MediaMetaData meta;
  FallbackLoopHost host(input.assistant, input.ctx);
  AVStream* stream = input.format->streams[input.index];
  // The software decoder times its pictures by the packets' time base, which
  // the demuxer hands to the track's codec context.
  input.ctx->pkt_timebase = stream->time_base;
  auto loop = std::make_unique<velora::DecodeLoop>(host, stream, input.ctx, raw, decoded, meta);
  auto faults = std::make_shared<DecodeFaultPlan>();
  auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
  auto hardware = std::make_shared<VideoHardwareDecoder>(input.assistant, input.ctx, true, platform);
  ASSERT_EQ(hardware->init(), 0);
  loop->setDecoder(hardware);
  loop->setRunning(true, true);
  int64_t lastUs = 0;
  while (auto packet = input.next()) {
    lastUs = std::max(lastUs, packet->getTimeUs());
    raw.put(packet);
  }
  raw.put(velora::MediaBuffer::createFlagedMediaBuffer(velora::MediaBuffer::FLAG_END_OF_STREAM, lastUs + 40000));
  // Six passes are run before the fault, each of which must succeed, so that some hardware
  // pictures are in the decoded queue when the session fails.
  constexpr int kHardwarePasses = 6;
  for (int i = 0; i < kHardwarePasses; ++i) ASSERT_TRUE(loop->pass()) << i;
  // Confirms that the swap has not happened yet, so the one counted later is caused by the fault
  // queued next.
  ASSERT_EQ(host.created, 0);
  faults->queueDecodeStatus(kSessionMalfunction);
  for (int guard = 0; guard < 1000 && !raw._buffers.empty(); ++guard) {
    if (!loop->pass()) break;
  }

  EXPECT_EQ(host.created, 1);
  // The session's status is kept as the loop's hardware error, and the same number must appear as
  // text in the statistics below.
  EXPECT_EQ(loop->hwDecodeErrorCode(), kSessionMalfunction);
  ASSERT_NE(loop->decoder(), nullptr);
  EXPECT_FALSE(loop->decoder()->isHardwareDecoder());
  EXPECT_EQ(host.statistics->get("a_hw_fc"), std::to_string(kSessionMalfunction));

  // A set of the clip's times, used to check that each picture belongs to the clip and, by its
  // size, that none is missing.
  std::set<int64_t> clipTimes;
  for (const auto& line : nv12FrameMd5(path("bframes.mp4"))) clipTimes.insert(line.timeUs);
  int hardwarePictures = 0;
  int softwarePictures = 0;
  bool softwareSeen = false;
  bool hardwareAfterSoftware = false;
  int64_t lastPictureUs = -1;
  bool ended = false;
  for (const auto& b : decoded._buffers) {
    // Has to come before the data check, because the end marker has no picture and would otherwise
    // be skipped unseen.
    ended = ended || (b->getFlags() & velora::MediaBuffer::FLAG_END_OF_STREAM) != 0;
    if (!b->isDataBuffer()) continue;
    const auto* video = dynamic_cast<const velora::VideoBuffer*>(b.get());
    ASSERT_NE(video, nullptr);
    // The renderer kind of the pixel format tells which decoder made a picture, since both kinds
    // end up in the same queue.
    if (PlatformObjectFactory::videoRendererKindFor(video->getPixFmt()) == VideoRendererKind::kHardware) {
      ++hardwarePictures;
      // Set if a hardware picture follows a software one anywhere in the queue. There may be only
      // one point of change, from hardware to software.
      hardwareAfterSoftware = hardwareAfterSoftware || softwareSeen;
    } else {
      ++softwarePictures;
      softwareSeen = true;
    }
    EXPECT_EQ(clipTimes.count(b->getTimeUs()), 1u) << b->getTimeUs();
    lastPictureUs = std::max(lastPictureUs, b->getTimeUs());
  }
  EXPECT_GT(hardwarePictures, 0);
  EXPECT_GT(softwarePictures, 0);
  EXPECT_FALSE(hardwareAfterSoftware);
  // The software decoder replays the group but shows none of its pictures twice.
  EXPECT_EQ(static_cast<size_t>(hardwarePictures + softwarePictures), clipTimes.size());
  EXPECT_TRUE(ended);
  // The software decoder plays on to the clip's last picture.
  EXPECT_EQ(lastPictureUs, *clipTimes.rbegin());
  // Released here, ahead of the host and the queues it was built on.
  loop.reset();
}

// Chroma the session cannot output passes init and fails on the first
// picture; the software decoder that takes over starts again from the
// group's key packet, so a clip of one group loses no picture.
TEST_F(HwPeerTest, FallbackReplaysTheGroupFromItsKeyPacket) {
  for (const char* name : {"yuv422.mp4", "yuv444.mp4"}) {
    PeerInput input;
    ASSERT_TRUE(input.open(path(name))) << name;
    velora::MediaBufferQueue raw{0, 0, 0};
    velora::MediaBufferQueue decoded{0, 0, 0};
    velora::MediaMetaData meta;
    FallbackLoopHost host(input.assistant, input.ctx);
    AVStream* stream = input.format->streams[input.index];
    input.ctx->pkt_timebase = stream->time_base;
    auto loop = std::make_unique<velora::DecodeLoop>(host, stream, input.ctx, raw, decoded, meta);
    auto hardware = std::make_shared<VideoHardwareDecoder>(input.assistant, input.ctx, true);
    // init() has to succeed: the unsupported chroma must come to light in the loop's first passes,
    // not here, or the swap would not be tested.
    ASSERT_EQ(hardware->init(), 0) << name;
    loop->setDecoder(hardware);
    loop->setRunning(true, true);
    int64_t lastUs = 0;
    while (auto packet = input.next()) {
      lastUs = std::max(lastUs, packet->getTimeUs());
      raw.put(packet);
    }
    raw.put(velora::MediaBuffer::createFlagedMediaBuffer(velora::MediaBuffer::FLAG_END_OF_STREAM, lastUs + 40000));
    for (int guard = 0; guard < 1000 && !raw._buffers.empty(); ++guard) {
      if (!loop->pass()) break;
    }
    EXPECT_EQ(host.created, 1) << name;
    // Software pictures in the clip's own chroma, as ffmpeg lists them.
    const std::vector<Line> want = testsupport::FrameMd5Of(path(name));
    // Fixes the expected number, so an empty reference list cannot match an empty result by
    // accident.
    ASSERT_EQ(want.size(), 50u) << name;
    std::vector<Line> got;
    for (const auto& b : decoded._buffers) {
      if (!b->isDataBuffer()) continue;
      // The cast gives null for anything but a libavcodec picture, so the assertion after it also
      // proves that no hardware picture reached the queue.
      const auto* video = dynamic_cast<const velora::FFmpegVideoBuffer*>(b.get());
      ASSERT_NE(video, nullptr) << name;
      // The frame is hashed in its own format. Conversion to NV12 would drop part of the 4:2:2 or
      // 4:4:4 chroma and hide errors in it.
      got.push_back({b->getTimeUs(), testsupport::PictureMd5(video->_frame)});
    }
    EXPECT_EQ(got, want) << name;
    loop.reset();
  }
}

// A Dolby Vision stream (profile option set, native rendering on) gets a
// 10-bit session whose description carries the stream's configuration box;
// without the configuration the decoder rebuilds its session once at the
// first key packet (from the sets the packet carries) and never again.
TEST_F(HwPeerTest, DolbyVisionSessionFromTheStreamsConfiguration) {
  // Both runs use the same clip and options and differ only in the stream's side data, so any
  // difference in sessions or marks comes from that record.
  for (const bool withConfiguration : {true, false}) {
    PeerInput input;
    ASSERT_TRUE(input.open(path("hevc_inband.mp4")));
    input.assistant->settings->set("rw.instance.dovi_profile", "5");
    input.assistant->settings->set("rw.instance.native_render", "1");
    if (withConfiguration) {
      // The record is attached to the stream, which then owns the memory, before the decoder is
      // made, because init() builds the first session from it.
      auto* config = reinterpret_cast<AVDOVIDecoderConfigurationRecord*>(av_stream_new_side_data(
          input.assistant->stream, AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)));
      ASSERT_NE(config, nullptr);
      config->dv_version_major = 1;
      // The same profile as in the option set above, so stream and setting agree.
      config->dv_profile = 5;
      config->dv_level = 6;
      config->rpu_present_flag = 1;
      config->bl_present_flag = 1;
    }
    auto faults = std::make_shared<DecodeFaultPlan>();
    auto platform = std::make_shared<FFmpegDecodeSessionPlatform>(faults);
    VideoHardwareDecoder decoder(input.assistant, input.ctx, true, platform);
    ASSERT_EQ(decoder.init(), 0);
    int pictures = 0;
    int tenBit = 0;
    int marked = 0;
    // There is no drain at the end: HEVC pictures are not held for reordering here, so each of the
    // 50 packets has to give its picture at once.
    while (auto packet = input.next()) {
      decoder.setRawBuffer(packet);
      auto out = decoder.getDecodedBuffer();
      if (!out->isDataBuffer()) continue;
      ++pictures;
      // P010 is the 10-bit counterpart of NV12, so this counts the pictures that came from a
      // 10-bit session. All of them must, in both runs.
      if (static_cast<const PixelBuffer*>(out->getOpaque())->format() == PixelFormat::kP010) ++tenBit;
      if (static_cast<const velora::VideoBuffer*>(out.get())->_isDolbyVision) ++marked;
    }
    EXPECT_EQ(pictures, 50) << withConfiguration;
    EXPECT_EQ(tenBit, pictures) << withConfiguration;
    // The Dolby Vision mark depends on the configuration record: with it every picture is marked,
    // and without it none is, although the pictures are still 10-bit.
    EXPECT_EQ(marked, withConfiguration ? pictures : 0);
    EXPECT_EQ(faults->sessionsCreated(), withConfiguration ? 1 : 2) << withConfiguration;
    decoder.stop();
  }
}

}  // namespace
}  // namespace d2::hwpeer
