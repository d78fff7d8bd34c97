// The MP4 read order followed from outside the demuxer: the order it picks
// against ffprobe's packet order over a file and over a pipe, which sample of
// every stream follows a given one, the bounds of that search, and where a
// seek leaves each stream.

#include "ostreo/r2/src/source/mov_sample_cursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/source/testing/mov_sample_test_fixtures.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using movtest::ProbedPacket;

StreamIndexSnapshot movSnapshotOfPackets(const std::vector<ProbedPacket>& packets,
                                         const std::vector<std::pair<int, int>>& timeBases) {
    StreamIndexSnapshot snapshot;
    snapshot.tracks.resize(timeBases.size());
    for (size_t i = 0; i < timeBases.size(); ++i) {
        snapshot.tracks[i].streamIndex = static_cast<int32_t>(i);
        snapshot.tracks[i].timeBaseNum = timeBases[i].first;
        snapshot.tracks[i].timeBaseDen = timeBases[i].second;
    }
    for (const auto& p : packets) {
        snapshot.tracks.at(static_cast<size_t>(p.stream)).entries.push_back({p.pos, p.dts, p.size, p.key});
    }
    return snapshot;
}

// A stream of `count` samples `step` bytes apart from `firstPos`, one per
// time unit from `firstTime`; every `keyEvery`-th sample a key.
StreamIndexTrack movTestTrack(int32_t index, int count, int64_t firstPos, int64_t step, int64_t firstTime = 0,
                              int keyEvery = 1, int32_t timeBaseDen = 1) {
    StreamIndexTrack track;
    track.streamIndex = index;
    track.timeBaseDen = timeBaseDen;
    for (int i = 0; i < count; ++i) {
        track.entries.push_back({firstPos + i * step, firstTime + i, 10, i % keyEvery == 0});
    }
    return track;
}

std::vector<std::pair<int, int64_t>> movReadOrderOf(const std::vector<ProbedPacket>& packets) {
    std::vector<std::pair<int, int64_t>> order;
    for (const auto& p : packets) order.emplace_back(p.stream, p.pos);
    return order;
}

class MovSampleCursorMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("mov_cursor_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        movtest::MakeMovFixtures(*dir);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    static fs::path* dir;
};

fs::path* MovSampleCursorMediaTest::dir = nullptr;

TEST_F(MovSampleCursorMediaTest, PicksSamplesInTheDemuxersOrder) {
    struct Case {
        const char* file;
        bool piped;
    };
    const Case cases[] = {{"av.mp4", false}, {"av.mp4", true}, {"far.mp4", false}, {"far.mp4", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.piped ? " piped" : " seekable"));
        const fs::path path = *dir / c.file;
        const auto filePackets = movtest::ProbeFilePackets(path);
        const auto readPackets =
            c.piped ? movtest::ProbePackets("cat '" + path.string() + "' | ", "-", movtest::DemuxOptionsOf(path))
                    : filePackets;
        ASSERT_GT(readPackets.size(), 200u);
        const StreamIndexSnapshot snapshot = movSnapshotOfPackets(filePackets, movtest::ProbeTimeBases(path));
        MovSampleCursor cursor;
        movCursorReset(cursor, snapshot, !c.piped);
        std::vector<std::pair<int, int64_t>> ours;
        for (MovNextSample next = movNextSample(snapshot, cursor.next, cursor.seekable); next.stream >= 0;
             next = movNextSample(snapshot, cursor.next, cursor.seekable)) {
            const auto& entry = snapshot.tracks[static_cast<size_t>(next.stream)].entries[next.index];
            ours.emplace_back(next.stream, entry.pos);
            movCursorNotePacket(cursor, snapshot, next.stream, entry.pos);
        }
        EXPECT_EQ(ours, movReadOrderOf(readPackets));
    }
    // The far file is read differently over a pipe, or it would show nothing.
    const fs::path far = *dir / "far.mp4";
    EXPECT_NE(
        movReadOrderOf(movtest::ProbeFilePackets(far)),
        movReadOrderOf(movtest::ProbePackets("cat '" + far.string() + "' | ", "-", movtest::DemuxOptionsOf(far))));
}

// Before and after the demuxer takes each sample, the answer for it names,
// for the other stream, the next sample of that stream it hands out.
TEST_F(MovSampleCursorMediaTest, ReadingSamplesFollowTheReadOrder) {
    for (const char* file : {"av.mp4", "far.mp4"}) {
        SCOPED_TRACE(file);
        const fs::path path = *dir / file;
        const auto packets = movtest::ProbeFilePackets(path);
        const auto bases = movtest::ProbeTimeBases(path);
        ASSERT_EQ(bases.size(), 2u);
        const StreamIndexSnapshot snapshot = movSnapshotOfPackets(packets, bases);
        MovSampleCursor cursor;
        movCursorReset(cursor, snapshot, true);
        std::vector<int32_t> seen(2, 0);
        for (size_t i = 0; i < packets.size(); ++i) {
            const ProbedPacket& p = packets[i];
            const int other = 1 - p.stream;
            size_t j = i + 1;
            while (j < packets.size() && packets[j].stream != other) ++j;
            int32_t laterOfOther = 0;
            for (size_t k = j; k < packets.size(); ++k) laterOfOther += packets[k].stream == other ? 1 : 0;
            for (int pass = 0; pass < 2; ++pass) {
                if (pass == 1) movCursorNotePacket(cursor, snapshot, p.stream, p.pos);
                const auto answer = movStreamsReadingSampleEntry(snapshot, cursor, p.pos, {});
                ASSERT_NE(answer, nullptr) << i;
                const auto& own = answer->at(p.stream);
                EXPECT_EQ(own->pos, p.pos);
                EXPECT_EQ(own->size, p.size);
                EXPECT_EQ(own->index, seen[p.stream]);
                EXPECT_EQ(own->timeUs, p.dts * bases[p.stream].first * 1000000 / bases[p.stream].second);
                const auto it = answer->find(other);
                if (it != answer->end()) {
                    ASSERT_LT(j, packets.size()) << i;
                    EXPECT_EQ(it->second->pos, packets[j].pos) << i;
                }
                // Missing only when the other stream is down to its last sample.
                if (laterOfOther >= 2) {
                    EXPECT_NE(it, answer->end()) << i;
                }
            }
            ++seen[p.stream];
        }
    }
}

