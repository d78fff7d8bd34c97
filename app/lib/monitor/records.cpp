/*
 * Fills in default page information for upload records and implements the bounds-checked frame
 * counts, whose size is taken from the array itself.
 */
#include "app/lib/monitor/records.h"

#include "app/lib/monitor/events.h"

namespace app::high_available {

BaseUploadData::BaseUploadData(int64_t timeMs, std::shared_ptr<PageInfoData> page)
    : BaseData(timeMs), pageInfo(std::move(page)) {
    // Tests the member, since the parameter has been moved from. A record made at 1500 without a
    // page gets id "1500" and name "default".
    if (!pageInfo) pageInfo = std::make_shared<PageInfoData>(PageInfoData{std::to_string(timeMs), "default"});
}

std::optional<int64_t> FrameBucket::at(int64_t index) const {
    // Negative indexes are refused before the cast, which would turn -1 into a huge unsigned
    // value.
    if (index < 0 || index >= static_cast<int64_t>(_counts.size())) return std::nullopt;
    return _counts[static_cast<size_t>(index)];
}

void FrameBucket::set(int64_t index, int64_t count) {
    if (index < 0 || index >= static_cast<int64_t>(_counts.size())) return;
    _counts[static_cast<size_t>(index)] = count;
}

bool FrameBucket::isEmpty() const {
    int64_t sum = 0;
    for (int64_t c : _counts) sum += c;
    return sum == 0;
}

std::string FrameBucket::toString() const {
    std::string text = "[";
    for (size_t i = 0; i < _counts.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(_counts[i]);
    }
    return text + "]";
}

}  // namespace app::high_available
