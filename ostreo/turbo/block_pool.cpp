#include "ostreo/turbo/block_pool.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace turbo::blockpool {

namespace {

// malloc's rounding and an mmap'd chunk's page.
constexpr size_t kBlockSlackBytes = 16 * 1024;

struct KeptBlocks {
    std::mutex mutex;
    std::vector<void*> blocks;
};

KeptBlocks& keptBlocks() {
    // Never destroyed: threads may give blocks back during exit.
    static auto* kept = new KeptBlocks();
    return *kept;
}

}  // namespace

void* take() {
    KeptBlocks& kept = keptBlocks();
    {
        std::lock_guard lock(kept.mutex);
        if (!kept.blocks.empty()) {
            void* block = kept.blocks.back();
            kept.blocks.pop_back();
            return block;
        }
    }
    return std::malloc(kBlockBytes);
}

void give(void* block) {
    if (block == nullptr) return;
    // A buffer shrunk to its bytes, or one of another size, is not a block:
    // what is kept stays near kKeptBlocks * kBlockBytes.
    const size_t usable = malloc_usable_size(block);
    if (usable >= kBlockBytes && usable <= kBlockBytes + kBlockSlackBytes) {
        KeptBlocks& kept = keptBlocks();
        std::lock_guard lock(kept.mutex);
        if (kept.blocks.size() < kKeptBlocks) {
            kept.blocks.push_back(block);
            return;
        }
    }
    std::free(block);
}

size_t keptCount() {
    KeptBlocks& kept = keptBlocks();
    std::lock_guard lock(kept.mutex);
    return kept.blocks.size();
}

void freeKept() {
    std::vector<void*> blocks;
    {
        KeptBlocks& kept = keptBlocks();
        std::lock_guard lock(kept.mutex);
        blocks.swap(kept.blocks);
    }
    for (void* block : blocks) std::free(block);
}

}  // namespace turbo::blockpool
