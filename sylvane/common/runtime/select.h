#pragma once

// Waiting on several channels (and contexts) at once. Exactly one ready case
// runs per Wait/Poll; items of the other channels stay where they are, so
// nothing is lost. Ready cases are tried from a rotating start so no
// channel starves another.
//
//   Select sel;
//   sel.Receive(events, [&](std::expected<Event, ChanError> e) { ... })
//      .Receive(stop, [&](auto) { ... })
//      .Done(ctx, [&] { ... });
//   sel.Wait();

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {

class Select {
 public:
  // The handler gets the item, or kClosed once the channel is closed and
  // drained (a closed channel is always ready, as an empty one never is).
  template <class T>
  Select& Receive(Channel<T> ch, std::function<void(std::expected<T, ChanError>)> fn) {
    Case c;
    c.source = ch.Source();
    c.fire = [ch, fn = std::move(fn)]() mutable {
      auto r = ch.TryReceive();
      if (!r && r.error() == ChanError::kEmpty) return false;
      if (fn) fn(std::move(r));
      return true;
    };
    c.waiting = [ch](int d) { ch.AddWaitingReceiver(d); };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Ready once the context is done.
  Select& Done(const Context& ctx, std::function<void()> fn);

  // Blocks until one case is ready, runs its handler, returns its index (the
  // order in which cases were added). Blocks forever with no case that can
  // become ready.
  std::size_t Wait();
  // Runs one ready case if there is one; nullopt otherwise.
  std::optional<std::size_t> Poll();

 private:
  struct Case {
    WaitSource* source = nullptr;
    std::function<bool()> fire;
    std::function<void(int)> waiting;
  };
  std::vector<Case> cases_;
  std::size_t next_start_ = 0;
};

}  // namespace sylvane::runtime
