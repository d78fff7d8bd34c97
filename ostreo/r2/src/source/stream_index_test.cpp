// The sample-index searches on hand-built indexes: bisection ties, the bit
// rate estimate past the index, the three position kinds over two streams,
// movie-fragment tables and playable ranges.

#include "ostreo/r2/src/source/stream_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

// Entries at 1 ms time base; pos, timestamp (ms), key.
StreamIndexTrack trackOf(int32_t codecType, const std::vector<std::tuple<int64_t, int64_t, bool>>& rows) {
    // With a base of 1/1000, toMs() returns the time stamp unchanged, so expected times can be
    // read straight from the rows. The size is a filler of 10, and rows must be given in ascending
    // order for the bisections.
    StreamIndexTrack track;
    track.codecType = codecType;
    track.timeBaseNum = 1;
    track.timeBaseDen = 1000;
    for (const auto& [pos, ts, key] : rows) track.entries.push_back({pos, ts, 10, key});
    return track;
}

TEST(StreamIndexTest, ByteOffsetToTimeTies) {
    StreamIndexSnapshot snapshot;
    snapshot.durationMs = 10000;
    // Two entries share position 200.
    snapshot.tracks.push_back(trackOf(0, {{0, 0, true},
                                          {100, 1000, false},
                                          {200, 2000, false},
                                          {200, 3000, false},
                                          {300, 4000, true},
                                          {400, 5000, false}}));
    // An empty function counts as "never interrupted", because the searches test it before calling
    // it.
    const IndexSearchInterrupted never;
    // The ms search ends between indexes 3 and 4 for offset 200: at-or-after gives 4000 and floor
    // gives 3000, the later of the twins. The us search below ends between 1 and 2 and gives the
    // first twin, 2000 ms.
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 200, false, -1, false, never), 4000);
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 200, true, -1, false, never), 3000);
    EXPECT_EQ(indexFindMatchPositionUs(snapshot.tracks[0], 200, false, never), 2000000);
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 150, true, -1, false, never), 1000);
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 0, true, -1, false, never), 0);
    // The exact last position must answer the last entry, and it is not past the index, so no
    // estimate is tried.
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 400, false, -1, false, never), 5000);
    // Offsets at or past the total size answer the duration.
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 900, false, 900, false, never), 10000);
    // No duration: only a single-stream live source answers.
    snapshot.durationMs = 0;
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 150, true, -1, false, never), -1);
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 150, true, -1, true, never), 1000);
    // Interrupted mid-search.
    snapshot.durationMs = 10000;
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 150, true, -1, false, [] { return true; }), -1);
}

TEST(StreamIndexTest, BitRateEstimatePastTheIndex) {
    struct Case {
        int64_t lastTimeMs;
        int64_t durationMs;
        int64_t expected;
    };
    // The estimate is 2,000,000 * 8000 / 1,000,000 = 16,000 ms. The first case returns it, the
    // second is raised to the last indexed time of 20,000, and the third is cut to the duration of
    // 12,000.
    for (const auto& c : {Case{1000, 60000, 16000}, Case{20000, 60000, 20000}, Case{1000, 12000, 12000}}) {
        StreamIndexSnapshot snapshot;
        snapshot.durationMs = c.durationMs;
        snapshot.bitRate = 1000000;
        snapshot.tracks.push_back(trackOf(1, {{0, 0, true}, {1000, c.lastTimeMs, true}}));
        EXPECT_EQ(indexFindMatchPositionMs(snapshot, 2000000, false, -1, false, {}), c.expected) << c.lastTimeMs;
    }
}

