// NalHelper on hand-made H.264 and HEVC units: droppable and key answers,
// hvcC and packet parameter sets as Annex B, and walks that must stay inside
// the packet or record whatever the bytes say (seeded mutation loop).

#include "ostreo/r2/src/decoder/nal_helper.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

using NalBytes = std::vector<uint8_t>;

// A codec context with the given codec and extradata; freed by the holder.
struct NalContext {
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  NalContext(AVCodecID id, const NalBytes& extra) {
    ctx->codec_id = id;
    if (!extra.empty()) {
      // libavcodec wants extradata from its own allocator with zeroed padding behind it, and
      // avcodec_free_context frees it together with the context. The padding is not counted in
      // extradata_size. With empty extra the pointer stays null and the size 0.
      ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(ctx->extradata, extra.data(), extra.size());
      ctx->extradata_size = static_cast<int>(extra.size());
    }
  }
  ~NalContext() { avcodec_free_context(&ctx); }
};

// A packet holding exactly `bytes` (no padding read is allowed past them:
// ASan sees any over-read because the copy is exactly sized).
struct NalPacket {
  AVPacket* pkt = av_packet_alloc();
  NalBytes storage;
  NalPacket(const NalBytes& bytes, bool key) : storage(bytes) {
    // The packet only borrows storage: pkt->buf stays null, so the bytes must live as long as the
    // packet and av_packet_free does not release them.
    pkt->data = storage.empty() ? nullptr : storage.data();
    pkt->size = static_cast<int>(storage.size());
    pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
    pkt->pts = 1234;
  }
  ~NalPacket() {
    pkt->data = nullptr;
    av_packet_free(&pkt);
  }
};

