#pragma once

// One sample of a demuxed stream as the cache sees it: where its bytes lie,
// how many there are, its time and its place in the stream's list. Plain
// value; lists of them are filled by the demuxer side and only read here.

#include <cstdint>
#include <memory>
#include <vector>

struct DLMediaDataEntry {
    int64_t pos = 0;
    int32_t size = 0;
    int64_t timeUs = 0;
    int32_t index = 0;
};

using DLMediaDataEntryList = std::vector<std::shared_ptr<DLMediaDataEntry>>;
