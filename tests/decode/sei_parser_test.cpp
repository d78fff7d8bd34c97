// The SEI reader and store: hand-made SEI units (payload sizes, emulation
// prevention, duplicates, times), x264's user-data banner found in a real
// length-prefixed stream at its packet's time, and a seeded mutation loop.

#include "ostreo/r2/src/sei/h264_sei_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdlib.h>
#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fuzz_input.h"
#include "tests/support/source_paths.h"

namespace velora {
namespace {

using SeiBytes = std::vector<uint8_t>;

// An Annex B SEI unit holding one user-data message with `n` bytes after the UUID.
SeiBytes seiUserData(size_t n, uint8_t fill = 0x41) {
  // Start code, SEI unit type 6, payload type 5, then the size in a single byte. A size byte of
  // 0xFF would mean that more size bytes follow, so n must stay at or below 238.
  SeiBytes b = {0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(16 + n)};
  // The 16 bytes of the UUID, A0 to AF, count towards the payload size.
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  for (size_t i = 0; i < n; ++i) b.push_back(fill);
  // The stop bit and its padding, which close the unit behind the payload.
  b.push_back(0x80);
  return b;
}

struct SeiPacket {
  AVPacket* pkt = av_packet_alloc();
  SeiBytes bytes;
  explicit SeiPacket(SeiBytes b) : bytes(std::move(b)) {
    // Borrowed from bytes, which must outlive the packet; without a buffer reference
    // av_packet_free leaves them alone.
    pkt->data = bytes.empty() ? nullptr : bytes.data();
    pkt->size = static_cast<int>(bytes.size());
    pkt->duration = 3;
  }
  ~SeiPacket() {
    pkt->data = nullptr;
    av_packet_free(&pkt);
  }
};

TEST(SeiParserTest, UserDataSizesAndDuplicates) {
  FFmpegSEIParser parser;
  ASSERT_EQ(parser.init(nullptr, nullptr, 0), 0);
  // A payload of the UUID alone carries no user data, so nothing is stored.
  SeiPacket sixteen(seiUserData(0));
  parser.parseSEI(sixteen.pkt, 1000);
  EXPECT_EQ(parser.size(), 0u);
  SeiPacket seventeen(seiUserData(1));
  parser.parseSEI(seventeen.pkt, 2000);
  parser.parseSEI(seventeen.pkt, 3000);  // same payload again
  ASSERT_EQ(parser.size(), 1u);
  // The entry is found at the time of the first copy; the repeat at 3000 added none.
  auto info = parser.getSeiInfo(2000);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, 5);
  // Size and data leave out the UUID: 17 payload bytes give a size of 1.
  EXPECT_EQ(info->size, 1);
  EXPECT_EQ(info->data[0], 0x41);
  EXPECT_EQ(info->packetDuration, 3);
  parser.clearSEI();
  // After clearSEI the payload seen before counts as new again.
  parser.parseSEI(seventeen.pkt, 4000);
  EXPECT_EQ(parser.size(), 1u);
}

// 00 00 03 inside the payload is emulation prevention, not payload.
TEST(SeiParserTest, EmulationPreventionAndOtherTypes) {
  SeiNalReader reader;
  // The size 4 counts payload bytes after the 03 is taken out, so the reader has to consume the
  // five bytes 00 00 03 01 07 to fill it.
  const SeiBytes unit = {0, 0, 1, 0x06, 0x01, 0x04, 0x00, 0x00, 0x03, 0x01, 0x07, 0x80};
  ASSERT_TRUE(reader.addBytes(unit.data(), unit.size()));
  EXPECT_EQ(reader.message().type, 1);
  EXPECT_EQ(reader.message().payload, (SeiBytes{0x00, 0x00, 0x01, 0x07}));
  // The size says 64 but two bytes follow, so no message comes out.
  const SeiBytes overlong = {0, 0, 1, 0x06, 0x05, 0x40, 0x01, 0x02};
  EXPECT_FALSE(reader.addBytes(overlong.data(), overlong.size()));
  // 0x65 is unit type 5, a picture slice.
  const SeiBytes noSei = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_FALSE(reader.addBytes(noSei.data(), noSei.size()));
}

TEST(SeiParserTest, TakesTheEntryOfAFrameTime) {
  FFmpegSEIParser parser;
  // Inserted out of order on purpose; the lookups below rely on the list being sorted by time.
  for (int64_t t : {1300000, 1000000, 1150000}) {
    parser.insertOrderedListByPts(std::make_shared<VideoSEIInfo>(1, nullptr, 0, 0, t));
  }
  // A frame before every entry gets nothing and removes nothing, as the entries may still belong
  // to later frames.
  EXPECT_FALSE(parser.getSeiInfo(900000));
  EXPECT_EQ(parser.size(), 3u);
  // 1,300,000 is closer to this time, but it lies ahead and stays in the list; the entry taken is
  // the one 100,000 us behind.
  auto info = parser.getSeiInfo(1250000);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->timeUs, 1150000);
  EXPECT_EQ(parser.size(), 1u);  // 1,000,000 was too old and went
}

