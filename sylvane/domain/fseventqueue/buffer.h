#pragma once

// The storage behind a queue's pump. Peek, Pop, Push, NextAttempt,
// InputEnded and Abandon are called only by the pump thread; Length may be
// read from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::fseventqueue {

template <class T>
class Buffer {
 public:
  using Ptr = std::shared_ptr<T>;
  virtual ~Buffer() = default;

  // Events held, in memory and in the store.
  virtual std::int64_t Length() const = 0;
  // The next event to hand out, or null when none is ready now. An error
  // stops the pump.
  virtual clienterror::Result<Ptr> Peek() = 0;
  // Removes `taken`, the event a consumer has just taken (an earlier Peek).
  virtual void Pop(const Ptr& taken) = 0;
  // Stores one event; an error is reported, the event is not lost.
  virtual clienterror::Error Push(Ptr evt) = 0;
  // When Peek gave nothing though events are held: the steady time at which
  // the pump should ask again; nullopt when only a push can change that.
  virtual std::optional<runtime::SteadyTime> NextAttempt() const { return std::nullopt; }
  // No more pushes will come.
  virtual void InputEnded() {}
  // The pump ends; none of what is still held is with a consumer. A store
  // backed buffer writes it back.
  virtual void Abandon() {}
};

}  // namespace sylvane::fseventqueue