TEST(StreamIndexTest, TimeToByteOffsetKinds) {
    StreamIndexSnapshot snapshot;
    snapshot.durationMs = 100000;
    // 8000 bit/s is one byte per ms, so an estimated position equals the time asked for.
    snapshot.bitRate = 8000;
    snapshot.tracks.push_back(
        trackOf(0, {{1000, 0, true}, {2000, 1000, false}, {3000, 2000, true}, {4000, 3000, false}}));
    // Audio lies 500 bytes behind video at each time. The expected value therefore shows which
    // stream won: round thousands for video, a 500 ending for audio.
    snapshot.tracks.push_back(
        trackOf(1, {{1500, 0, true}, {2500, 1000, true}, {3500, 2000, true}, {4500, 3000, true}}));
    struct Case {
        int64_t timeMs;
        IndexPositionType type;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {0, IndexPositionType::kNearest, 0},
        // Halfway: the later entry, and the larger of the two streams.
        {1500, IndexPositionType::kNearest, 3500},
        {1400, IndexPositionType::kNearest, 2500},
        {1200, IndexPositionType::kAtOrAfter, 3500},
        {1000, IndexPositionType::kAtOrAfter, 2500},
        // Key frame at or before: video 1000 (key at 0), audio 2500; the smaller.
        {1500, IndexPositionType::kKeyFrameAtOrBefore, 1000},
        {2500, IndexPositionType::kKeyFrameAtOrBefore, 3000},
        // Past the last entry: the bit rate estimate, at least the last position.
        {5000, IndexPositionType::kNearest, 5000},
        {100000, IndexPositionType::kNearest, 9999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indexFindMatchBytePosition(snapshot, c.timeMs, 10000, c.type, {}), c.expected)
            << c.timeMs << " kind " << static_cast<int>(c.type);
    }
    // Without a file size there is no answer for a time other than 0.
    EXPECT_EQ(indexFindMatchBytePosition(snapshot, 1000, 0, IndexPositionType::kNearest, {}), -1);
}

TEST(StreamIndexTest, KeyFrameBeforeTheFirstKeyFallsBack) {
    StreamIndexSnapshot snapshot;
    snapshot.durationMs = 100000;
    // Audio comes first so that its index is available when the video track finds no key frame. In
    // the reverse order video would have nothing to borrow.
    snapshot.tracks.push_back(trackOf(1, {{100, 0, true}, {200, 1000, true}, {300, 2000, true}}));
    snapshot.tracks.push_back(trackOf(0, {{150, 0, false}, {250, 1000, false}, {350, 2000, true}}));
    // Video has no key at or before 1000 ms: it takes the audio's index (1).
    EXPECT_EQ(indexFindMatchBytePosition(snapshot, 1000, 10000, IndexPositionType::kKeyFrameAtOrBefore, {}), 200);
    snapshot.tracks.erase(snapshot.tracks.begin());
    // With video alone there is no earlier index, so the first entry at 150 is used although it is
    // not a key frame.
    EXPECT_EQ(indexFindMatchBytePosition(snapshot, 1000, 10000, IndexPositionType::kKeyFrameAtOrBefore, {}), 150);
}

TEST(StreamIndexTest, SubtitleStreamsAreSkippedByTimeToByteButAnswerByteToTime) {
    StreamIndexSnapshot snapshot;
    snapshot.durationMs = 100000;
    snapshot.tracks.push_back(trackOf(3, {{10, 0, true}, {20, 5000, true}}));
    EXPECT_EQ(indexFindMatchBytePosition(snapshot, 1000, 10000, IndexPositionType::kNearest, {}), -1);
    // The byte-to-time search takes the first track with entries whatever its type. Offset 20 is
    // exactly the last position, so the floor answer is the last entry, 5000 ms.
    EXPECT_EQ(indexFindMatchPositionMs(snapshot, 20, true, -1, false, {}), 5000);
    EXPECT_EQ(indexPlayableRange(snapshot, {{0, 20}}, {}), nullptr);
}