// Joins units the way MP4 stores them, each behind its size as a big-endian number of lengthSize
// bytes. kBSlice becomes 00 00 00 02 01 A0; an empty unit becomes four zero bytes.
NalBytes nalUnits(std::initializer_list<NalBytes> units, int lengthSize = 4) {
  NalBytes out;
  for (const NalBytes& u : units) {
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// avcC with lengthSizeMinusOne 3 (byte 4 = 0xFF).
const NalBytes kAvcC = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00};
// hvcC header of 23 bytes with lengthSizeMinusOne 3 at byte 21, no arrays.
NalBytes nalHvcC() {
  NalBytes b(23, 0);
  b[0] = 1;
  b[21] = 0x03;
  return b;
}

// After the header byte, 0xA0 is 1 010 0000 in bits: the Exp-Golomb code 1 gives first_mb 0 and
// 010 gives slice_type 1, which is B.
const NalBytes kBSlice = {0x01, 0xA0};                       // nal_ref_idc 0, type 1, first_mb 0, slice_type 1
// 0x9A starts with 1 00110: first_mb 0, then slice_type 5, which is P.
const NalBytes kPSliceRef = {0x41, 0x9A, 0x24, 0x6C, 0x34};  // nal_ref_idc 2
const NalBytes kAud = {0x09, 0xF0};
const NalBytes kSei = {0x06, 0x05, 0x01, 0x00};

struct DroppableCase {
  const char* name;
  NalBytes packet;
  bool droppable;
};

// One unit that must be kept makes the whole packet undroppable: an AUD or an empty unit may stand
// beside a B slice, an SEI may not. A packet without a single unit is kept too.
TEST(NalHelperTest, H264DroppableTable) {
  const std::vector<DroppableCase> cases = {
      {"reference P slice", nalUnits({kPSliceRef}), false},
      {"non-reference B slice", nalUnits({kBSlice}), true},
      {"AUD then B slice", nalUnits({kAud, kBSlice}), true},
      {"SEI then B slice", nalUnits({kSei, kBSlice}), false},
      {"non-reference P slice", nalUnits({{0x01, 0x88}}), false},  // slice_type 0
      {"B slice type 6", nalUnits({{0x01, 0x9C}}), true},          // ue(0)=1, ue(6)=00111
      {"slice of one byte", nalUnits({{0x01}}), false},
      {"empty unit then B slice", nalUnits({{}, kBSlice}), true},
      {"only the length prefix", NalBytes{0, 0, 0, 0}, false},
  };
  // A fresh helper for each row, because a helper remembers what earlier packets told it and one
  // row could change the answer of the next.
  for (const auto& c : cases) {
    NalContext ctx(AV_CODEC_ID_H264, kAvcC);
    NalHelper helper(ctx.ctx);
    NalPacket p(c.packet, false);
    EXPECT_EQ(helper.checkPacketDroppable(p.pkt), c.droppable) << c.name;
  }
}

// Goes through all 64 values of the six-bit type field. Type 0, a trailing picture nothing refers
// to, may go while type 1, its reference twin, must stay; random access pictures 16 to 21,
// parameter sets 32 to 34 and SEI 39 and 40 stay as well.
TEST(NalHelperTest, HevcUnitTypes) {
  for (int type = 0; type < 64; ++type) {
    // The type sits above the lowest bit of the first header byte, so this one byte is enough for
    // the answer.
    const uint8_t h = static_cast<uint8_t>(type << 1);
    const bool want =
        (type <= 15 && (type % 2 == 0 || type >= 10)) || (type >= 22 && type <= 31) || type == 35 || type >= 41;
    EXPECT_EQ(NalHelper::isHevcUnitDroppable(&h, 1), want) << type;
  }
}

TEST(NalHelperTest, BrokenLengthsMakeEveryLaterPacketUndroppable) {
  NalContext ctx(AV_CODEC_ID_H264, kAvcC);
  NalHelper helper(ctx.ctx);
  NalBytes bad = nalUnits({kBSlice});
  // After the unit is walked one byte is left, too few for another four-byte length.
  bad.push_back(0x00);  // one byte too many
  NalPacket first(bad, false);
  EXPECT_FALSE(helper.checkPacketDroppable(first.pkt));
  // The same bytes are droppable for a new helper, so the false below comes from the state the
  // first packet left behind.
  NalPacket good(nalUnits({kBSlice}), false);
  EXPECT_FALSE(helper.checkPacketDroppable(good.pkt));
}

// A length that runs past the end of the packet is corrupt: the walk stops
// there instead of reading the bytes behind the packet.
TEST(NalHelperTest, LengthPastTheEndIsCorrupt) {
  // The length says 9, but only two bytes follow.
  NalBytes overlong = {0x00, 0x00, 0x00, 0x09, 0x01, 0xA0};
  EXPECT_FALSE(NalHelper::isValidNal(overlong.data(), overlong.size(), 4));
  {
    NalContext ctx(AV_CODEC_ID_H264, kAvcC);
    NalHelper helper(ctx.ctx);
    NalPacket good(nalUnits({kBSlice}), false);
    EXPECT_TRUE(helper.checkPacketDroppable(good.pkt));  // reads the length size
    // The first unit is sound and droppable on its own, so the walk has to go on to the second one
    // to find the bad length.
    NalBytes twoUnits = nalUnits({kBSlice});
    twoUnits.insert(twoUnits.end(), overlong.begin(), overlong.end());
    NalPacket p(twoUnits, false);
    EXPECT_FALSE(helper.checkPacketDroppable(p.pkt));
  }
  {
    NalContext ctx(AV_CODEC_ID_HEVC, nalHvcC());
    NalHelper helper(ctx.ctx);
    NalPacket p(nalUnits({{0x02, 0x01}}), true);
    EXPECT_FALSE(helper.checkKeyPacket(p.pkt));  // reads the length size once
    // Announces 64 bytes and holds four. The unit has type 1 like the packet before.
    NalBytes runaway = {0x00, 0x00, 0x00, 0x40, 0x02, 0x01, 0x00, 0x00};
    NalPacket r(runaway, true);
    EXPECT_FALSE(helper.checkKeyPacket(r.pkt));
  }
  // A VPS, type 0x40 >> 1 = 32, that claims 48 bytes and has three. Nothing of it may be copied,
  // so the result is 0.
  NalBytes psOverlong = {0x00, 0x00, 0x00, 0x30, 0x40, 0x01, 0x0C};
  NalPacket ps(psOverlong, true);
  uint8_t out[64];
  EXPECT_EQ(NalHelper::copyHevcParameterSets(ps.pkt, out, sizeof out), 0u);
}

// An Exp-Golomb number that runs off the end of a short unit is no B slice.
TEST(NalHelperTest, ExpGolombStopsAtTheUnitEnd) {
  // Sixteen zero bits follow the header and the 1 bit that ends the zero prefix never comes.
  const uint8_t zeros[] = {0x01, 0x00, 0x00};
  EXPECT_FALSE(NalHelper::isH264UnitDroppable(zeros, sizeof zeros));
  const uint8_t cut[] = {0x01, 0x80};  // first_mb 0, slice_type cut off
  EXPECT_FALSE(NalHelper::isH264UnitDroppable(cut, sizeof cut));
}

TEST(NalHelperTest, KeyPackets) {
  // The first byte shifted right by one gives the HEVC type: 32, 33 and 34 for the parameter sets,
  // 19 for the IDR picture, 1 for the trailing picture.
  const NalBytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1}, idr = {0x26, 0x01, 0xAF},
                 trail = {0x02, 0x01, 0xD0};
  {
    NalContext ctx(AV_CODEC_ID_HEVC, nalHvcC());
    NalHelper helper(ctx.ctx);
    // Parameter sets in front of the picture do not decide the answer; the walk passes over them
    // to the IDR unit.
    NalPacket p(nalUnits({vps, sps, pps, idr}), true);
    EXPECT_TRUE(helper.checkKeyPacket(p.pkt));
    // The same bytes without the key flag: the units can refute the flag but not replace it.
    NalPacket notKey(nalUnits({vps, sps, pps, idr}), false);
    EXPECT_FALSE(helper.checkKeyPacket(notKey.pkt));
    turbo::testkit::LogCapture log;
    NalPacket trailing(nalUnits({trail}), true);
    EXPECT_FALSE(helper.checkKeyPacket(trailing.pkt));
    EXPECT_EQ(log.count("invalid nal type for key packet: 1"), 1u);
  }
  {
    // Extradata that opens with a start code, where an hvcC record has its version byte 1, marks
    // the stream as Annex B.
    NalContext ctx(AV_CODEC_ID_HEVC, NalBytes{0x00, 0x00, 0x00, 0x01, 0x40});
    NalHelper helper(ctx.ctx);
    NalPacket trailing(nalUnits({trail}), true);
    EXPECT_TRUE(helper.checkKeyPacket(trailing.pkt));  // Annex B: not checked
  }
  {
    NalContext ctx(AV_CODEC_ID_H264, kAvcC);
    NalHelper helper(ctx.ctx);
    // In H.264 the type is the low five bits: 0x65 is type 5, an IDR slice, and 0x41 below is type
    // 1.
    NalPacket idrPacket(nalUnits({kAud, {0x65, 0x88, 0x84}}), true);
    EXPECT_TRUE(helper.checkKeyPacket(idrPacket.pkt));
    NalPacket nonIdr(nalUnits({kAud, kPSliceRef}), true);
    EXPECT_FALSE(helper.checkKeyPacket(nonIdr.pkt));
    // A length with no unit behind it offers no type to contradict the flag, so the packet still
    // passes as key.
    NalPacket tiny(NalBytes{0, 0, 0, 1}, true);
    EXPECT_TRUE(helper.checkKeyPacket(tiny.pkt));
  }
}

