#pragma once

// The pool's hand-over queue, without buffer: a send returns once a
// receiver holds the task, so nothing waits inside the pool. Each waiting
// side is woken alone (no herd of idle workers per task). Thread-safe;
// contexts end the waits of both sides.

#include <deque>
#include <memory>
#include <mutex>

#include "sylvane/common/datatransfer/worker/worker.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/wait.h"

namespace sylvane::datatransfer::worker {

class HandOffQueue {
 public:
  // True once a receiver took the task; false when the context ended or the
  // queue closed first (the task was not handed over).
  bool Send(const runtime::Context& ctx, TaskPtr task);
  // The next task; null once the context ended or the queue closed.
  TaskPtr Receive(const runtime::Context& ctx);
  // A task offered right now, or null; never waits.
  TaskPtr TryReceive();
  // Ends every wait; later sends fail and receives return null.
  void Close();

 private:
  struct Offer {
    TaskPtr task;
    runtime::Waiter* sender;
    bool taken = false;
  };
  struct Taker {
    runtime::Waiter* receiver;
    TaskPtr got;
  };
  // Under mu_: the first offer, taken and its sender woken.
  TaskPtr TakeOfferLocked();

  std::mutex mu_;
  std::deque<Offer*> offers_;  // senders waiting, first come first served
  std::deque<Taker*> takers_;  // receivers waiting, first come first served
  bool closed_ = false;
};

}  // namespace sylvane::datatransfer::worker
