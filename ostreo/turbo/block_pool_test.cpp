/*
 * Exercises the pool's reuse, its limit and its size check, reading the results through keptCount.
 * The store is shared by the whole process, so the fixture empties it before and after each test
 * to let counts start from zero.
 */
#include "ostreo/turbo/block_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace turbo {
namespace {

class BlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override { blockpool::freeKept(); }
    void TearDown() override { blockpool::freeKept(); }
};

TEST_F(BlockPoolTest, AGivenBlockIsTakenAgain) {
    void* block = blockpool::take();
    ASSERT_NE(block, nullptr);
    blockpool::give(block);
    EXPECT_EQ(blockpool::keptCount(), 1u);
    // The pool takes from the same end it adds to, so the last block given comes back first.
    EXPECT_EQ(blockpool::take(), block);
    EXPECT_EQ(blockpool::keptCount(), 0u);
    blockpool::give(block);
}

TEST_F(BlockPoolTest, KeepsAtMostTheLimit) {
    std::vector<void*> blocks;
    // All blocks are out at once, so they are distinct: of 37 given back, 32 are kept and 5 freed.
    for (size_t i = 0; i < blockpool::kKeptBlocks + 5; ++i) blocks.push_back(blockpool::take());
    for (void* block : blocks) blockpool::give(block);
    EXPECT_EQ(blockpool::keptCount(), blockpool::kKeptBlocks);
}

// Buffers of other sizes are freed: shrunk ones would be handed out too
// small, large ones would hold memory the pool does not count.
TEST_F(BlockPoolTest, OnlyBlocksOfTheBlockSizeAreKept) {
    struct Case {
        size_t bytes;
        size_t kept;
    };
    for (const Case& c : {Case{blockpool::kBlockBytes, 1}, Case{blockpool::kBlockBytes - 1, 0}, Case{4096, 0},
                          Case{blockpool::kBlockBytes * 8, 0}}) {
        blockpool::give(std::malloc(c.bytes));
        EXPECT_EQ(blockpool::keptCount(), c.kept) << c.bytes;
        blockpool::freeKept();
    }
    blockpool::give(nullptr);
    EXPECT_EQ(blockpool::keptCount(), 0u);
}

}  // namespace
}  // namespace turbo
