/*
 * Writers report through Add and Set calls that each touch one counter; readers get either a raw
 * value or a figure computed from several counters at the moment of the call, so no percentage is
 * stored. Nothing links the counters, so the caller moves an operation or a transfer from one
 * stage to the next with two Add calls. NewProgress hands out the shared object behind the
 * abstract interface.
 */
#pragma once

// Progress counters of one direction of one mapping: events seen,
// operations to handle and handled, transfers, sizes, speed, task counts
// and queue length, with the computed percentages the host shows. Every
// operation is lock-free and safe from any thread; a computed value reads
// each counter once, so it may mix values from slightly different moments.

#include <atomic>
#include <cstdint>
#include <memory>

namespace sylvane::progress {

// Weighted progress: each sync operation counts as 20 KiB on top of the
// transferred bytes.
struct SummaryProgressInfo {
  // Bytes transferred plus the weight of handled operations; when a total size is set, finished
  // transfers are taken off the operation count.
  std::int64_t Current = 0;
  // GetSummaryProgress reads a zero here as 100 instead of dividing by it.
  std::int64_t Total = 0;
  friend bool operator==(const SummaryProgressInfo&, const SummaryProgressInfo&) = default;
};

// In bytes, so it adds directly to sizes: with no sizes set, 2 of 4 operations handled give 40960
// of 81920.
inline constexpr std::int64_t kOperationWeightBytes = 20480;

// Add takes a change, which may be negative; Set replaces the value and drops whatever was added
// before.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void AddFailedTaskCnt(std::int64_t v) = 0;
  virtual void AddOperationHandled(std::int64_t v) = 0;
  // AddOperationHandled does not lower this count. An operation that is done needs -1 here as
  // well, or it stays in the denominator twice: 1 handled and 1 left behind give 1 * 100 / 2 = 50.
  virtual void AddOperationToHandle(std::int64_t v) = 0;
  virtual void AddProcessedEventCount(std::int64_t v) = 0;
  virtual void AddScanEventCount(std::int64_t v) = 0;
  virtual void AddTotalSize(std::int64_t v) = 0;
  virtual void AddTransferredCnt(std::int64_t v) = 0;
  // Works with AddTransferredCnt in the same way: the sum of both counts is the denominator of
  // GetTransferCntProgress.
  virtual void AddTransferringCnt(std::int64_t v) = 0;
  virtual void AddWatcherEventCount(std::int64_t v) = 0;
  virtual std::int64_t GetFailedTaskCnt() const = 0;
  virtual std::int64_t GetOperationHandled() const = 0;
  virtual std::int64_t GetOperationProgress() const = 0;
  virtual std::int64_t GetOperationToHandle() const = 0;
  virtual std::int64_t GetProcessedEventCount() const = 0;
  virtual std::int64_t GetQueueLength() const = 0;
  virtual std::int64_t GetScanEventCount() const = 0;
  virtual std::int64_t GetSummaryProgress() const = 0;
  virtual SummaryProgressInfo GetSummaryProgressInfo() const = 0;
  virtual std::int64_t GetTaskCnt() const = 0;
  virtual std::int64_t GetTotalSize() const = 0;
  virtual std::int64_t GetTransferCntProgress() const = 0;
  virtual std::int64_t GetTransferSizeProgress() const = 0;
  virtual std::int64_t GetTransferredCnt() const = 0;
  virtual std::int64_t GetTransferredSize() const = 0;
  virtual std::int64_t GetTransferredSpeed() const = 0;
  virtual std::int64_t GetTransferringCnt() const = 0;
  virtual std::int64_t GetWatcherEventCount() const = 0;
  // Starts the event, operation and transfer counts again but keeps sizes, speed, task counts and
  // queue length. With 9 still queued, GetOperationProgress then gives 0 * 100 / 9 = 0, not 100.
  virtual void Reset() = 0;
  virtual void SetFailedTaskCnt(std::int64_t v) = 0;
  // Takes the whole length, not a change. Queued entries count as operations still to handle in
  // both the operation and the summary figures.
  virtual void SetQueueLength(std::int64_t v) = 0;
  virtual void SetTaskCnt(std::int64_t v) = 0;
  virtual void SetTotalSize(std::int64_t v) = 0;
  virtual void SetTransferredSize(std::int64_t v) = 0;
  // Stored as given; it is not derived from the transferred size.
  virtual void SetTransferredSpeed(std::int64_t v) = 0;
};

