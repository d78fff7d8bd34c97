#pragma once

// One variant of a master playlist as the player offers it: picture size,
// the BANDWIDTH text as written and the variant's absolute URL. A plain
// value; any thread.

#include <string>

namespace velora {

struct ResolutionItem {
    int width = 0;
    int height = 0;
    std::string bandwidth;
    std::string url;
};

}  // namespace velora
