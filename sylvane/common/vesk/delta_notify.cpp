/*
 * Follows a remote folder by comparing the latest cursor with its own and listing the changes in
 * between. Init checks the root and settles the starting cursor, then Watch starts the thread that
 * runs Loop. Loop signals itself through list_sig_ when the cursor has moved, and ListDeltaLoop
 * turns pages into events. Cancelling ctx_ is the one stop signal for sends and loop waits.
 */
#include "sylvane/common/vesk/delta_notify.h"

#include "sylvane/common/log/field.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::vesk::v2 {

DeltaNotifyImpl::DeltaNotifyImpl(const runtime::Context& ctx, std::shared_ptr<Vesk> vesk, std::string drive_id,
                                 std::string sync_root_id, int limit, std::string cursor, log::Logger logger)
    : vesk_(std::move(vesk)),
      drive_id_(std::move(drive_id)),
      sync_root_id_(std::move(sync_root_id)),
      cursor_(std::move(cursor)),
      limit_(limit),
      log_(logger ? logger : log::GetDefaultLogger()) {
  // A derived context lets the feed be stopped without cancelling the caller's.
  auto [c, cancel] = runtime::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

DeltaNotifyImpl::~DeltaNotifyImpl() {
  // Cancel must come before the join, or the join would wait for a loop that has no reason to
  // leave.
  cancel_();
  if (thread_.Joinable()) thread_.Join();
}

bool DeltaNotifyImpl::Sleep(runtime::Duration d) {
  auto [t, cancel] = runtime::WithTimeout(ctx_, d);
  t.Done().Wait();
  cancel();
  // The wait ends by timeout or by cancel; asking ctx_ and not the timed context tells the two
  // apart.
  return !ctx_.IsDone();
}

clienterror::Error DeltaNotifyImpl::Init() {
  SYLVANE_TRY(auto root, vesk_->GetFile(ctx_, drive_id_, "", sync_root_id_, ""));
  if (IsTrashedFile(root)) return veskerror::ErrFileNotFound;
  if (root.Type() != "folder") return ErrSyncRootIsNotFolder;
  // A saved cursor is kept, since taking the latest one would skip the changes made in between.
  if (!cursor_.empty()) return {};
  clienterror::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto cursor = vesk_->GetFileDeltaLatestCursor(ctx_, drive_id_, sync_root_id_);
    if (cursor) {
      cursor_ = *cursor;
      log_.Debugf("GetLatestCursor", log::String("Cursor", cursor_));
      return {};
    }
    last = cursor.error();
    if (!veskerror::NeedRetry(last)) return last;
    ctx_.GetClock().SleepFor(kRetryWait);
  }
  return last;
}

clienterror::Error DeltaNotifyImpl::Watch() {
  int idle = 0;
  // The thread stays joinable until the destructor, so a feed whose loop has ended cannot be
  // started again.
  if (!state_.compare_exchange_strong(idle, 1) || thread_.Joinable()) {
    log_.Warnf("DeltaNotifyAlreadyStarted");
    return ErrNotStopped;
  }
  log_.Infof("DeltaNotifyStartWatch");
  thread_ = runtime::Thread("vesk-delta", [this] { Loop(); });
  state_.store(2);
  return {};
}

clienterror::Error DeltaNotifyImpl::StopWatch() {
  log_.Infof("DeltaNotifyStopWatch");
  // Only signals; WaitStopped or the destructor waits for the thread to leave.
  cancel_();
  return {};
}

bool DeltaNotifyImpl::WaitStopped(std::chrono::milliseconds guard) const {
  std::unique_lock lock(mu_);
  return stopped_cv_.wait_for(lock, guard, [&] { return stopped_; });
}

void DeltaNotifyImpl::Loop() {
  clienterror::Error exit_err;
  while (true) {
    if (ctx_.IsDone()) {
      events_.Close();
      list_sig_.Close();
      break;
    }
    if (list_sig_.TryReceive()) {
      auto err = ListDeltaLoop();
      if (!err) {
        interval_ = kFirstIdle;
        continue;
      }
      if (err.Is(veskerror::ErrNotFoundDeltaCursor)) {
        log_.Warnf("ListDeltaFailed", log::Error(err));
        exit_err = err;
        break;
      }
      // The signal is already used up, so after the wait the next round polls again and signals
      // anew if the cursor still differs.
      Sleep(kRetryWait);
      continue;
    }
    auto latest = vesk_->GetFileDeltaLatestCursor(ctx_, drive_id_, sync_root_id_);
    if (latest && *latest != cursor_) {
      (void)list_sig_.TrySend(1);
      continue;
    }
    if (!latest) log_.Infof("GetLastCursorFailed", log::Error(latest.error()));
    const auto d = interval_;
    // The old value is slept and the new one kept: 2 s, 3 s and so on up to 10 s, where it stays.
    if (d < kMaxIdle) interval_ = d + std::chrono::seconds(1);
    Sleep(d);
  }
  state_.store(0);
  // The consumer gets the error unless the feed was stopped meanwhile.
  if (exit_err) (void)err_chan_.Send(ctx_, exit_err);
  // err_chan_ has no room of its own, so the send above waits for a reader or a stop; stopped_ is
  // set only after that.
  err_chan_.Close();
  std::lock_guard lock(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

clienterror::Error DeltaNotifyImpl::ListDeltaLoop() {
  while (true) {
    auto page = vesk_->ListFileDelta(ctx_, drive_id_, sync_root_id_, cursor_, limit_);
    if (!page) {
      log_.Errorf("ListFileDeltaFailed", log::String("Cursor", cursor_), log::Error(page.error()));
      return page.error();
    }
    for (const auto& delta : page->Items) {
      auto ev = std::make_shared<DeltaEvent>(DeltaEvent{delta, cursor_});
      // On a stop, Loop takes this as a failed listing, its Sleep returns at once and its next
      // round closes the queues.
      if (!events_.Send(ctx_, std::move(ev))) return clienterror::Plain("change feed stopped");
    }
    log_.Debugf("UpdateLatestCursor", log::String("FromCursor", cursor_),
                log::Int64("length", static_cast<std::int64_t>(page->Items.size())),
                log::String("EndCursor", page->Cursor));
    const bool advanced = !page->Cursor.empty() && page->Cursor != cursor_;
    // The cursor moves only after the whole page is queued, so a stop midway leaves it at the
    // start of that page. A page listed again sends its events again.
    if (advanced) cursor_ = page->Cursor;
    // An unmoved cursor is fine on the last page; it counts as an error only when more pages are
    // announced.
    if (!page->HasMore) return {};
    // More pages from a cursor that did not move would list the same page
    // again and again: a failed page, tried again after the wait.
    if (!advanced) {
      log_.Warnf("ListDeltaCursorNotAdvancing", log::String("Cursor", cursor_));
      return ErrCursorNotAdvancing;
    }
    if (!Sleep(kPagePause)) return clienterror::Plain("change feed stopped");
  }
}

}  // namespace sylvane::vesk::v2
