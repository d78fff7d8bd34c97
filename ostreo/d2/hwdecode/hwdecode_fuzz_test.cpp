// Seeded mutation loops over the H.264 parameter-set and slice parsers (through
// the picture-order handler), the configuration-record readers and writers
// and the NAL framing conversions. They must refuse or survive every input;
// ASan and UBSan judge the reads.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/hwdecode/decoder_config_record.h"
#include "ostreo/d2/hwdecode/h264_parameter_sets.h"
#include "ostreo/d2/hwdecode/hwdecode_test_streams.h"
#include "ostreo/d2/hwdecode/picture_order_handler.h"
#include "tests/support/fuzz_input.h"

namespace d2::hwtest {
namespace {

// Builds small H.264 and HEVC units by hand, turns them into string seeds and lets ForEachInput
// call each test's lambda with one input at a time. Most results are ignored, because surviving
// the call is the test; the few expectations state what must hold once a parser or writer has
// accepted an input. The parser and framing tests start afresh for each input, while the
// picture-order test keeps one handler and codec context across many inputs, so that damaged
// packets also meet state left by earlier ones.
std::string fuzzBytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

const uint8_t* fuzzData(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The six-bit HEVC type sits above the lowest bit of the first byte, so type 33 gives 0x42; the
// 0x01 after it means layer 0 and the lowest temporal layer.
std::vector<uint8_t> hevcUnit(int type, const std::vector<uint8_t>& h264Style) {
    // Swap the one-byte header for the two-byte HEVC header.
    std::vector<uint8_t> unit{static_cast<uint8_t>(type << 1), 0x01};
    // An empty or header-only source gives just the two header bytes; without the check, begin() +
    // 1 would step past the end of an empty vector.
    if (h264Style.size() > 1) unit.insert(unit.end(), h264Style.begin() + 1, h264Style.end());
    return unit;
}

// Writes the fields in HEVC syntax order: ids, the profile and level block, then chroma format 1
// (4:2:0), 320x240, no cropping window and 8-bit depths. It stops after the depths. The header
// byte 0 given to unit() is a filler that hevcUnit replaces.
std::vector<uint8_t> hevcSps() {
    BitWriter w;
    w.bits(0, 4);
    w.bits(0, 3);
    w.bit(true);
    w.bits(0x01, 8);
    w.bits(0x60000000, 32);
    w.bits(0x900000000000, 48);
    w.bits(93, 8);
    w.ue(0);
    w.ue(1);
    w.ue(320);
    w.ue(240);
    w.bit(false);
    w.ue(0);
    w.ue(0);
    return hevcUnit(33, w.unit(0));
}

// Each SPS variant opens a different branch of the syntax: profile 100 adds the chroma and
// bit-depth fields, POC type 1 adds the offset cycle, and field coding adds a flag after the frame
// size.
std::vector<std::string> parameterSetSeeds() {
    std::vector<std::string> seeds;
    SpsSpec high;
    high.profile = 100;
    high.reorderFrames = 2;
    SpsSpec poc1;
    poc1.pocType = 1;
    SpsSpec interlaced;
    interlaced.frameMbsOnly = false;
    for (const SpsSpec& s : {SpsSpec{}, high, poc1, interlaced}) seeds.push_back(fuzzBytes(makeSps(s)));
    seeds.push_back(fuzzBytes(makePps(0, 0, true)));
    return seeds;
}

TEST(HwDecodeFuzzTest, ParameterSetParsers) {
    testsupport::fuzzinput::ForEachInput(parameterSetSeeds(), [](const std::string& in) {
        // The calls below skip the header byte, and in.size() - 1 would wrap to a huge length for
        // an empty input.
        if (in.empty()) return;
        const auto sps = parseH264Sps(fuzzData(in) + 1, in.size() - 1);
        if (sps) {
            // The id indexes the list of 32 sets, so a larger one must already fail the parse.
            EXPECT_LT(sps->spsId, H264ParameterSets::kMaxSps);
            EXPECT_GE(sps->width(), 0);
            EXPECT_GE(sps->height(), 0);
            EXPECT_LE(sps->numReorderFrames, 16);
        }
        parseH264Pps(fuzzData(in) + 1, in.size() - 1);
        H264ParameterSets sets;
        sets.parseSpsUnit(fuzzData(in), in.size());
        sets.parsePpsUnit(fuzzData(in), in.size());
        int lengthSize = 0;
        sets.parseRecord(fuzzData(in), in.size(), &lengthSize);
    });
}

TEST(HwDecodeFuzzTest, RecordReadersWritersAndFraming) {
    const auto sps = makeSps({});
    const auto pps = makePps();
    std::vector<uint8_t> record;
    // The pointer and the size come from two separate but equal temporaries; both live until
    // writeAvcC has returned.
    ASSERT_EQ(writeAvcC(annexB({sps, pps}).data(), annexB({sps, pps}).size(), record), 0);
    const auto hevcSets = annexB({hevcUnit(32, makePps()), hevcSps(), hevcUnit(34, makePps())});
    std::vector<uint8_t> hvcc;
    ASSERT_EQ(writeHvcC(hevcSets.data(), hevcSets.size(), hvcc), 0);
    const std::vector<std::string> seeds = {fuzzBytes(annexB({sps, pps})), fuzzBytes(record), fuzzBytes(hevcSets),
                                            fuzzBytes(hvcc), fuzzBytes(lengthPrefixed({sps, pps}))};
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
        const uint8_t* data = fuzzData(in);
        std::vector<uint8_t> out;
        // Only Annex B input is rewritten into a new record. Other accepted input may be passed
        // through as it came, so reading it back proves nothing.
        if (writeAvcC(data, in.size(), out) == 0 && startsWithStartCode(data, in.size())) {
            const auto read = readAvcC(out.data(), out.size());
            ASSERT_TRUE(read.has_value()) << "a written record reads back";
            EXPECT_FALSE(read->sps.empty());
        }
        writeHvcC(data, in.size(), out);
        readAvcC(data, in.size());
        const auto prefixed = annexBToLengthPrefixed(data, in.size());
        // The rewrite splits exactly into 4-byte-length units.
        size_t pos = 0;
        // Each pass moves at least four bytes, so the walk ends. A length running past the end
        // leaves pos above the size, and one to three stray bytes leave it below, so the equality
        // after the loop catches both.
        while (pos + 4 <= prefixed.size()) {
            const size_t n = (size_t{prefixed[pos]} << 24) | (size_t{prefixed[pos + 1]} << 16) |
                             (size_t{prefixed[pos + 2]} << 8) | prefixed[pos + 3];
            pos += 4 + n;
        }
        EXPECT_EQ(pos, prefixed.size());
        // Shorter length fields grow to four bytes and payloads stay whole, so the result can't be
        // smaller than the input.
        if (auto widened = widenNalLengths(data, in.size())) {
            EXPECT_GE(widened->size(), in.size());
        }
        PictureOrderHandler::IteratorContext it;
        PictureOrderHandler::iteratorInit(it, data, in.size(), 4);
        const uint8_t* payload = nullptr;
        size_t payloadSize = 0;
        // The guard ends the loop even if the iterator stops advancing on a damaged length.
        for (int guard = 0; guard < 10000 && PictureOrderHandler::iteratorNext(it, &payload, &payloadSize, false) != 0;
             ++guard) {
        }
    });
}

TEST(HwDecodeFuzzTest, PictureOrderHandlerOnMutatedPackets) {
    SpsSpec spec;
    spec.reorderFrames = 2;
    const auto sps = makeSps(spec);
    const auto pps = makePps();
    std::vector<uint8_t> record;
    const auto sets = annexB({sps, pps});
    ASSERT_EQ(writeAvcC(sets.data(), sets.size(), record), 0);
    std::vector<std::string> seeds = {
        fuzzBytes(lengthPrefixed({makeRecoverySei(2), sps, pps, makeSlice(true, 3, 2, 0, 0, spec)})),
        fuzzBytes(lengthPrefixed({makeSlice(false, 2, 0, 1, 8, spec)})),
        fuzzBytes(lengthPrefixed({makeSlice(false, 0, 1, 2, 4, spec)})),
        fuzzBytes(lengthPrefixed({makeSlice(false, 0, 1, 2, 2, spec)})),
    };
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ctx->has_b_frames = 1;
    auto handler = std::make_unique<H264PictureOrderHandler>();
    ASSERT_EQ(handler->init(ctx, record.data(), record.size()), 0);
    int packets = 0;
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        // A fresh handler now and then, so the state does not stay saturated.
        if (++packets % 200 == 0) {
            // has_b_frames is set again before init, so every handler starts from the same context
            // value.
            handler = std::make_unique<H264PictureOrderHandler>();
            ctx->has_b_frames = 1;
            handler->init(ctx, record.data(), record.size());
        }
        // The answer is ignored on purpose: after a refused packet, selectOutputFrame still runs
        // and has to cope with a picture that has no stored position.
        handler->addPicture(ctx, fuzzData(in), in.size(), packets, 40);
        int64_t pts = 0;
        int64_t duration = 0;
        int result = 0;
        PixelBuffer* given = PixelBuffer::create(16, 16, PixelFormat::kNV12);
        // The handler takes over the reference to given. What it returns may be an older picture,
        // and that reference is the test's to release.
        if (PixelBuffer* out = handler->selectOutputFrame(ctx, given, &pts, &duration, &result)) out->release();
        if (packets % 50 == 0) {
            while (PixelBuffer* out = handler->dequeueDelayedOutputFrame(&pts, &duration)) out->release();
        }
        EXPECT_LE(handler->delayedCount(), H264PictureOrderHandler::kPoolSize);
    });
    int64_t pts = 0;
    int64_t duration = 0;
    while (PixelBuffer* out = handler->dequeueLastOutputFrame(&pts, &duration)) out->release();
    EXPECT_EQ(handler->delayedCount(), 0);
    // The handler goes first, so it never outlives the context it was given.
    handler.reset();
    avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace d2::hwtest
