#pragma once

// Serves the notification service. `KeepAlive` ties the engine's life to
// the host: "normal" twice at once and then once a second; a request later
// than the stream's period (60 s, or a longer `Timeout` the host asked for)
// ends the process with status 1, unless the sender saw the machine sleep
// meanwhile; the end of the host's side ends the process 3 s later.
// `ErrorNotify` sends a user's abnormal engine stops in batches, one per
// `NotifyDuration` seconds. Time runs on the injected clock. Stateless
// between streams; any number of streams at once.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sylvane/app/gprccontroller/streams.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace proto {
class KeepAliveRequest;
class KeepAliveResponse;
class ErrorEventRequest;
class ErrorEventResponse;
}  // namespace proto

namespace sylvane::app::factory {
class EventBusFactory;
}

namespace sylvane::app::gprccontroller {

using KeepAliveStream = BidiStream<proto::KeepAliveRequest, proto::KeepAliveResponse>;
using ErrorEventStream = ServerStream<proto::ErrorEventResponse>;

struct NotifyOptions {
  std::shared_ptr<runtime::Clock> clock;      // empty: the system's
  factory::EventBusFactory* buses = nullptr;  // empty: the process's
  // Ends the process with status 1; `fatal_event`, when not empty, is
  // logged at fatal level first. Empty: the real exit. A test's hook
  // returns, and the stream then ends.
  std::function<void(const log::Logger& logger, std::string_view fatal_event)> exitProcess;
  // Done once the server stops in order: a keep-alive stream cut by that
  // stop ends only itself. Empty: never (on `clock`).
  std::optional<runtime::Context> stopping;
  // The "HostInfo" field of a stream's records; empty: this machine's.
  std::function<clienterror::Result<std::string>()> hostInfo;
};

class EventStreamController {
 public:
  explicit EventStreamController(NotifyOptions options = {});

  void KeepAlive(KeepAliveStream& stream) const;
  // Ends with the write error of a batch, or success when the stream was
  // cancelled.
  clienterror::Error ErrorNotify(const proto::ErrorEventRequest& req, ErrorEventStream& stream) const;

 private:
  NotifyOptions o_;
};

}  // namespace sylvane::app::gprccontroller
