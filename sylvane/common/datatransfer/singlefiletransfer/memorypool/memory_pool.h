#pragma once

// A pool of fixed-size byte buffers. ApplyBuffer takes what is free without
// waiting; WaiteBuffer blocks until it can hand over exactly the count asked
// for, serving waiters by priority, then smaller requests, then earlier
// ones. All operations are thread-safe; each buffer has its own read-write
// lock for its users.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::memorypool {

SYLVANE_ERROR_CODE(errNegativeRead);

class MemBuffer {
 public:
  MemBuffer(int id, std::size_t size) : buf_(size), id_(id) {}

  void Reset();
  void WLock() { lock_.lock(); }
  void WUnlock() { lock_.unlock(); }
  void RLock() { lock_.lock_shared(); }
  void RUnlock() { lock_.unlock_shared(); }
  bool Writable() const { return reader_count_ == 0; }
  std::size_t Len() const { return length_; }
  std::size_t Cap() const { return buf_.size(); }
  std::size_t WritableSize() const { return buf_.size() - length_; }
  int Id() const { return id_; }
  // The filled bytes.
  std::span<const std::byte> Bytes() const { return {buf_.data(), length_}; }
  // Reads from r into the free room until it is full or r ends; a stream
  // that ends early is reported as ErrEOF with the count.
  model::IoResult ReadFrom(model::Reader& r);

 private:
  friend class MemoryPool;
  std::vector<std::byte> buf_;
  std::size_t length_ = 0;
  int last_read_ = 0;
  int id_;
  runtime::SysTime applied_at_{};
  runtime::SysTime freed_at_{};
  std::int32_t reader_count_ = 0;
  std::shared_mutex lock_;
};

using MemBufferPtr = std::shared_ptr<MemBuffer>;

class MemoryPool {
 public:
  MemoryPool(std::size_t buffer_size, int resident, int max_temp, std::shared_ptr<runtime::Clock> clock);
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Takes up to n free buffers; never waits, may return fewer or none.
  std::vector<MemBufferPtr> ApplyBuffer(int n);
  // Blocks until n buffers are free and hands over exactly n. A request for
  // more buffers than the pool holds returns an empty list at once.
  std::vector<MemBufferPtr> WaiteBuffer(int n, int priority = 0);
  // Takes the buffers back and serves the waiters that can now be served.
  [[nodiscard]] clienterror::Error ReturnBuffer(const std::vector<MemBufferPtr>& bufs);
  [[nodiscard]] clienterror::Error Release();
  std::size_t BufferSize() const { return buffer_size_; }
  // Callers blocked in WaiteBuffer.
  std::size_t WaiterCount();

 private:
  struct Waiter;
  std::vector<MemBufferPtr> TakeLocked(int n);
  void ServeLocked();

  std::size_t buffer_size_;
  int resident_;
  int max_temp_;  // kept for the caller's bookkeeping; the pool never grows
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex mu_;
  std::deque<MemBufferPtr> available_;
  std::map<int, MemBufferPtr> in_use_;
  std::vector<Waiter*> waiters_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace sylvane::datatransfer::memorypool
