// parse and parseFinish may come from different threads: the input ends
// wherever the finish falls, and the table is always a clean prefix of the
// playlist, but for its last line, which the finish may have cut.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace velora {
namespace {

TEST(DLHLSParserConcurrencyTest, FinishWhileAnotherThreadParses) {
    constexpr int kSegments = 400;
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < kSegments; ++i) text += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
    for (int round = 0; round < 20; ++round) {
        DLHLSParser parser;
        ASSERT_EQ(parser.probe(text.data(), text.size()), kDLMediaTypeM3u8Live);
        std::string fed;
        std::string finished;
        std::thread feeder([&] {
            for (std::size_t at = 0; at < text.size(); at += 97) {
                parser.parse(text.data() + at, std::min<std::size_t>(97, text.size() - at), fed);
            }
        });
        std::thread finisher([&] { parser.parseFinish(finished); });
        feeder.join();
        finisher.join();
        ASSERT_TRUE(parser.isParseFinished());
        const int32_t count = parser.segmentCount();
        ASSERT_LE(count, kSegments);
        for (int32_t i = 0; i < count; ++i) {
            const std::string expected = "s" + std::to_string(i) + ".ts";
            if (i + 1 == count) {
                ASSERT_TRUE(expected.starts_with(parser.getSegmentUrlForIndex(i))) << round;
            } else {
                ASSERT_EQ(parser.getSegmentUrlForIndex(i), expected) << round;
            }
            ASSERT_EQ(parser.getSegmentStartPos(i), i * 2000) << round;
        }
        EXPECT_EQ(parser.getPlaylistType(), kDLMediaTypeM3u8Live);
    }
}

}  // namespace
}  // namespace velora
