/*
 * Checks the order in which blocked callers of a drained pool are served, using two real threads.
 * The main thread holds all four buffers and starts a waiter for three and then one for one. It
 * returns buffers in steps, so each step shows who may go on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::memorypool {
namespace {

TEST(MemoryPoolWaitTest, WaitersGetExactlyTheirBuffersSmallerRequestsFirst) {
  MemoryPool pool(4, 4, 0, std::make_shared<runtime::FakeClock>());
  std::vector<MemBufferPtr> held = pool.ApplyBuffer(4);
  ASSERT_EQ(held.size(), 4U);

  std::vector<MemBufferPtr> big;
  std::vector<MemBufferPtr> small;
  std::thread tb([&] { big = pool.WaiteBuffer(3); });
  // The test goes on only once the first waiter is counted, so the larger request is surely the
  // earlier one.
  ASSERT_TRUE(testutil::WaitUntil([&] { return pool.WaiterCount() == 1; }));
  std::thread ts([&] { small = pool.WaiteBuffer(1); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return pool.WaiterCount() == 2; }));

  // One buffer back: the smaller request is served, the larger still waits.
  EXPECT_FALSE(pool.ReturnBuffer({held[0]}));
  ts.join();
  ASSERT_EQ(small.size(), 1U);
  EXPECT_EQ(small[0], held[0]);
  EXPECT_EQ(pool.WaiterCount(), 1U);

  // Two free buffers are short of the three asked for, so the waiter gets none yet.
  EXPECT_FALSE(pool.ReturnBuffer({held[1], held[2]}));
  EXPECT_EQ(pool.WaiterCount(), 1U);
  EXPECT_FALSE(pool.ReturnBuffer({held[3]}));
  tb.join();
  ASSERT_EQ(big.size(), 3U);
  const std::set<MemBufferPtr> distinct(big.begin(), big.end());
  EXPECT_EQ(distinct.size(), 3U);
  EXPECT_EQ(distinct.count(held[0]), 0U);
  // All four are handed out: nothing is left to take.
  EXPECT_TRUE(pool.ApplyBuffer(1).empty());
}

}  // namespace
}  // namespace sylvane::datatransfer::memorypool
