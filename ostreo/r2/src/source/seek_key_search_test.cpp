/*
 * Scripted packets of two streams run through the search, and what comes out is compared as text,
 * order included. passThrough() plays the read loop's part: it offers each packet to hold(),
 * passes refused ones straight on, and drains the ready ones after each step. The other tests
 * drive the object directly to check ownership and the limit.
 */
#include "ostreo/r2/src/source/seek_key_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace velora {
namespace {

constexpr AVRational kTimeBase{1, 1000};  // milliseconds

// A packet of `stream` at `pts` (ms) lasting 40 ms; key when asked.
AVPacket* packetAt(int stream, int64_t pts, bool key) {
    AVPacket* p = av_packet_alloc();
    p->stream_index = stream;
    p->pts = pts;
    // Equal decode and presentation times let a plain packet past the target end the search too.
    p->dts = pts;
    p->duration = 40;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

struct Step {
    int stream;
    int64_t pts;
    bool key;
};

// Feeds the steps after a search for stream 0's key frame at or before
// `target`, ends the input, and lists what comes out as "stream:pts".
std::vector<std::string> passThrough(int64_t target, const std::vector<Step>& steps) {
    SeekKeySearch search;
    search.start(0, target);
    std::vector<std::string> out;
    auto drain = [&] {
        while (AVPacket* p = search.nextReady()) {
            out.push_back(std::to_string(p->stream_index) + ":" + std::to_string(p->pts));
            av_packet_free(&p);
        }
    };
    for (const Step& step : steps) {
        AVPacket* p = packetAt(step.stream, step.pts, step.key);
        // A refusal means the search is over and the packet still belongs here; earlier packets
        // were drained in previous steps, so the order holds.
        if (!search.hold(p, kTimeBase)) {
            out.push_back(std::to_string(p->stream_index) + ":" + std::to_string(p->pts));
            av_packet_free(&p);
        }
        drain();
    }
    search.finish();
    drain();
    return out;
}

TEST(SeekKeySearchTest, DropsWhatLiesBeforeTheLastKeyFrameAtOrBeforeTheTarget) {
    struct Row {
        const char* name;
        int64_t target;
        std::vector<Step> steps;
        std::vector<std::string> out;
    };
    // In the second row the key at 500 drops 0:0, 1:0 and 0:40 but keeps 1:700, and the packet at
    // 1000 passes the target of 900 and ends the search. In the last row nothing passes 5000, so
    // only the finish() in passThrough() releases the packets.
    const std::vector<Row> rows = {
        {"landed on the key frame already",
         500,
         {{0, 400, true}, {1, 400, false}, {0, 440, false}, {0, 800, true}},
         {"0:400", "1:400", "0:440", "0:800"}},
        {"a later key frame before the target",
         900,
         {{0, 0, true},
          {1, 0, false},
          {0, 40, false},
          {1, 700, false},
          {0, 500, true},
          {0, 540, false},
          {0, 1000, true}},
         {"1:700", "0:500", "0:540", "0:1000"}},
        {"a key frame exactly on the target",
         500,
         {{0, 0, true}, {0, 40, false}, {0, 500, true}, {0, 540, false}},
         {"0:500", "0:540"}},
        {"the input ends while searching",
         5000,
         {{0, 0, true}, {0, 40, false}, {0, 500, true}, {1, 520, false}},
         {"0:500", "1:520"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(passThrough(row.target, row.steps), row.out) << row.name;
    }
}

TEST(SeekKeySearchTest, WithoutASearchPacketsPassAndResetFreesWhatIsHeld) {
    SeekKeySearch search;
    AVPacket* p = packetAt(0, 0, true);
    EXPECT_FALSE(search.hold(p, kTimeBase));
    search.start(0, 1000);
    // The refused packet was not freed, so the same one can be offered again.
    EXPECT_TRUE(search.hold(p, kTimeBase));
    EXPECT_EQ(search.nextReady(), nullptr);
    search.reset();  // the held packet is freed here (the leak checker tells)
    EXPECT_FALSE(search.active());
}

TEST(SeekKeySearchTest, HoldsNoMoreThanItsLimit) {
    SeekKeySearch search;
    search.start(0, 1'000'000'000);
    size_t ready = 0;
    // Packets of stream 1 never reach the key and target checks, so the count alone ends the
    // search, on the last one.
    for (size_t i = 0; i < SeekKeySearch::kMaxHeld; ++i) {
        ASSERT_TRUE(search.hold(packetAt(1, static_cast<int64_t>(i), false), kTimeBase));
    }
    EXPECT_FALSE(search.active());
    while (AVPacket* p = search.nextReady()) {
        ++ready;
        av_packet_free(&p);
    }
    EXPECT_EQ(ready, SeekKeySearch::kMaxHeld);
}

}  // namespace
}  // namespace velora
