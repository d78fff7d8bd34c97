/*
 * Hammers one buffer's count from four threads, first through the C++ methods and then through the
 * C view, and expects only the creation reference to remain.
 */
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/pixel_buffer_c_host_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace d2 {
namespace {

TEST(PixelBufferConcurrencyTest, RetainsFromManyThreadsBalance) {
    PixelBufferRef buffer(PixelBuffer::create(2, 2, PixelFormat::kBGRA));
    constexpr int kThreads = 4;
    constexpr int kRounds = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The count can peak at 4 * 10000 + 1. The reference held by the outer scope keeps it
            // above 0, so no thread's release deletes the buffer.
            for (int i = 0; i < kRounds; ++i) buffer->retain();
            for (int i = 0; i < kRounds; ++i) buffer->release();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(buffer->retainCount(), 1);
}

// A C host retaining and releasing on threads of its own.
TEST(PixelBufferConcurrencyTest, CViewRetainsFromManyThreadsBalance) {
    PixelBufferRef buffer(PixelBuffer::create(2, 2, PixelFormat::kBGRA));
    ASSERT_EQ(pixelBufferCHostRetainOnThreads(buffer->cView(), 4, 10000), 0);
    EXPECT_EQ(buffer->retainCount(), 1);
}

}  // namespace
}  // namespace d2
