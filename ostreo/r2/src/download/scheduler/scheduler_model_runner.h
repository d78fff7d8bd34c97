#pragma once

// Drives a randomized scheduler model: seeded runs of noisy steps, then quiet
// steps until the model is complete. A model is made from a seed and offers
// step (bool noisy), quiet, complete and describe, and may offer checkFinished
// for what must hold once it is complete. Seeds are printed; the environment
// variable named by the caller replays one. Test code only.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace velora::schedtest {

template <class Model>
void runSchedulerModel(const char* seedVariable, const std::string& name) {
    const char* fixed = std::getenv(seedVariable);
    uint64_t base = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    const int runs = fixed != nullptr ? 1 : 40;
    for (int run = 0; run < runs; ++run) {
        uint64_t seed = base + static_cast<uint64_t>(run);
        std::cout << name << " seed " << seed << "\n";
        SCOPED_TRACE("seed " + std::to_string(seed));
        Model model(seed);
        for (int i = 0; i < 600; ++i) {
            model.step(true);
            if (::testing::Test::HasFatalFailure()) return;
        }
        model.quiet();
        int steps = 0;
        while (!model.complete() && steps < 20000) {
            model.step(false);
            if (::testing::Test::HasFatalFailure()) return;
            ++steps;
        }
        ASSERT_TRUE(model.complete()) << model.describe();
        if constexpr (requires { model.checkFinished(); }) model.checkFinished();
        std::cout << "  " << model.describe() << " after " << steps << " quiet steps\n";
    }
}

}  // namespace velora::schedtest
