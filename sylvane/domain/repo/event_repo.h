#pragma once

// The persisted buffer behind an event queue: append a list, take back the
// oldest batch (taking removes). Implementations must be thread-safe: the
// queue's pump and producers call it from their own threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::repo {

// The store behind an event queue: append a list, take back a batch.
template <class T>
class EventRepo {
 public:
  virtual ~EventRepo() = default;
  virtual clienterror::Error Clear(const runtime::Context& ctx) = 0;
  virtual std::int64_t GetEvtCount(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<std::vector<std::shared_ptr<T>>> PopEvent(const runtime::Context& ctx, int n) = 0;
  virtual clienterror::Error SaveEventList(const runtime::Context& ctx,
                                           const std::vector<std::shared_ptr<T>>& events) = 0;
};

}  // namespace sylvane::repo
