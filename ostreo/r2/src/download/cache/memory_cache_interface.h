#pragma once

// Whether a resource's memory cache can take a block of data. Implemented by
// the cache writer and, forwarding, by the download manager; asked by the
// memory-cache flow controller from the range tasks' reading threads, so
// implementations must be thread-safe.

#include <cstdint>
#include <string>

class MemoryCacheInterface {
public:
    virtual ~MemoryCacheInterface() = default;
    // type: the segment number of a playlist entry, -1 for a plain file.
    virtual bool queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size) = 0;
    // Bytes the range tasks handed on that the cache has not taken yet (the
    // queued size they ask with); -1 when this face does not know it.
    virtual int64_t queuedDataSizeForLoad() const { return -1; }
};
