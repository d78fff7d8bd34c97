#include "sylvane/domain/fseventprocessor/process_ctrl.h"

#include <mutex>

#include "sylvane/common/runtime/timer.h"

namespace sylvane::fseventprocessor {
namespace {

// The timers start at the first feed, so a pass that waits long for its
// first event is not cut short; they cancel the pass when they fire. Timer
// callbacks hold only the cancel function, never the watchdog itself.
class ProcessCtrlImpl final : public ProcessCtrl {
 public:
  ProcessCtrlImpl(const runtime::Context& ctx, runtime::Duration feedDogTimeout, runtime::Duration totalTimeout,
                  std::int64_t maxFeedCnt)
      : totalTimeout_(totalTimeout),
        feedDogTimeout_(feedDogTimeout),
        maxFeedCnt_(maxFeedCnt),
        pass_(runtime::WithCancel(ctx)) {}

  ~ProcessCtrlImpl() override { Stop(); }

  bool FeedDog() override {
    if (pass_.ctx.IsDone()) return false;
    std::lock_guard l(ctrlLock_);
    ++curFeedCnt_;
    if (curFeedCnt_ == 1) {
      totalTimeoutTimer_ = runtime::Timer::Once(pass_.ctx.ClockPtr(), totalTimeout_, pass_.cancel);
      feedDogTimer_ = runtime::Timer::Once(pass_.ctx.ClockPtr(), feedDogTimeout_, pass_.cancel);
    } else {
      feedDogTimer_.Reset(feedDogTimeout_);
    }
    if (curFeedCnt_ > maxFeedCnt_) stopLocked();
    return true;
  }

  runtime::DoneSignal Done() const override { return pass_.ctx.Done(); }
  const runtime::Context& Context() const override { return pass_.ctx; }

  void Stop() override {
    std::lock_guard l(ctrlLock_);
    stopLocked();
  }

 private:
  void stopLocked() {
    pass_.cancel();
    feedDogTimer_.Stop();
    totalTimeoutTimer_.Stop();
  }

  runtime::Duration totalTimeout_;
  runtime::Duration feedDogTimeout_;
  std::int64_t maxFeedCnt_;
  std::int64_t curFeedCnt_ = 0;
  runtime::CancelableContext pass_;
  std::mutex ctrlLock_;
  runtime::Timer feedDogTimer_;
  runtime::Timer totalTimeoutTimer_;
};

}  // namespace

ProcessCtrlPtr NewProcessCtrl(const runtime::Context& ctx, runtime::Duration feedDogTimeout,
                              runtime::Duration totalTimeout, std::int64_t maxFeedCnt) {
  return std::make_shared<ProcessCtrlImpl>(ctx, feedDogTimeout, totalTimeout, maxFeedCnt);
}

}  // namespace sylvane::fseventprocessor