TEST(StreamIndexTest, MoofTable) {
    EXPECT_EQ(parseMoofInfo("0:1024,2000:530122"),
              (std::vector<std::pair<int64_t, int64_t>>{{0, 1024}, {2000000, 530122}}));
    // "x" is no number and reads as time 0; "7" has no colon, so it is a time of 7 ms with offset
    // 0.
    EXPECT_EQ(parseMoofInfo("x:5,7"), (std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {7000, 0}}));
    EXPECT_TRUE(parseMoofInfo("").empty());
    const auto table = parseMoofInfo("0:100,2000:200,4000:300");
    EXPECT_EQ(indexFindMoofPosition(table, 2500000, 999, IndexPositionType::kKeyFrameAtOrBefore), 200);
    // Inside the last fragment: that fragment's offset.
    EXPECT_EQ(indexFindMoofPosition(table, 4500000, 999, IndexPositionType::kKeyFrameAtOrBefore), 300);
    EXPECT_EQ(indexFindMoofPosition(table, 0, 999, IndexPositionType::kKeyFrameAtOrBefore), 100);
    // The time lies after the second fragment's start, so the third and last one is chosen, which
    // answers 999 - 1.
    EXPECT_EQ(indexFindMoofPosition(table, 2500000, 999, IndexPositionType::kNearest), 998);
    EXPECT_EQ(indexFindMoofPosition(table, 1000000, 999, IndexPositionType::kAtOrAfter), 200);
    // A time exactly on a fragment start stays with that fragment, while 1,000,000 above moves up
    // to it.
    EXPECT_EQ(indexFindMoofPosition(table, 2000000, 999, IndexPositionType::kAtOrAfter), 200);
    // The only fragment is also the last one, so even time 0 answers the end of the file.
    EXPECT_EQ(indexFindMoofPosition(parseMoofInfo("0:100"), 0, 999, IndexPositionType::kNearest), 998);
    EXPECT_EQ(indexFindMoofPosition({}, 0, 999, IndexPositionType::kNearest), -1);
}

TEST(StreamIndexTest, PlayableRangesMergeAndIntersect) {
    StreamIndexSnapshot snapshot;
    snapshot.durationMs = 20000;
    std::vector<std::tuple<int64_t, int64_t, bool>> audio;
    std::vector<std::tuple<int64_t, int64_t, bool>> video;
    for (int i = 0; i <= 20; ++i) {
        audio.emplace_back(i * 1000, i * 1000, true);
        // Video sits 500 bytes after audio, so a range ending at 4000 has to round up to video's
        // 4500 entry to give 4000 ms in both. Only every second video entry is a key frame, which
        // must not affect the ranges.
        video.emplace_back(i * 1000 + 500, i * 1000, i % 2 == 0);
    }
    snapshot.tracks.push_back(trackOf(1, audio));
    snapshot.tracks.push_back(trackOf(0, video));
    // Touching byte ranges merge into one time range.
    auto merged = indexPlayableRange(snapshot, {{0, 4000}, {4000, 8000}}, {});
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(*merged, (std::map<int32_t, int32_t>{{0, 8000}}));
    auto apart = indexPlayableRange(snapshot, {{0, 3000}, {9000, 12000}}, {});
    ASSERT_NE(apart, nullptr);
    EXPECT_EQ(*apart, (std::map<int32_t, int32_t>{{0, 3000}, {9000, 12000}}));
    // Audio alone up to 10 s against video up to 8 s: the shorter wins.
    StreamIndexSnapshot two;
    // Byte 100 is 10,000 ms in this track and 8,000 ms in the next. No duration is set, as the
    // range search does not use one.
    two.tracks.push_back(trackOf(1, {{0, 0, true}, {100, 10000, true}, {200, 12000, true}}));
    two.tracks.push_back(trackOf(0, {{0, 0, true}, {100, 8000, true}, {200, 12000, true}}));
    auto both = indexPlayableRange(two, {{0, 100}}, {});
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(*both, (std::map<int32_t, int32_t>{{0, 8000}}));
    // An interruption gives null rather than the part already computed.
    EXPECT_EQ(indexPlayableRange(two, {{0, 100}}, [] { return true; }), nullptr);
}

TEST(StreamIndexTest, MaxPositionDelta) {
    StreamIndexSnapshot snapshot;
    // Audio is stored far behind video, so only the audio-to-video order yields positive
    // distances: 5000 - 200 = 4800, then 6000 - 300 = 5700. Audio at 2 s has no video sample a
    // second later and is not counted.
    snapshot.tracks.push_back(trackOf(1, {{5000, 0, true}, {6000, 1000, true}, {7000, 2000, true}}));
    snapshot.tracks.push_back(trackOf(0, {{100, 0, true}, {200, 1000, true}, {300, 2000, true}}));
    // Audio at 1 s sits at 6000; video one second later at 300.
    EXPECT_EQ(indexMaxPositionDelta(snapshot), 5700);
    EXPECT_EQ(indexMaxPositionDelta(StreamIndexSnapshot{}), 0);
}

}  // namespace
}  // namespace velora
