#pragma once

// The player library's process-wide worker pool. Thread-safe; made on first
// use, joined at exit.

#include "ostreo/turbo/thread_pool.h"

namespace velora {

class VeloraEnv {
public:
    // The process-wide worker pool (0, 1, 6, 15000): no worker at first, at most
    // 6, one idle worker kept, the others ending after 15 s idle. Made on first
    // use, joined at exit.
    static turbo::ThreadPool& threadPool();
};

}  // namespace velora
