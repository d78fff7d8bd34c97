// Linked into test programs whose pooled loopers do work that leaves
// per-thread state in other libraries (GL drawing, for one). At the end of
// the run, before main returns, the process-wide looper pool is shut down,
// as a host does before it exits: its idle threads end while those libraries
// are whole, and none is left parked for the leak check at exit to walk.

#include <gtest/gtest.h>

#include "ostreo/turbo/task_queue_helper.h"

namespace {

class LooperPoolShutdown final : public ::testing::Environment {
public:
    void TearDown() override { turbo::TaskQueueHelper::getInstance().shutdown(); }
};

[[maybe_unused]] ::testing::Environment* const gLooperPoolShutdown =
    ::testing::AddGlobalTestEnvironment(new LooperPoolShutdown);

}  // namespace
