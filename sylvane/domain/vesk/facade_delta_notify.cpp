/*
 * Relays the facade's feed to the engine's own queues. Watch starts the feed first and then one
 * thread per queue: the first converts records, the second passes errors on. Both block only on a
 * context that StopWatch and the destructor cancel, and after a stop the second waits for the
 * first before it closes its queue.
 */
#include "sylvane/domain/vesk/facade_delta_notify.h"

#include "sylvane/domain/vesk/facade_vesk.h"

namespace sylvane::vesk {

FacadeDeltaNotify::FacadeDeltaNotify(const runtime::Context& ctx, std::shared_ptr<v2::Vesk> facade,
                                     std::string drive_id, std::string sync_root_id, int limit, std::string cursor,
                                     log::Logger logger)
    : feed_(std::make_unique<v2::DeltaNotifyImpl>(ctx, std::move(facade), std::move(drive_id), std::move(sync_root_id),
                                                  limit, std::move(cursor), std::move(logger))) {
  auto [c, cancel] = runtime::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

FacadeDeltaNotify::~FacadeDeltaNotify() {
  (void)feed_->StopWatch();
  // Either thread may be blocked in a receive or send on ctx_, so the joins could hang without
  // this cancel.
  cancel_();
  if (event_thread_.Joinable()) event_thread_.Join();
  if (error_thread_.Joinable()) error_thread_.Join();
}

clienterror::Error FacadeDeltaNotify::Watch() {
  if (auto err = feed_->Watch()) return err;
  event_thread_ = runtime::Thread("vesk-delta-ev", [this] { ForwardEvents(); });
  error_thread_ = runtime::Thread("vesk-delta-err", [this] { ForwardErrors(); });
  return {};
}

clienterror::Error FacadeDeltaNotify::StopWatch() {
  auto err = feed_->StopWatch();
  cancel_();
  return err;
}

void FacadeDeltaNotify::ForwardEvents() {
  auto source = feed_->GetEventChan();
  while (true) {
    auto ev = source.Receive(ctx_);
    if (!ev) break;
    auto out = std::make_shared<DeltaEvent>();
    out->FileDelta.Operation = (*ev)->Operation();
    if (auto f = (*ev)->File(); f.Present()) out->FileDelta.File = ToEngineFile(f);
    out->DeltaCursor = (*ev)->DeltaCursor;
    if (!events_.Send(ctx_, std::move(out))) break;
  }
  // Closed by the feed (it stopped) or stopped here: the records end.
  if (source.IsClosed() || ctx_.IsDone()) events_.Close();
  (void)events_done_.TrySend(1);
}

// The wait on events_done_ uses the background context because ctx_ may already be cancelled; its
// one slot keeps the signal when the record thread finishes first.
void FacadeDeltaNotify::ForwardErrors() {
  auto source = feed_->GetErrorChan();
  while (true) {
    auto err = source.Receive(ctx_);
    if (!err) break;
    if (!errors_.Send(ctx_, *err)) break;
  }
  // After a stop the record queue is closed first.
  if (feed_->GetEventChan().IsClosed() || ctx_.IsDone()) (void)events_done_.Receive(runtime::Context::Background());
  errors_.Close();
}

}  // namespace sylvane::vesk
