#pragma once

// Progress reports of one direction: a loop thread builds a report on each
// tick of the clock (every second, mode "period") and at once when a task
// goes to Retry (mode "finish"); each subscriber hears the report when its
// interval is due, or always on "finish". Each subscriber hears its reports
// on a delivery thread of its own, so a slow or stuck subscriber never holds
// the loop, the transfers that publish here, or the other subscribers: one
// that is still busy gets only the newest report it missed. Publish never blocks; Retry signals
// that arrive before the loop wakes make one report.
// Thread-safe; Start and Stop once each, from the owner.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::datatransfer::taskmanager {

// Handle of one subscription; 0 is never handed out.
using SubscriptionId = std::uint64_t;

inline constexpr std::string_view kModeFinish = "finish";
inline constexpr std::string_view kModePeriod = "period";

// A copy of the fields that reports and listings show (running records are
// shared with their transfer and cannot be copied whole).
model::TransferTaskPtr SnapshotTask(const model::TransferTask& task);

class TaskProgressLoop {
 public:
  using Subscriber = std::function<void(const model::Progress&)>;
  // Copies of the running tasks (the base's registry).
  using RunningTasks = std::function<std::vector<model::TransferTaskPtr>()>;

  TaskProgressLoop(RunningTasks running, std::shared_ptr<runtime::Clock> clock, log::Logger logger);
  ~TaskProgressLoop();  // stops
  TaskProgressLoop(const TaskProgressLoop&) = delete;
  TaskProgressLoop& operator=(const TaskProgressLoop&) = delete;

  // Each call is a subscription of its own, whatever the function.
  SubscriptionId Subscribe(runtime::Duration interval, Subscriber f);
  // No report starts to this subscriber after the call; one being
  // delivered may still finish. Unknown handles are ignored.
  void Unsubscribe(SubscriptionId id);

  // A transfer event: a task that failed, completed or was canceled shows
  // in the next report once more; one that goes to Retry asks for a report
  // now. Never blocks.
  void Publish(const model::TransferTask& task);

  // Starts the loop and the delivery thread; a stopped loop stays stopped.
  void Start();
  void Stop();

  // Builds one report and hands it to the subscribers that are due. Runs on
  // the loop thread; tests without a started loop may call it themselves.
  void ProcessTaskProgress(std::string_view mode);

  // Test probes: reports built so far, and whether every handed-over
  // report has been delivered.
  std::uint64_t ReportCount() const;
  bool DeliveryIdle() const;

 private:
  // One subscription; its fields under s_->mu, but for the thread.
  struct Handler {
    Subscriber f;
    runtime::Duration interval{};
    runtime::SteadyTime next{};
    std::optional<model::Progress> pending;  // newest undelivered report
    bool busy = false;                       // in the subscriber now
    bool gone = false;                       // unsubscribed: the thread ends
    bool ended = false;                      // the thread has ended
    runtime::Thread thread;                  // delivers to this subscriber
  };
  using HandlerPtr = std::shared_ptr<Handler>;

  void Loop();
  void Deliver(Handler& h);
  void StartDelivery(const HandlerPtr& h);  // under s_->mu
  // Takes the unsubscribed handlers whose thread has ended, to be joined
  // outside the lock. Under s_->mu.
  std::vector<HandlerPtr> TakeEnded();
  void ScheduleTick();

  RunningTasks running_;
  std::shared_ptr<runtime::Clock> clock_;
  log::Logger logger_;

  // What the tick timer touches, shared so a late tick finds it alive.
  struct Sync {
    std::mutex mu;
    std::condition_variable loopCv;
    std::condition_variable deliverCv;
    bool tickDue = false;  // under mu
  };
  std::shared_ptr<Sync> s_ = std::make_shared<Sync>();
  bool started_ = false;                                    // under s_->mu
  bool stopped_ = false;                                    // under s_->mu
  bool retrySignal_ = false;                                // under s_->mu
  runtime::TimerId tickTimer_ = 0;                          // under s_->mu
  std::uint64_t reports_ = 0;                               // under s_->mu
  SubscriptionId nextId_ = 1;                               // under s_->mu
  std::map<SubscriptionId, HandlerPtr> subscribers_;        // under s_->mu
  std::vector<HandlerPtr> retired_;                         // under s_->mu; unsubscribed
  std::map<std::string, model::TransferTaskPtr> finished_;  // under s_->mu
  // Speed state per task id: the loop thread's alone.
  std::map<std::string, std::shared_ptr<model::TaskProgress>> speed_;
  std::mutex speedMu_;  // orders callers of ProcessTaskProgress

  // The thread that reads the state above (the delivery threads live in
  // their handlers and are joined by Stop): last member.
  runtime::Thread loopThread_;
};

}  // namespace sylvane::datatransfer::taskmanager
