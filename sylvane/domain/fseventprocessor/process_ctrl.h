#pragma once

// The watchdog of one processing pass: the pass waits as long as it takes
// for its first event, then ends after `feedDogTimeout` without a feed, after
// `totalTimeout` from the first feed, or at the feed that takes the count
// above `maxFeedCnt`. Timers run on the context's clock. Shared by both
// sides' passes of a turn; every operation is thread-safe. The watch thread
// ends when the pass is cancelled; the destructor cancels and joins it.

#include <cstdint>
#include <memory>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::fseventprocessor {

class ProcessCtrl {
 public:
  virtual ~ProcessCtrl() = default;
  // True when counted; false when the pass was already cancelled.
  virtual bool FeedDog() = 0;
  // The pass's cancellation signal.
  virtual runtime::DoneSignal Done() const = 0;
  // The pass's own context (cancelled with the pass).
  virtual const runtime::Context& Context() const = 0;
  // Cancels the pass.
  virtual void Stop() = 0;
};

using ProcessCtrlPtr = std::shared_ptr<ProcessCtrl>;

// Starts the watch thread. The engine passes 1 s, 5 s and 100.
ProcessCtrlPtr NewProcessCtrl(const runtime::Context& ctx, runtime::Duration feedDogTimeout,
                              runtime::Duration totalTimeout, std::int64_t maxFeedCnt);

}  // namespace sylvane::fseventprocessor
