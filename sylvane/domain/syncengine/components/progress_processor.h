#pragma once

// The engine's progress processor: owns the upload and download counters,
// refreshes them every interval from the task manager's statistics and the
// event queues, decides completion, calls the engine's completed and
// uncompleted callbacks, logs "SyncProgress" and reports progress metrics.
// One progress thread per processor; IsCompleted is also called from the
// turn loop; Start and Stop from the components' caller. Stop ends and
// joins the thread (never call it from a callback of this processor).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/event_queue_set.h"
#include "sylvane/domain/syncengine/components/option.h"
#include "sylvane/metrics/syncenginemetrics/sync_engine_metrics.h"

namespace sylvane::components {

class ProgressProcessorImpl final : public ProgressProcessor,
                                    public std::enable_shared_from_this<ProgressProcessorImpl> {
 public:
  ProgressProcessorImpl(const runtime::Context& ctx, log::Logger logger, runtime::Duration interval,
                        EventQueueSetPtr queueSet, TaskManagerPtr taskManager, CompletedCallback completed,
                        UnCompletedCallback uncompleted);
  ~ProgressProcessorImpl() override;

  progress::ProgressPtr GetUploadProgress() override { return uploadProgress_; }
  progress::ProgressPtr GetDownloadProgress() override { return downloadProgress_; }
  // ErrNilTaskManager without a task manager; ErrProgressProcessorNotStopped
  // while running.
  clienterror::Error Start() override;
  void Stop() override;
  bool IsCompleted() override;
  void ResetProcessCnt() override;
  void RegisterCompletedCallback(CompletedCallback cb);
  void RegisterUncompletedCallback(UnCompletedCallback cb);

  std::int64_t State() const { return state_.load(); }
  // Consecutive complete ticks so far (progress thread's count).
  std::int64_t CompleteTimes() const { return completeTimes_.load(); }

 private:
  struct Tick {};
  struct SpeedRecord {
    bool upload;
    std::int64_t speed;
  };
  using Item = std::variant<Tick, SpeedRecord>;

  void run();
  void update();
  void checkCompleted();
  void progressLog();
  void scheduleTick();
  void offerSpeed(bool upload, std::int64_t speed);

  runtime::CancelableContext life_;
  log::Logger logger_;
  std::atomic<std::int64_t> state_{0};
  progress::ProgressPtr uploadProgress_ = progress::NewProgress();
  progress::ProgressPtr downloadProgress_ = progress::NewProgress();
  TaskManagerPtr taskManager_;
  runtime::Duration interval_;
  EventQueueSetPtr queueSet_;
  std::mutex cbMu_;
  UnCompletedCallback uncompletedCallback_;
  CompletedCallback completedCallback_;
  std::atomic<std::int64_t> completeTimes_{0};
  syncenginemetrics::ProgressMetricsTally tally_;

  // Ticks and speed records reach the thread through one stream; speed
  // records beyond 500 per direction are dropped so the task manager never
  // waits on this processor.
  runtime::Channel<Item> items_{runtime::kUnbounded};
  std::mutex pendingMu_;
  int pendingUp_ = 0, pendingDown_ = 0;
  runtime::TimerId tickTimer_{};
  bool stopping_ = false;
  runtime::Thread thread_;  // last: runs run() over the members above
};

std::shared_ptr<ProgressProcessorImpl> NewProgressProcessor(const runtime::Context& ctx, log::Logger logger,
                                                            runtime::Duration interval, EventQueueSetPtr queueSet,
                                                            TaskManagerPtr taskManager, CompletedCallback completed,
                                                            UnCompletedCallback uncompleted);

}  // namespace sylvane::components
