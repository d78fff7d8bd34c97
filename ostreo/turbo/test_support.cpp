#include "ostreo/turbo/test_support.h"

#include <fstream>

namespace turbo::testing {

std::string kernelThreadName(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace turbo::testing
