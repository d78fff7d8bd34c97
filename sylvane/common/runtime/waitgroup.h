#pragma once

// Waits for a set of workers to finish: Add before starting each, Done when
// each ends, Wait for the count to reach zero. Any thread may call any of
// them; once Wait has returned, the last Done no longer touches the group, so
// the owner may destroy it at once.

#include <cstdint>
#include <memory>

#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {

class WaitGroup {
 public:
  WaitGroup();
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count that would drop below zero is a programming error: raises Panic.
  void Add(std::int64_t delta = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when the context ended before the count reached zero.
  bool Wait(const Context& ctx);
  std::int64_t Count() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace sylvane::runtime
