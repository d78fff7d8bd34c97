#pragma once

// A byte range of a cached resource, first and last byte both included:
// missing bytes in the answers of the hole queries, wanted bytes in their
// questions. Plain value; held through refcount_ptr and shared across threads
// only after it is filled.

#include <cstdint>
#include <vector>

#include "ostreo/turbo/refcount_ptr.h"

struct DLHole {
    DLHole(int64_t start, int64_t end) : start(start), end(end) {}
    int64_t getByteLength() const { return end - start + 1; }

    int64_t start = 0;
    int64_t end = 0;
};

using DLHoleList = std::vector<turbo::refcount_ptr<DLHole>>;
