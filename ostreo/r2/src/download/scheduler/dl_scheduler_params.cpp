/*
 * Splits an option text at "&" and passes each well-formed pair straight to the callback, storing
 * nothing.
 */
#include "ostreo/r2/src/download/scheduler/dl_scheduler_params.h"

#include <cstdlib>
#include <vector>

#include "ostreo/r2/src/download/utils/string_utils.h"

namespace velora {

void forEachSchedulerParam(const std::string& text, const std::function<void(std::string_view, int32_t)>& onItem) {
    std::vector<std::string> items;
    StringUtils::splitString(text, items, "&");
    for (const auto& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) continue;
        // The key is a view into the local item and dies with this call's vectors; a callback that
        // keeps it must copy it.
        onItem(std::string_view(item).substr(0, eq), static_cast<int32_t>(std::atoi(item.c_str() + eq + 1)));
    }
}

}  // namespace velora
