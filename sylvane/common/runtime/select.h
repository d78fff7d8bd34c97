#pragma once

// Waiting on several channels (and contexts) at once. Exactly one ready case
// runs per Wait/Poll; items of the other channels stay where they are, so
// nothing is lost. Ready cases are tried from a rotating start so no
// channel starves another. A Select belongs to the thread that builds and
// waits on it; the channels and contexts it watches may be shared.
//
//   Select sel;
//   sel.Receive(events, [&](auto e) { ... })   // e: std::expected<Event, ChanError>
//      .Receive(stop, [&](std::expected<int, ChanError> s) { ... })
//      .Done(ctx, [&] { ... });
//   sel.Wait();

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {

class Select {
 public:
  // The handler gets the item, or kClosed once the channel is closed and
  // drained (a closed channel is always ready, as an empty one never is).
  // The handler may be null (the item is taken and dropped). It runs after
  // the Select has stopped counting as a receiver on its channels.
  // clang-format off
  template <class T, class F>
    requires std::is_null_pointer_v<std::decay_t<F>> || std::is_invocable_v<F&, std::expected<T, ChanError>>
  Select& Receive(Channel<T> ch, F&& fn) {
    // clang-format on
    auto got = std::make_shared<std::optional<std::expected<T, ChanError>>>();
    Case c;
    c.source = ch.Source();
    c.take = [ch, got]() mutable {
      auto r = ch.TryReceive();
      if (!r && r.error() == ChanError::kEmpty) return false;
      got->emplace(std::move(r));
      return true;
    };
    if constexpr (!std::is_null_pointer_v<std::decay_t<F>>) {
      c.run = [got, fn = std::forward<F>(fn)]() mutable {
        auto r = std::move(**got);
        got->reset();
        fn(std::move(r));
      };
    } else {
      c.run = [got] { got->reset(); };
    }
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
    std::function<bool()> take;  // claims the case's item or event if ready
    std::function<void()> run;   // then hands it to the handler
    std::function<void(int)> waiting;
  };
  // Claims one ready case without running its handler.
  std::optional<std::size_t> TakeReady();

  std::vector<Case> cases_;
  std::size_t next_start_ = 0;
};

}  // namespace sylvane::runtime
