#pragma once

// A missing byte range of a resource, first and last byte both included: the
// answers of the cache's hole queries, their questions and the schedulers'
// work lists. Plain value; held through refcount_ptr and shared across threads
// only after it is filled.

#include <cstdint>
#include <vector>

#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class DLHole {
public:
    DLHole(int64_t first, int64_t last) : _first(first), _last(last) {}
    int64_t first() const { return _first; }
    int64_t last() const { return _last; }
    int64_t getByteLength() const { return _last - _first + 1; }

private:
    int64_t _first;
    int64_t _last;
};
using DLHolePtr = turbo::refcount_ptr<DLHole>;
using DLHoleList = std::vector<DLHolePtr>;

inline DLHolePtr makeDLHole(int64_t first, int64_t last) { return DLHolePtr(new DLHole(first, last)); }

}  // namespace velora
