#include "ostreo/r2/src/download/manager/dl_manager.h"

#include <gtest/gtest.h>

namespace {

TEST(DLManagerTest, NewManagerIsNotStarted) {
    auto manager = std::make_shared<dl::DLManager>("key", nullptr, nullptr);
    EXPECT_EQ(manager->state(), 0);
}

}  // namespace
