/*
 * Builds movie fragments byte by byte and checks where the parser says the first key frame ends.
 * The tfhd and trun helpers make box bodies, moofFragment nests them in a whole moof, and
 * moofParseAt runs the parser on the bytes at a chosen file position. An expected end is the base
 * plus the data offset plus the sizes of the samples that count, and -1 stands for no answer.
 * After the table of well-formed runs come cut, overflowing, oversized and damaged ones.
 */
#include "ostreo/r2/src/download/manager/fmp4_moof_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fuzz_input.h"

namespace dl {
namespace {

using MoofBytes = std::vector<uint8_t>;

// Writes the highest byte first, the order in which the parser reads: 0x01020304 becomes 01 02 03
// 04.
void moofPut32(MoofBytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void moofPut64(MoofBytes& out, uint64_t v) {
    moofPut32(out, static_cast<uint32_t>(v >> 32));
    moofPut32(out, static_cast<uint32_t>(v));
}

// The size field counts its own 8-byte header, so a body of 4 bytes gives 12. The type must have
// exactly four characters for the header to keep that length.
MoofBytes moofBox(const std::string& type, const MoofBytes& body) {
    MoofBytes out;
    moofPut32(out, static_cast<uint32_t>(8 + body.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

MoofBytes moofJoin(std::initializer_list<MoofBytes> parts) {
    MoofBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns the body without a box header, so it starts at the version byte, where parseTfhdBox
// expects its position. It is 16 bytes long with a base and 8 without.
MoofBytes moofTfhd(bool withBase, uint64_t base = 0) {
    MoofBytes body;
    moofPut32(body, withBase ? 0x000001 : 0x020000);  // version 0, flags
    moofPut32(body, 1);                               // track_ID
    if (withBase) moofPut64(body, base);
    return body;
}

struct MoofSample {
    uint32_t size;
    uint32_t flags;
};

// The parser calls a sample sync when bits 0x01000000 and 0x00010000 are both clear. This value
// has neither; the next one has both, though one would be enough.
constexpr uint32_t kMoofSync = 0x02000000;     // depends on no other sample
constexpr uint32_t kMoofNonSync = 0x01010000;  // depends on others, non-sync

// The flags decide which fields are written, so a sample's size or flags reach the bytes only when
// their bit is set. The order of the writes is the order in which the parser steps over the fields
// and must stay the same.
MoofBytes moofTrun(uint32_t flags, const std::vector<MoofSample>& samples, int32_t dataOffset = 120,
                   uint32_t firstSampleFlags = 0) {
    MoofBytes body;
    moofPut32(body, flags);
    moofPut32(body, static_cast<uint32_t>(samples.size()));
    if (flags & 0x000001) moofPut32(body, static_cast<uint32_t>(dataOffset));
    if (flags & 0x000004) moofPut32(body, firstSampleFlags);
    for (const auto& s : samples) {
        // A filler that the parser must skip; taking it for the size would add 512 to the sum for
        // each sample read.
        if (flags & 0x000100) moofPut32(body, 512);
        if (flags & 0x000200) moofPut32(body, s.size);
        if (flags & 0x000400) moofPut32(body, s.flags);
        if (flags & 0x000800) moofPut32(body, 0);
    }
    return body;
}

// The mfhd and tfdt values do not affect the result. These boxes are here so that the parser has
// to search past them for the types it needs.
MoofBytes moofFragment(const MoofBytes& tfhdBody, const MoofBytes& trunBody) {
    MoofBytes mfhd;
    moofPut32(mfhd, 0);
    moofPut32(mfhd, 7);
    MoofBytes tfdt;
    moofPut32(tfdt, 0);
    moofPut32(tfdt, 9000);
    // tfdt sits between tfhd and trun, as muxers write it.
    return moofBox("moof", moofJoin({moofBox("mfhd", mfhd),
                                     moofBox("traf", moofJoin({moofBox("tfhd", tfhdBody), moofBox("tfdt", tfdt),
                                                               moofBox("trun", trunBody)}))}));
}

// Each call goes through a fresh parser, so no base or end carries over from one input to the
// next.
int64_t moofParseAt(const MoofBytes& bytes, int64_t position) {
    return DLMoofParser::firstKeyFrameEndOf(bytes, position);
}

constexpr int64_t kMoofAt = 1000000;

struct MoofCase {
    const char* name;
    MoofBytes bytes;
    int64_t expected;
};

TEST(DLMoofParserTest, FirstKeyFrameEndTable) {
    // The run ends at the third sample: 100 + 200 + 300 = 600, giving 1000000 + 120 + 600 =
    // 1000720 for a data offset of 120. Reading on past it would add the 400 as well.
    const std::vector<MoofSample> thirdIsSync = {
        {100, kMoofNonSync}, {200, kMoofNonSync}, {300, kMoofSync}, {400, kMoofNonSync}};
    // Flags of 0 would count as sync, but the runs made from these samples leave out the
    // per-sample flags field, so the parser never sees them.
    const std::vector<MoofSample> plain = {{100, 0}, {200, 0}, {300, 0}};
    const MoofCase cases[] = {
        {"per-sample flags: up to the third, first sync sample",
         moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000200 | 0x000400, thirdIsSync)),
         kMoofAt + 120 + 100 + 200 + 300},
        {"duration and composition fields are skipped over",
         moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800, thirdIsSync)),
         kMoofAt + 120 + 600},
        {"no sync sample at all: every size counts",
         moofFragment(moofTfhd(false),
                      moofTrun(0x000001 | 0x000200 | 0x000400, {{100, kMoofNonSync}, {200, kMoofNonSync}})),
         kMoofAt + 120 + 300},
        {"first-sample flags say sync, no per-sample flags: the first size only",
         moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000004 | 0x000200, plain, 120, kMoofSync)),
         kMoofAt + 120 + 100},
        {"first-sample flags say non-sync: the whole run",
         moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000004 | 0x000200, plain, 120, kMoofNonSync)),
         kMoofAt + 120 + 600},
        {"no first-sample flags and no per-sample flags: the whole run",
         moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000200, plain)), kMoofAt + 120 + 600},
        {"no sizes: the data start", moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000100, plain)),
         kMoofAt + 120},
        {"sample count 0: base plus data offset", moofFragment(moofTfhd(false), moofTrun(0x000001 | 0x000200, {})),
         kMoofAt + 120},
        {"no data offset: counts from the base", moofFragment(moofTfhd(false), moofTrun(0x000200, plain)),
         kMoofAt + 600},
        {"explicit 64-bit base data offset",
         moofFragment(moofTfhd(true, 0x100000000ULL), moofTrun(0x000001 | 0x000200 | 0x000400, thirdIsSync)),
         0x100000000LL + 120 + 600},
        {"negative data offset (signed in the format)",
         moofFragment(moofTfhd(true, 5000), moofTrun(0x000001 | 0x000200, {{10, 0}}, -1000)), 5000 - 1000 + 10},
        {"no trun box: stays unknown", moofBox("moof", moofBox("traf", moofBox("tfhd", moofTfhd(false)))), -1},
        {"no traf box", moofBox("moof", moofBox("mfhd", MoofBytes(8, 0))), -1},
        {"not a moof box", moofBox("mdat", moofBox("traf", moofBox("tfhd", moofTfhd(false)))), -1},
        {"shorter than a box header", MoofBytes{0, 0, 0, 8, 'm', 'o', 'o', 'f'}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moofParseAt(c.bytes, kMoofAt), c.expected) << c.name;
    }
}

