#include "sylvane/common/runtime/select.h"

#include <memory>

namespace sylvane::runtime {

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  Case c;
  c.source = ctx.Done().Source();
  c.take = [ctx] { return ctx.IsDone(); };
  c.run = [fn = std::move(fn)] {
    if (fn) fn();
  };
  cases_.push_back(std::move(c));
  return *this;
}

std::optional<std::size_t> Select::TakeReady() {
  const std::size_t n = cases_.size();
  if (n == 0) return std::nullopt;
  const std::size_t start = next_start_++ % n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (cases_[i].take()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::Poll() {
  auto i = TakeReady();
  if (i) cases_[*i].run();
  return i;
}

std::size_t Select::Wait() {
  Waiter w;
  std::vector<std::unique_ptr<ScopedAttach>> attached;
  attached.reserve(cases_.size());
  for (auto& c : cases_) attached.push_back(std::make_unique<ScopedAttach>(c.source, &w));

  // Counted as a receiver on every watched channel while waiting; the count
  // is dropped before the handler runs, so a capacity-0 TrySend never waits
  // on a Select that has already chosen another case.
  struct WaitingMark {
    std::vector<Case>& cases;
    bool on = true;
    explicit WaitingMark(std::vector<Case>& cs) : cases(cs) {
      for (auto& c : cases) {
        if (c.waiting) c.waiting(1);
      }
    }
    void Drop() {
      if (!on) return;
      on = false;
      for (auto& c : cases) {
        if (c.waiting) c.waiting(-1);
      }
    }
    ~WaitingMark() { Drop(); }
  } mark(cases_);

  for (;;) {
    if (auto i = TakeReady()) {
      mark.Drop();
      attached.clear();
      cases_[*i].run();
      return *i;
    }
    w.Wait();
  }
}

}  // namespace sylvane::runtime
