#pragma once

// One sample of a demuxed stream: where its bytes lie, how many there are,
// its time and its place in the stream's list. Plain value; lists of them are
// filled by the demuxer side and only read by the cache and the schedulers.

#include <cstdint>
#include <memory>
#include <vector>

namespace velora {

struct DLMediaDataEntry {
    int64_t pos = 0;
    int32_t size = 0;
    int64_t timeUs = 0;
    int32_t index = 0;
};
using DLMediaDataEntryPtr = std::shared_ptr<DLMediaDataEntry>;
using DLMediaDataEntryList = std::vector<DLMediaDataEntryPtr>;

}  // namespace velora