TEST(DLMoofParserTest, RunCutShortLeavesTheResultUnset) {
    const MoofBytes whole = moofFragment(
        moofTfhd(false), moofTrun(0x000001 | 0x000200 | 0x000400, {{100, kMoofNonSync}, {200, kMoofSync}}));
    // The uncut bytes must give an answer first, or the -1 results below would prove nothing about
    // the cuts.
    ASSERT_EQ(moofParseAt(whole, kMoofAt), kMoofAt + 120 + 300);
    // Every cut inside the trun box (its header, fields or records) gives no
    // answer; cuts are taken from the end so the earlier boxes stay whole.
    const std::size_t trunBody = 8 + 4 + 2 * 8;
    // The first record is non-sync, so the parser needs the second, and a cut of one byte already
    // takes the answer away. The longest cut, 28 bytes, removes the whole body and leaves the trun
    // type bytes at the very end, where the search does not look.
    for (std::size_t cut = 1; cut <= trunBody; ++cut) {
        MoofBytes shortened(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(moofParseAt(shortened, kMoofAt), -1) << "cut " << cut;
    }
}

TEST(DLMoofParserTest, TfhdStepReadsTheBaseAndMovesPastIt) {
    const MoofBytes withBase = moofTfhd(true, 123456789012LL);
    DLMoofParser parser;
    // With an explicit base in the box, this position must not show up in the result.
    parser.setMoofPosition(77);
    int pos = 0;
    parser.parseTfhdBox(withBase.data(), pos, static_cast<int>(withBase.size()));
    EXPECT_EQ(parser.getBaseDataOffset(), 123456789012LL);
    // Eight bytes of version, flags and track ID, then eight of base.
    EXPECT_EQ(pos, 16);

    const MoofBytes withoutBase = moofTfhd(false);
    DLMoofParser other;
    other.setMoofPosition(77);
    pos = 0;
    other.parseTfhdBox(withoutBase.data(), pos, static_cast<int>(withoutBase.size()));
    // Without a base in the box, the moof position takes its place.
    EXPECT_EQ(other.getBaseDataOffset(), 77);
    EXPECT_EQ(pos, 8);

    // The flag promises a base that is not there.
    DLMoofParser cut;
    cut.setMoofPosition(77);
    pos = 0;
    // Twelve bytes cover the fixed 8 and only half of the base, so the second length check is the
    // one that stops the step.
    cut.parseTfhdBox(withBase.data(), pos, 12);
    // The base keeps its initial -1 and does not fall back to the moof position, 77.
    EXPECT_EQ(cut.getBaseDataOffset(), -1);
}

// Adding the data offset 0x7f to the base still fits; adding the sample size 0xffffffff then
// passes the int64 limit, so this reaches the second of the parser's two overflow checks.
TEST(DLMoofParserTest, OffsetsBeyondInt64GiveNoAnswer) {
    const MoofBytes bytes =
        moofFragment(moofTfhd(true, 0x7fffffffffffff00ULL), moofTrun(0x000001 | 0x000200, {{0xffffffffu, 0}}, 0x7f));
    EXPECT_EQ(moofParseAt(bytes, 0), -1);
}

TEST(DLMoofParserTest, HugeSampleCountEndsWithTheBytes) {
    MoofBytes trun;
    // Written by hand because moofTrun takes the count from its samples, and here the count must
    // not match the bytes.
    moofPut32(trun, 0x000200 | 0x000400);
    moofPut32(trun, 0xffffffffu);  // far more samples than bytes
    // The only record present. It is non-sync, so the parser goes on to a second one, finds too
    // few bytes and gives up, long before the stated count.
    moofPut32(trun, 10);
    moofPut32(trun, kMoofNonSync);
    const MoofBytes bytes = moofFragment(moofTfhd(false), trun);
    EXPECT_EQ(moofParseAt(bytes, kMoofAt), -1);
}

// Damaged fragments: no read past the bytes (run under the sanitizers), and
// as boxes are found by their type bytes in order, a cut never changes an
// answer, it only takes it away.
TEST(DLMoofParserTest, DamagedFragmentsGiveTheWholeAnswerOrNone) {
    const std::vector<MoofSample> samples = {{100, kMoofNonSync}, {200, kMoofSync}, {300, 0}};
    std::vector<std::string> seeds;
    // The flag sets range from a run without sizes, 0x000100, to 0x000f05, which has every
    // optional field the parser knows.
    for (const uint32_t flags : {0x000001u | 0x000200u | 0x000400u, 0x000001u | 0x000004u | 0x000200u, 0x000f05u,
                                 0x000100u, 0x000001u | 0x000200u | 0x000800u}) {
        for (const bool withBase : {false, true}) {
            // This base lies 65535 below the int64 limit, so the undamaged seeds, which add at
            // most 120 + 600, still have an answer, while a larger offset or size can overflow.
            const MoofBytes bytes = moofFragment(moofTfhd(withBase, 0x7fffffffffff0000ULL), moofTrun(flags, samples));
            seeds.emplace_back(bytes.begin(), bytes.end());
        }
    }
    // The position matters only when tfhd names no base. The two near the limit make the sum
    // overflow, for example when 120 is added to the maximum less 64.
    const int64_t positions[] = {kMoofAt, -1, 0, std::numeric_limits<int64_t>::max() - 64,
                                 std::numeric_limits<int64_t>::max()};
    std::mt19937_64 cuts(testsupport::fuzzinput::RandomSeed());
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& text) {
        const MoofBytes bytes(text.begin(), text.end());
        const int64_t position = positions[cuts() % std::size(positions)];
        const int64_t whole = moofParseAt(bytes, position);
        // An empty input is left out because the remainder by a size of zero is undefined. Each
        // part is shorter than the whole and may itself be empty.
        for (int i = 0; i < 4 && !bytes.empty(); ++i) {
            const MoofBytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cuts() % bytes.size()));
            const int64_t answer = moofParseAt(part, position);
            // When the whole gives -1, each part must too. A failure returns from the lambda only,
            // so it ends the checks of this input and not the test function.
            ASSERT_TRUE(answer == -1 || answer == whole)
                << answer << " from " << part.size() << " of " << bytes.size() << " bytes, whole " << whole;
        }
    });
}

}  // namespace
}  // namespace dl
