#pragma once

// Process-wide store of freed receive blocks (kBlockBytes of malloc'd memory)
// for the next one to be filled. Blocks freed to glibc at download rates go
// back to the kernel in its heap trims and return as fresh pages: a page
// fault for every 4 KiB a download copies in. Blocks stay plain malloc'd
// memory, so a block may still be freed with free() anywhere. Thread-safe.
//
//   auto* block = static_cast<uint8_t*>(turbo::blockpool::take());
//   ...fill, hand on...
//   turbo::blockpool::give(block);  // where the last holder lets it go

#include <cstddef>

namespace turbo::blockpool {

inline constexpr size_t kBlockBytes = 128 * 1024;
// Enough for a connection's held bytes plus the writer's memory in flight.
inline constexpr size_t kKeptBlocks = 32;

// kBlockBytes or more of malloc'd memory, a kept block when there is one;
// null when out of memory.
void* take();
// Keeps a block of kBlockBytes (as malloc rounds it) while fewer than
// kKeptBlocks are kept; frees it, or any other buffer. Null does nothing.
void give(void* block);
size_t keptCount();
// Frees the kept blocks (tests).
void freeKept();

}  // namespace turbo::blockpool
