#pragma once

// The watcher interface shared by the local and the cloud watcher, the
// handler they deliver to, and the error values of the watcher package.
// Implementations are driven from the engine's component thread
// (construction, Init, Start, Stop); they deliver on their own reader thread.

#include <functional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::watcher {

SYLVANE_ERROR_CODE(ErrLocalRootPathNotExist);
SYLVANE_ERROR_CODE(ErrRootPathIsNotDir);
// The record is dropped without being logged as a failure.
SYLVANE_ERROR_CODE(ErrSkipEvent);
// A watcher's reader thread failed; handed to the abnormal-stop callback.
SYLVANE_ERROR_CODE(ErrWatcherCrash);
// The kernel refused another watch (fs.inotify.max_user_watches reached).
SYLVANE_ERROR_CODE(ErrWatchLimitReached);

// Receives every event of a watcher, on the watcher's reader thread, one at
// a time and in delivery order.
using EventHandleFunc = std::function<void(const runtime::Context&, const fsevent::EventPtr&)>;
using AbnormalStopCallback = std::function<void(const clienterror::Error&)>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual std::string GetID() const = 0;
  virtual clienterror::Error Init() = 0;
  virtual void RegisterEventHandler(EventHandleFunc handler) = 0;
  virtual clienterror::Error Start() = 0;
  virtual clienterror::Error Stop() = 0;
};

}  // namespace sylvane::watcher
