#include "ostreo/r2/src/download/hls/dl_hls_parser_data_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velora {
namespace {

using HlsMessage = DLHLSParserDataCache::MessagePtr;

// A data message of bytes [first, last] of a text whose byte n is 'a' + n % 26.
HlsMessage hlsBlock(int64_t first, int64_t last) {
    HlsMessage m(new DLTaskMessage());
    m->_type = kDLTaskMessageData;
    m->_urlIndex = "main";
    m->_position = first;
    m->_length = last - first + 1;
    m->_data = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(m->_length)));
    for (int64_t i = 0; i < m->_length; ++i) m->_data[i] = static_cast<uint8_t>('a' + (first + i) % 26);
    return m;
}

bool hlsHoldsBytes(const HlsMessage& m, int64_t first, int64_t last) {
    if (!m || m->_type != kDLTaskMessageData || m->_position != first || m->_length != last - first + 1) return false;
    for (int64_t i = 0; i < m->_length; ++i) {
        if (m->_data[i] != static_cast<uint8_t>('a' + (first + i) % 26)) return false;
    }
    return true;
}

TEST(DLHLSParserDataCacheTest, HandsOverContiguousBytesInOrder) {
    DLHLSParserDataCache cache;
    cache.insertData(hlsBlock(0, 99));
    cache.insertData(hlsBlock(200, 299));
    const HlsMessage first = cache.readContinuousData("main");
    EXPECT_TRUE(hlsHoldsBytes(first, 0, 99));
    EXPECT_EQ(first->_urlIndex, "main");
    EXPECT_EQ(cache.mReadPosition, 100);
    EXPECT_FALSE(cache.readContinuousData("main"));

    int64_t start = 0;
    int64_t end = 0;
    cache.findFirstHole(start, end);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(end, 199);

    cache.insertData(hlsBlock(100, 199));
    EXPECT_TRUE(hlsHoldsBytes(cache.readContinuousData("main"), 100, 299));
    EXPECT_EQ(cache.mReadPosition, 300);
    cache.findFirstHole(start, end);
    EXPECT_EQ(start, 300);
    EXPECT_EQ(end, -1);  // open: the size is unknown
}

TEST(DLHLSParserDataCacheTest, ReadingAgainFromTheStartSeesEverything) {
    DLHLSParserDataCache cache;
    cache.insertData(hlsBlock(0, 5));
    ASSERT_TRUE(hlsHoldsBytes(cache.readContinuousData("main"), 0, 5));
    // The type is still unknown: the manager reads from the first byte again.
    cache.insertData(hlsBlock(6, 40));
    cache.mReadPosition = 0;
    EXPECT_TRUE(hlsHoldsBytes(cache.readContinuousData("main"), 0, 40));
}

TEST(DLHLSParserDataCacheTest, RemainingBlocksAreReturnedAndDropped) {
    DLHLSParserDataCache cache;
    cache.insertData(hlsBlock(0, 99));
    ASSERT_TRUE(cache.readContinuousData("main"));
    cache.insertData(hlsBlock(200, 299));
    std::vector<HlsMessage> rest;
    cache.fetchRemainData("main", rest);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(hlsHoldsBytes(rest[0], 200, 299));

    // A block that reaches past the read position comes back whole.
    DLHLSParserDataCache straddle;
    straddle.insertData(hlsBlock(50, 149));
    straddle.mReadPosition = 100;
    rest.clear();
    straddle.fetchRemainData("main", rest);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(hlsHoldsBytes(rest[0], 50, 149));
    rest.clear();
    straddle.fetchRemainData("main", rest);
    EXPECT_TRUE(rest.empty());
}

TEST(DLHLSParserDataCacheTest, TargetHoles) {
    DLHLSParserDataCache cache;
    cache.insertData(hlsBlock(0, 99));
    cache.insertData(hlsBlock(200, 299));
    DLHoleList holes;
    cache.findTargetHoles(50, 399, holes);
    ASSERT_EQ(holes.size(), 2u);
    EXPECT_EQ(holes[0]->first(), 100);
    EXPECT_EQ(holes[0]->last(), 199);
    EXPECT_EQ(holes[1]->first(), 300);
    EXPECT_EQ(holes[1]->last(), 399);
}

TEST(DLHLSParserDataCacheTest, MessagesWithoutBytesAreIgnored) {
    DLHLSParserDataCache cache;
    cache.insertData(HlsMessage());
    HlsMessage empty(new DLTaskMessage());
    empty->_type = kDLTaskMessageData;
    empty->_position = 0;
    cache.insertData(empty);
    EXPECT_EQ(cache.insertedSize(), 0);
    EXPECT_FALSE(cache.readContinuousData("main"));
}

}  // namespace
}  // namespace velora