TEST(MovSampleCursorTest, AnswersOnlyForASampleAtTheOffset) {
    StreamIndexSnapshot snapshot;
    snapshot.tracks = {movTestTrack(0, 3, 100, 200), movTestTrack(1, 3, 200, 200)};
    MovSampleCursor cursor;
    movCursorReset(cursor, snapshot, true);
    struct Case {
        int64_t offset;
        std::vector<std::pair<int32_t, int64_t>> want;  // stream, pos; empty: no answer
    };
    const Case cases[] = {
        {250, {}},                    // between two samples
        {700, {}},                    // past the last sample
        {-1, {}},                     // before the file
        {100, {{0, 100}, {1, 200}}},  // the first sample
        {300, {{0, 300}, {1, 200}}},  // the other stream from where the demuxer stands
        {600, {{0, 100}, {1, 600}}},  // the last sample of its stream
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto answer = movStreamsReadingSampleEntry(snapshot, cursor, c.offset, {});
        if (c.want.empty()) {
            EXPECT_EQ(answer, nullptr);
            continue;
        }
        ASSERT_NE(answer, nullptr);
        std::vector<std::pair<int32_t, int64_t>> got;
        for (const auto& [stream, sample] : *answer) got.emplace_back(stream, sample->pos);
        EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(movStreamsReadingSampleEntry(snapshot, cursor, 100, [] { return true; }), nullptr);
    StreamIndexSnapshot empty;
    empty.tracks = {movTestTrack(0, 0, 0, 0)};
    EXPECT_EQ(movStreamsReadingSampleEntry(empty, cursor, 0, {}), nullptr);
    EXPECT_EQ(indexAllStreamSampleEntries(empty), nullptr);
}

TEST(MovSampleCursorTest, SearchStopsAtItsBounds) {
    MovSampleCursor cursor;
    // One stream: nothing else to find.
    StreamIndexSnapshot single;
    single.tracks = {movTestTrack(0, 50, 0, 100)};
    movCursorReset(cursor, single, true);
    auto answer = movStreamsReadingSampleEntry(single, cursor, 1000, {});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->size(), 1u);
    EXPECT_EQ(answer->at(0)->index, 10);

    // Audio stored after 1,000 video samples over a pipe: the first 200
    // picks are all video, so the audio is not found.
    StreamIndexSnapshot far;
    far.tracks = {movTestTrack(0, 1000, 0, 100), movTestTrack(1, 1000, 1000000, 100)};
    movCursorReset(cursor, far, false);
    answer = movStreamsReadingSampleEntry(far, cursor, 500 * 100, {});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->size(), 1u);
    // With the demuxer 199 video samples before the audio it is still found.
    cursor.next = {801, 0};
    answer = movStreamsReadingSampleEntry(far, cursor, 900 * 100, {});
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ(answer->at(1)->index, 0);
    cursor.next = {800, 0};
    answer = movStreamsReadingSampleEntry(far, cursor, 900 * 100, {});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->size(), 1u);

    // The other stream down to its last sample, which comes after ours.
    StreamIndexSnapshot tail;
    tail.tracks = {movTestTrack(0, 10, 0, 100), movTestTrack(1, 10, 50, 100)};
    movCursorReset(cursor, tail, true);
    cursor.next = {5, 9};
    answer = movStreamsReadingSampleEntry(tail, cursor, 500, {});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->size(), 1u);
}

TEST(MovSampleCursorTest, ASeekStopsEveryStreamAtAKeySampleAtOrBefore) {
    StreamIndexSnapshot snapshot;
    // Video: 25 samples a second, a key each second; audio: 50 a second.
    snapshot.tracks = {movTestTrack(0, 100, 0, 1000, 0, 25, 25), movTestTrack(1, 200, 500, 500, 0, 1, 50)};
    struct Case {
        int32_t stream;
        int64_t timestamp;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {0, 60, {50, 100}},   // 2.4 s: the key at 2 s, audio at 2 s
        {0, 50, {50, 100}},   // exactly on a key
        {0, 24, {0, 0}},      // before the second key
        {0, -5, {0, 0}},      // before the first sample
        {1, 151, {75, 151}},  // by audio: every audio sample is a key
        {0, 500, {75, 150}},  // past the end: the last key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        MovSampleCursor cursor;
        movCursorReset(cursor, snapshot, true);
        cursor.next = {7, 9};
        movCursorNoteSeek(cursor, snapshot, c.stream, c.timestamp);
        EXPECT_EQ(cursor.next, c.want);
    }
    // A packet the cursor did not expect puts its stream right after it.
    MovSampleCursor cursor;
    movCursorReset(cursor, snapshot, true);
    movCursorNotePacket(cursor, snapshot, 1, 500 + 40 * 500);
    movCursorNotePacket(cursor, snapshot, 0, 12345);
    EXPECT_EQ(cursor.next, (std::vector<int32_t>{0, 41}));
}

}  // namespace
}  // namespace velora