// Builds an hvcC record with three arrays of one unit each. Every array costs five bytes before
// its unit: the type, a two-byte unit count and a two-byte size. Sizes 24, 40 and 7 make 23 + 15 +
// 71 = 109 bytes.
NalBytes nalHvcCWithSets(size_t vps, size_t sps, size_t pps) {
  NalBytes b = nalHvcC();
  b[22] = 3;
  const std::pair<uint8_t, size_t> sets[] = {{32, vps}, {33, sps}, {34, pps}};
  for (auto [type, size] : sets) {
    b.push_back(type);
    b.push_back(0);
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(size >> 8));
    b.push_back(static_cast<uint8_t>(size));
    // The first byte is a real header for the type; the filler 0x11 can't be mistaken for a start
    // code.
    for (size_t i = 0; i < size; ++i) b.push_back(i == 0 ? static_cast<uint8_t>(type << 1) : 0x11);
  }
  return b;
}

TEST(NalHelperTest, HvcCToAnnexB) {
  const NalBytes record = nalHvcCWithSets(24, 40, 7);
  uint8_t out[128];
  size_t outSize = 0;
  size_t lengthSize = 0;
  uint8_t* sets[3] = {};
  size_t sizes[3] = {};
  ASSERT_EQ(NalHelper::parseHevcParameterSets(record.data(), record.size(), out, sizeof out, &outSize, &lengthSize,
                                              sets, sizes, 3),
            0);
  // Each unit gets a four-byte start code: 24 + 40 + 7 + 3 * 4 = 83.
  EXPECT_EQ(outSize, 83u);
  EXPECT_EQ(lengthSize, 4u);
  // The pointers lead to the units behind their start codes: 4, then 4 + 24 + 4 = 32, then 32 + 40
  // + 4 = 76.
  EXPECT_EQ(sets[0] - out, 4);
  EXPECT_EQ(sets[1] - out, 32);
  EXPECT_EQ(sets[2] - out, 76);
  EXPECT_EQ(sizes[0], 24u);
  EXPECT_EQ(sizes[1], 40u);
  EXPECT_EQ(sizes[2], 7u);
  const uint8_t start[4] = {0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(out, start, 4), 0);
  EXPECT_EQ(std::memcmp(out + 28, start, 4), 0);
  EXPECT_EQ(out[4], 32 << 1);

  turbo::testkit::LogCapture log;
  // 82 is one byte less than the 83 needed. The null arguments show that the length size and the
  // set pointers are optional.
  EXPECT_EQ(
      NalHelper::parseHevcParameterSets(record.data(), record.size(), out, 82, &outSize, nullptr, nullptr, nullptr, 0),
      -1);
  EXPECT_EQ(log.count("Output buffer too small"), 1u);
  // The last array still declares 7 bytes but only 4 are left.
  NalBytes cut(record.begin(), record.end() - 3);
  EXPECT_EQ(NalHelper::parseHevcParameterSets(cut.data(), cut.size(), out, sizeof out, &outSize, nullptr, nullptr,
                                              nullptr, 0),
            -1);
  EXPECT_EQ(log.count("NAL unit size does not match Input Metadata size"), 1u);
}