// x264 writes its version banner as a user-data SEI into the first packet of
// the stream; the MP4 stores it length-prefixed, so it goes through the filter.
TEST(SeiParserTest, FindsX264BannerInRealStream) {
  char pattern[] = "/tmp/decode_sei_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/x264.mp4";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 "
      "-c:v libx264 -preset veryfast -x264-params threads=1 '" +
      path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
  AVStream* s = format->streams[0];
  FFmpegSEIParser parser;
  // The parser needs the stream's extradata here, because the packets carry lengths where it looks
  // for start codes.
  ASSERT_EQ(parser.init(s->codecpar, s->codecpar->extradata, s->codecpar->extradata_size), 0);
  AVPacket* p = av_packet_alloc();
  int64_t firstTime = -1;
  while (av_read_frame(format, p) >= 0) {
    // Multiplies before it divides, so that the fraction is not lost: with a time base of 1/12800,
    // pts 512 gives 40,000 us.
    const int64_t t = p->pts * s->time_base.num * 1000000 / s->time_base.den;
    if (firstTime < 0) firstTime = t;
    parser.parseSEI(p, t);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&format);
  std::filesystem::remove_all(dir);
  // Checked after the clean-up, so a failure from here on leaves no directory behind.
  ASSERT_EQ(parser.size(), 1u);
  auto info = parser.getSeiInfo(firstTime);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, 5);
  EXPECT_EQ(info->timeUs, firstTime);
  // Built from pointer and size, as the payload need not end in a zero byte.
  const std::string text(reinterpret_cast<const char*>(info->data), static_cast<size_t>(info->size));
  EXPECT_EQ(text.rfind("x264 - core ", 0), 0u) << text.substr(0, 40);
}

TEST(SeiParserFuzzTest, NeverReadsOutsideThePacket) {
  const SeiBytes a = seiUserData(20);
  // Type and size both use 0xFF continuation bytes: the type is 255 + 255 + 1 = 511 and the size
  // 255 + 2 = 257, far more than the few bytes that follow.
  const SeiBytes b = {0, 0, 1, 0x06, 0xFF, 0xFF, 0x01, 0xFF, 0x02, 0x11, 0x22, 0x00, 0x00, 0x03, 0x80};
  const std::vector<std::string> seeds = {std::string(a.begin(), a.end()), std::string(b.begin(), b.end()),
                                          std::string("\x00\x00\x01\x06", 4)};
  size_t n = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
    const SeiBytes bytes(in.begin(), in.end());
    SeiNalReader reader;
    if (reader.addBytes(bytes.empty() ? nullptr : bytes.data(), bytes.size())) {
      // Reading only ever removes bytes, so a payload can't be longer than its input.
      EXPECT_LE(reader.message().payload.size(), bytes.size());
    }
    // A new parser for each input, so that one input's entries or duplicates can't affect the
    // next.
    FFmpegSEIParser parser;
    parser.init(nullptr, nullptr, 0);
    SeiPacket p(bytes);
    parser.parseSEI(p.pkt, 0);
    // One packet adds one entry at most.
    EXPECT_LE(parser.size(), 1u);
    ++n;
  });
  EXPECT_GT(n, seeds.size());
}

}  // namespace
}  // namespace velora

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/track/raw_packet_intake.h"

namespace velora {
namespace {

// The SEI of a packet is filed under its pts, else its dts; a packet with
// neither is queued without its SEI instead of a time made of the
// missing-value marker.
TEST(SeiParserTest, IntakeFilesSeiUnderAPacketTime) {
  FFmpegSEIParser parser;
  ASSERT_EQ(parser.init(nullptr, nullptr, 0), 0);
  MediaBufferQueue raw(0, 0, 0);
  RawPacketIntake::Options options;
  options.isVideo = true;
  options.timeBaseNum = 1;
  options.timeBaseDen = 90000;
  // Taken off the packet time: dts 270000 at 1/90000 is 3,000,000 us and is filed under 2,000,000;
  // pts 360000 is 4,000,000 us and is filed under 3,000,000.
  options.streamStartUs = 1000000;
  options.seiParser = &parser;
  RawPacketIntake intake(raw, options);
  const struct {
    int64_t pts;
    int64_t dts;
    uint8_t fill;
  } packets[] = {{AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1}, {AV_NOPTS_VALUE, 270000, 2}, {360000, 0, 3}};
  for (const auto& p : packets) {
    // A different fill for each packet keeps the duplicate check from dropping one of them.
    const SeiBytes bytes = seiUserData(4, p.fill);
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(bytes.size()));
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    intake.queue(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(pkt, 0, 0)), false);
  }
  EXPECT_EQ(raw.getDataBufferCount(), 3u);
  ASSERT_EQ(parser.size(), 2u);
  // Asked in rising order of time, because a lookup also removes entries that are too old for it.
  auto fromDts = parser.getSeiInfo(2000000);
  ASSERT_TRUE(fromDts);
  EXPECT_EQ(fromDts->timeUs, 2000000);
  // The fill byte tells which packet the entry came from.
  EXPECT_EQ(fromDts->data[0], 2);
  auto fromPts = parser.getSeiInfo(3000000);
  ASSERT_TRUE(fromPts);
  EXPECT_EQ(fromPts->timeUs, 3000000);
}

}  // namespace
}  // namespace velora