using ProgressPtr = std::shared_ptr<Progress>;

// The atomic members make it non-copyable, so one instance is shared by pointer or reference.
class ProgressImpl final : public Progress {
 public:
  // A single read-modify-write, so concurrent Adds are not lost, as they could be with a load
  // followed by a store.
  void AddFailedTaskCnt(std::int64_t v) override { failedTaskCnt_.fetch_add(v); }
  void AddOperationHandled(std::int64_t v) override { operationHandled_.fetch_add(v); }
  void AddOperationToHandle(std::int64_t v) override { operationToHandle_.fetch_add(v); }
  void AddProcessedEventCount(std::int64_t v) override { processedEventCount_.fetch_add(v); }
  void AddScanEventCount(std::int64_t v) override { scanEventCount_.fetch_add(v); }
  void AddTotalSize(std::int64_t v) override { totalSize_.fetch_add(v); }
  void AddTransferredCnt(std::int64_t v) override { transferredCnt_.fetch_add(v); }
  void AddTransferringCnt(std::int64_t v) override { transferringCnt_.fetch_add(v); }
  void AddWatcherEventCount(std::int64_t v) override { watcherEventCount_.fetch_add(v); }
  std::int64_t GetFailedTaskCnt() const override { return failedTaskCnt_.load(); }
  std::int64_t GetOperationHandled() const override { return operationHandled_.load(); }
  std::int64_t GetOperationProgress() const override;
  std::int64_t GetOperationToHandle() const override { return operationToHandle_.load(); }
  std::int64_t GetProcessedEventCount() const override { return processedEventCount_.load(); }
  std::int64_t GetQueueLength() const override { return queueLength_.load(); }
  std::int64_t GetScanEventCount() const override { return scanEventCount_.load(); }
  std::int64_t GetSummaryProgress() const override;
  SummaryProgressInfo GetSummaryProgressInfo() const override;
  std::int64_t GetTaskCnt() const override { return taskCnt_.load(); }
  std::int64_t GetTotalSize() const override { return totalSize_.load(); }
  std::int64_t GetTransferCntProgress() const override;
  std::int64_t GetTransferSizeProgress() const override;
  std::int64_t GetTransferredCnt() const override { return transferredCnt_.load(); }
  std::int64_t GetTransferredSize() const override { return transferredSize_.load(); }
  std::int64_t GetTransferredSpeed() const override { return transferredSpeed_.load(); }
  std::int64_t GetTransferringCnt() const override { return transferringCnt_.load(); }
  std::int64_t GetWatcherEventCount() const override { return watcherEventCount_.load(); }
  void Reset() override;
  void SetFailedTaskCnt(std::int64_t v) override { failedTaskCnt_.store(v); }
  void SetQueueLength(std::int64_t v) override { queueLength_.store(v); }
  void SetTaskCnt(std::int64_t v) override { taskCnt_.store(v); }
  void SetTotalSize(std::int64_t v) override { totalSize_.store(v); }
  void SetTransferredSize(std::int64_t v) override { transferredSize_.store(v); }
  void SetTransferredSpeed(std::int64_t v) override { transferredSpeed_.store(v); }

 private:
  // The three event counts are only reported; they enter no percentage.
  std::atomic<std::int64_t> watcherEventCount_{0};
  std::atomic<std::int64_t> scanEventCount_{0};
  std::atomic<std::int64_t> processedEventCount_{0};
  std::atomic<std::int64_t> operationToHandle_{0};
  std::atomic<std::int64_t> operationHandled_{0};
  std::atomic<std::int64_t> transferringCnt_{0};
  std::atomic<std::int64_t> transferredCnt_{0};
  // Also switches the summary: above zero, transfers are weighed by bytes; otherwise they stay
  // among the weighted operations.
  std::atomic<std::int64_t> totalSize_{0};
  std::atomic<std::int64_t> transferredSize_{0};
  std::atomic<std::int64_t> transferredSpeed_{0};
  // Like the task count, this plays no part in the computed figures.
  std::atomic<std::int64_t> failedTaskCnt_{0};
  std::atomic<std::int64_t> taskCnt_{0};
  std::atomic<std::int64_t> queueLength_{0};
};

// Each call returns a separate set of counters, all zero, so its percentages start at 100.
ProgressPtr NewProgress();

}  // namespace sylvane::progress