TEST(NalHelperTest, ParameterSetsFromAPacket) {
  const NalBytes vps = {0x40, 0x01, 0x0C, 0x01}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01},
                 idr = {0x26, 0x01, 0xAF, 0x00, 0x11};
  NalPacket p(nalUnits({vps, sps, pps, idr}), true);
  uint8_t out[64];
  const size_t n = NalHelper::copyHevcParameterSets(p.pkt, out, sizeof out);
  // The three sets, 4 + 3 + 2 bytes, with a start code each make 21; the IDR unit is left out.
  EXPECT_EQ(n, vps.size() + sps.size() + pps.size() + 12);
  EXPECT_EQ(out[4], 0x40);
  // Ten bytes would hold the VPS with its start code, 8 bytes, but not the SPS as well. The answer
  // is 0, not a partial copy.
  EXPECT_EQ(NalHelper::copyHevcParameterSets(p.pkt, out, 10), 0u);
}

// Whatever the packet and extradata hold, no walk reads outside them (ASan
// checks the exactly sized copies) and every answer is one of the allowed.
TEST(NalHelperFuzzTest, PacketsAndRecords) {
  const NalBytes hevcRecord = nalHvcCWithSets(24, 40, 7);
  // One seed for each form the walks know: an hvcC record, H.264 units, HEVC units and a bare
  // start code. The last one is built with an explicit length because it begins with zero bytes.
  const std::vector<std::string> seeds = {
      std::string(reinterpret_cast<const char*>(hevcRecord.data()), hevcRecord.size()),
      [] {
        NalBytes b = nalUnits({kAud, kSei, kBSlice, kPSliceRef});
        return std::string(b.begin(), b.end());
      }(),
      [] {
        NalBytes b = nalUnits({{0x40, 0x01, 0x0C}, {0x42, 0x01}, {0x44, 0x01}, {0x26, 0x01, 0xAF}});
        return std::string(b.begin(), b.end());
      }(),
      std::string("\x00\x00\x00\x01\x67", 5),
  };
  size_t checked = 0;
  turbo::testkit::LogCapture quiet;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& input) {
    const NalBytes bytes(input.begin(), input.end());
    for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
      // The same bytes as packet and as extradata.
      NalContext ctx(id, bytes);
      NalHelper helper(ctx.ctx);
      NalPacket p(bytes, true);
      (void)helper.checkPacketDroppable(p.pkt);
      (void)helper.checkKeyPacket(p.pkt);
      // A second helper is asked in the opposite order, since the first question may set state
      // that the second one then uses.
      NalHelper fresh(ctx.ctx);
      (void)fresh.checkKeyPacket(p.pkt);
      (void)fresh.checkPacketDroppable(p.pkt);
    }
    uint8_t out[256];
    size_t outSize = 0;
    // Room for two sets only, while the seed record has three, so the limit on the number of sets
    // is exercised too.
    uint8_t* sets[2] = {};
    size_t sizes[2] = {};
    const int r = NalHelper::parseHevcParameterSets(bytes.empty() ? nullptr : bytes.data(), bytes.size(), out,
                                                    sizeof out, &outSize, nullptr, sets, sizes, 2);
    if (r == 0) {
      EXPECT_LE(outSize, sizeof out);
      for (size_t i = 0; i < 2; ++i) {
        // A slot stays null when the record had no set for it; a filled one must end within the
        // bytes written.
        if (sets[i] != nullptr) {
          EXPECT_LE(static_cast<size_t>(sets[i] - out) + sizes[i], outSize);
        }
      }
    }
    NalPacket p(bytes, true);
    EXPECT_LE(NalHelper::copyHevcParameterSets(p.pkt, out, sizeof out), sizeof out);
    ++checked;
  });
  // More inputs than seeds proves that mutated ones were run as well.
  EXPECT_GT(checked, seeds.size());
}

}  // namespace
}  // namespace velora
