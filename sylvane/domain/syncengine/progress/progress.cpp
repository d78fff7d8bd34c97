/*
 * Turns the raw counters into whole percentages and a byte-weighted pair, and clears some of them.
 * Each denominator is held in a local before it is tested and divided by, and zero reads as 100,
 * so idle progress shows as complete.
 */
#include "sylvane/domain/syncengine/progress/progress.h"

namespace sylvane::progress {

std::int64_t ProgressImpl::GetTransferCntProgress() const {
  const std::int64_t done = transferredCnt_.load();
  const std::int64_t n = done + transferringCnt_.load();
  return n == 0 ? 100 : done * 100 / n;
}

std::int64_t ProgressImpl::GetTransferSizeProgress() const {
  const std::int64_t total = totalSize_.load();  // read once: a concurrent 0 cannot divide
  return total == 0 ? 100 : transferredSize_.load() * 100 / total;
}

std::int64_t ProgressImpl::GetOperationProgress() const {
  const std::int64_t handled = operationHandled_.load();
  const std::int64_t n = handled + operationToHandle_.load() + queueLength_.load();
  return n == 0 ? 100 : handled * 100 / n;
}

// With a total size set, transfers count by their bytes and leave the operation weights: 500 of
// 1000 bytes, 1 transfer done, 1 running, 3 operations handled and 1 to handle give 500 + 2 *
// 20480 = 41460 of 1000 + 2 * 20480 = 41960.
SummaryProgressInfo ProgressImpl::GetSummaryProgressInfo() const {
  const std::int64_t total = totalSize_.load();
  std::int64_t t = 0, u = 0;
  if (total > 0) {
    t = transferredCnt_.load();
    u = t + transferringCnt_.load();
  }
  SummaryProgressInfo info;
  const std::int64_t handled = operationHandled_.load();
  info.Current = transferredSize_.load() + (handled - t) * kOperationWeightBytes;
  info.Total = total + (operationToHandle_.load() + handled + queueLength_.load() - u) * kOperationWeightBytes;
  return info;
}

std::int64_t ProgressImpl::GetSummaryProgress() const {
  const SummaryProgressInfo info = GetSummaryProgressInfo();
  return info.Total == 0 ? 100 : info.Current * 100 / info.Total;
}

void ProgressImpl::Reset() {
  watcherEventCount_.store(0);
  scanEventCount_.store(0);
  processedEventCount_.store(0);
  operationToHandle_.store(0);
  operationHandled_.store(0);
  transferringCnt_.store(0);
  transferredCnt_.store(0);
}

ProgressPtr NewProgress() { return std::make_shared<ProgressImpl>(); }

}  // namespace sylvane::progress
