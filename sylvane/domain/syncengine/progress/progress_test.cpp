/*
 * Checks the computed figures and the reach of Reset on a single thread, using ProgressImpl
 * directly. A table feeds chosen counters in and compares each derived value, so a change to a
 * formula or to the operation weight shows up as a failed row.
 */
#include "sylvane/domain/syncengine/progress/progress.h"

#include <gtest/gtest.h>

namespace sylvane::progress {
namespace {

// Covers the zero denominators, where each percentage must be 100 rather than a division by zero.
TEST(ProgressTest, FreshCountersAreComplete) {
  ProgressImpl p;
  EXPECT_EQ(p.GetTransferCntProgress(), 100);
  EXPECT_EQ(p.GetTransferSizeProgress(), 100);
  EXPECT_EQ(p.GetOperationProgress(), 100);
  EXPECT_EQ(p.GetSummaryProgress(), 100);
  EXPECT_EQ(p.GetSummaryProgressInfo(), (SummaryProgressInfo{0, 0}));
}

TEST(ProgressTest, ComputedNumbers) {
  struct Case {
    const char* name;
    // Rows are filled by position and these columns share one type, so a swapped pair would still
    // compile.
    std::int64_t transferred, transferring, handled, toHandle, queue, total, done;
    std::int64_t cntProgress, sizeProgress, opProgress;
    SummaryProgressInfo summary;
    std::int64_t summaryProgress;
  };
  // In the byte row both operations are also transfers, so their weights cancel: 500 + (1 - 1) *
  // 20480 of 1000 + (1 + 1 + 0 - 2) * 20480. In the first row the total size is 0, so the
  // transfers leave the summary at 0 of 0, which reads as 100.
  const Case cases[] = {
      {"transfers 3 of 4", 3, 1, 0, 0, 0, 0, 0, 75, 100, 100, {0, 0}, 100},
      {"operations without sizes", 0, 0, 2, 1, 1, 0, 0, 100, 100, 50, {40960, 81920}, 50},
      {"transfers weighed by bytes", 1, 1, 1, 1, 0, 1000, 500, 50, 50, 50, {500, 1000}, 50},
      {"size progress truncates", 0, 0, 0, 0, 0, 3, 2, 100, 66, 100, {2, 3}, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the Add calls would otherwise pile up across rows.
    ProgressImpl p;
    p.AddTransferredCnt(c.transferred);
    p.AddTransferringCnt(c.transferring);
    p.AddOperationHandled(c.handled);
    p.AddOperationToHandle(c.toHandle);
    p.SetQueueLength(c.queue);
    p.SetTotalSize(c.total);
    p.SetTransferredSize(c.done);
    EXPECT_EQ(p.GetTransferCntProgress(), c.cntProgress);
    EXPECT_EQ(p.GetTransferSizeProgress(), c.sizeProgress);
    EXPECT_EQ(p.GetOperationProgress(), c.opProgress);
    EXPECT_EQ(p.GetSummaryProgressInfo(), c.summary);
    EXPECT_EQ(p.GetSummaryProgress(), c.summaryProgress);
  }
}

TEST(ProgressTest, NegativeAddAndResetKeepsSizes) {
  ProgressImpl p;
  p.AddOperationToHandle(2);
  p.AddOperationToHandle(-1);
  EXPECT_EQ(p.GetOperationToHandle(), 1);
  p.AddWatcherEventCount(4);
  p.AddScanEventCount(5);
  p.AddProcessedEventCount(6);
  p.AddOperationHandled(7);
  p.AddTransferringCnt(1);
  p.AddTransferredCnt(2);
  // Non-zero values from here on, so that a kept value can be told from a cleared one after Reset.
  p.SetTotalSize(1000);
  p.SetTransferredSize(400);
  p.SetTransferredSpeed(10);
  p.SetTaskCnt(3);
  p.SetFailedTaskCnt(1);
  p.SetQueueLength(9);
  p.Reset();
  EXPECT_EQ(p.GetWatcherEventCount(), 0);
  EXPECT_EQ(p.GetScanEventCount(), 0);
  EXPECT_EQ(p.GetProcessedEventCount(), 0);
  EXPECT_EQ(p.GetOperationToHandle(), 0);
  EXPECT_EQ(p.GetOperationHandled(), 0);
  EXPECT_EQ(p.GetTransferringCnt(), 0);
  EXPECT_EQ(p.GetTransferredCnt(), 0);
  EXPECT_EQ(p.GetTotalSize(), 1000);
  EXPECT_EQ(p.GetTransferredSize(), 400);
  EXPECT_EQ(p.GetTransferredSpeed(), 10);
  EXPECT_EQ(p.GetTaskCnt(), 3);
  EXPECT_EQ(p.GetFailedTaskCnt(), 1);
  EXPECT_EQ(p.GetQueueLength(), 9);
}

}  // namespace
}  // namespace sylvane::progress
