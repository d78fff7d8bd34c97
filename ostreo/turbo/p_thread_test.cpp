#include "ostreo/turbo/p_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "ostreo/turbo/test_support.h"

// The sanitizers' allocator hooks; absent (null) in a build without one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*)) __attribute__((weak));

namespace turbo {
namespace {

using testkit::Gate;
using testkit::waitUntil;

// Heap blocks not yet freed, with the thread that took each, recorded while
// `gRecording` is set.
struct Block {
    std::atomic<const volatile void*> ptr{nullptr};
    std::atomic<size_t> size{0};
    std::atomic<pid_t> tid{0};
};
constexpr size_t kBlocks = 1 << 14;
Block gBlocks[kBlocks];
std::atomic<size_t> gBlockCount{0};
std::atomic<bool> gRecording{false};

void onMalloc(const volatile void* ptr, size_t size) {
    if (!gRecording.load(std::memory_order_acquire)) return;
    const size_t i = gBlockCount.fetch_add(1);
    if (i >= kBlocks) return;
    gBlocks[i].size.store(size);
    gBlocks[i].tid.store(::gettid());
    gBlocks[i].ptr.store(ptr);
}

void onFree(const volatile void* ptr) {
    if (!gRecording.load(std::memory_order_acquire)) return;
    const size_t n = std::min(gBlockCount.load(), kBlocks);
    for (size_t i = 0; i < n; ++i) {
        const volatile void* expected = ptr;
        gBlocks[i].ptr.compare_exchange_strong(expected, nullptr);
    }
}

std::vector<size_t> blocksLeftBy(pid_t tid) {
    std::vector<size_t> sizes;
    const size_t n = std::min(gBlockCount.load(), kBlocks);
    for (size_t i = 0; i < n; ++i) {
        if (gBlocks[i].tid.load() == tid && gBlocks[i].ptr.load() != nullptr) sizes.push_back(gBlocks[i].size.load());
    }
    return sizes;
}

// Pooled loopers run until the process ends. What a thread's start leaves on
// the heap that only its own stack points to is reported as lost at exit
// whenever the leak checker misses that stack, so the start leaves nothing.
TEST(PThreadTest, AStartedThreadHoldsNoHeapBlockOfItsStart) {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "needs a sanitizer's allocator hooks";
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    ASSERT_TRUE(installed);

    // A name no string keeps inline, and one that does.
    for (const std::string& name : {std::string("velora_VTrack107408542138512"), std::string("velora_AUnit")}) {
        SCOPED_TRACE(name);
        std::atomic<pid_t> bodyTid{0};
        Gate release;
        gBlockCount.store(0);
        gRecording.store(true, std::memory_order_release);
        PThread thread(
            [&] {
                gRecording.store(false, std::memory_order_release);
                bodyTid.store(::gettid());
                release.wait();
            },
            name);
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(waitUntil([&] { return bodyTid.load() != 0; }));
        EXPECT_EQ(blocksLeftBy(bodyTid.load()), std::vector<size_t>{});
        EXPECT_LT(gBlockCount.load(), kBlocks);
        EXPECT_EQ(thread.name(), name);
        release.open();
        thread.join();
    }
}

}  // namespace
}  // namespace turbo
