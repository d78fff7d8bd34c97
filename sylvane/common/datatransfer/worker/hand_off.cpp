/*
 * Hands each task straight from one thread to another under mu_. Send and Receive first look for a
 * waiting partner; failing that, they queue a pointer to a record on their own stack and wait. The
 * partner or Close wakes them, and a waiter that gives up removes its own record.
 */
#include "sylvane/common/datatransfer/worker/hand_off.h"

#include <algorithm>
#include <utility>

namespace sylvane::datatransfer::worker {

TaskPtr HandOffQueue::TakeOfferLocked() {
  Offer* o = offers_.front();
  offers_.pop_front();
  // The offer lives on the sender's stack, which may unwind once mu_ is released and taken is
  // seen.
  o->taken = true;
  TaskPtr t = std::move(o->task);
  o->sender->Notify();
  return t;
}

bool HandOffQueue::Send(const runtime::Context& ctx, TaskPtr task) {
  runtime::Waiter w;
  runtime::ScopedAttach onCtx(ctx.Done().Source(), &w);
  Offer offer{std::move(task), &w};
  {
    std::lock_guard l(mu_);
    if (closed_ || ctx.IsDone()) return false;
    if (!takers_.empty()) {
      Taker* t = takers_.front();
      takers_.pop_front();
      // A null task would look to the receiver like no delivery.
      t->got = std::move(offer.task);
      t->receiver->Notify();
      return true;
    }
    offers_.push_back(&offer);
  }
  for (;;) {
    w.Wait();
    std::lock_guard l(mu_);
    // Tested before the end conditions, since a taken task counts as sent even if the context has
    // ended. An untaken offer is still queued, so the find succeeds.
    if (offer.taken) return true;
    if (closed_ || ctx.IsDone()) {
      offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
      return false;
    }
  }
}

TaskPtr HandOffQueue::Receive(const runtime::Context& ctx) {
  runtime::Waiter w;
  runtime::ScopedAttach onCtx(ctx.Done().Source(), &w);
  Taker taker{&w, nullptr};
  {
    std::lock_guard l(mu_);
    // Offers come first, so one still queued is handed over even after Close.
    if (!offers_.empty()) return TakeOfferLocked();
    if (closed_ || ctx.IsDone()) return nullptr;
    takers_.push_back(&taker);
  }
  for (;;) {
    w.Wait();
    std::lock_guard l(mu_);
    if (taker.got) return std::move(taker.got);
    if (closed_ || ctx.IsDone()) {
      takers_.erase(std::find(takers_.begin(), takers_.end(), &taker));
      return nullptr;
    }
  }
}

TaskPtr HandOffQueue::TryReceive() {
  std::lock_guard l(mu_);
  if (offers_.empty()) return nullptr;
  return TakeOfferLocked();
}

void HandOffQueue::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  for (Offer* o : offers_) o->sender->Notify();
  for (Taker* t : takers_) t->receiver->Notify();
}

}  // namespace sylvane::datatransfer::worker
