#pragma once

// The engine's change feed over the facade's: the facade's watch loop does
// the polling and listing; two forwarding threads hand its events (as the
// engine's records) and its one error to the engine's queues. When the feed
// stops, the record queue is closed before the error queue, as the engine's
// watchers expect. Init, Watch and StopWatch belong to the creator's thread.

#include <memory>
#include <string>

#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/vesk/delta_notify.h"
#include "sylvane/domain/vesk/delta_notify.h"

namespace sylvane::vesk {

class FacadeDeltaNotify final : public DeltaNotify {
 public:
  FacadeDeltaNotify(const runtime::Context& ctx, std::shared_ptr<v2::Vesk> facade, std::string drive_id,
                    std::string sync_root_id, int limit, std::string cursor, log::Logger logger);
  ~FacadeDeltaNotify() override;

  clienterror::Error Init() override { return feed_->Init(); }
  clienterror::Error Watch() override;
  clienterror::Error StopWatch() override;
  runtime::Channel<DeltaEventPtr> GetEventChan() override { return events_; }
  runtime::Channel<clienterror::Error> GetErrorChan() override { return errors_; }

 private:
  void ForwardEvents();
  void ForwardErrors();

  std::unique_ptr<v2::DeltaNotifyImpl> feed_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::Channel<DeltaEventPtr> events_{100};
  runtime::Channel<clienterror::Error> errors_{0};
  runtime::Channel<int> events_done_{1};
  runtime::Thread event_thread_;  // the two threads use every member above
  runtime::Thread error_thread_;
};

}  // namespace sylvane::vesk
