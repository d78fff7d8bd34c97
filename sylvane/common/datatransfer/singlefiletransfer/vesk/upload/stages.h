#pragma once

// The threads of one upload or download and the context that stops them:
// Stop (and the destructor) cancels the context, then joins every thread,
// so nothing of a transfer still uses its task or file once the owner
// returns. Owned by the thread that runs the transfer; declare it after
// everything its threads use.

#include <functional>
#include <string>
#include <vector>

#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::datatransfer::upload {

class Stages {
 public:
  explicit Stages(const runtime::Context& parent) : cc_(runtime::WithCancel(parent)) {}
  ~Stages() { Stop(); }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  const runtime::Context& ctx() const { return cc_.ctx; }
  void Spawn(std::string name, std::function<void()> fn) { threads_.emplace_back(std::move(name), std::move(fn)); }
  // Waits for the threads to end on their own.
  void Join() {
    for (auto& t : threads_) {
      if (t.Joinable()) t.Join();
    }
  }
  void Stop() {
    cc_.cancel();
    Join();
  }

 private:
  runtime::CancelableContext cc_;
  std::vector<runtime::Thread> threads_;
};

}  // namespace sylvane::datatransfer::upload
