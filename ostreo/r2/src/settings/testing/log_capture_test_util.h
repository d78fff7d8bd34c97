#pragma once

// Test helper: counting captured log lines by level. Test code only.

#include <string>

#include "ostreo/turbo/test_support.h"

namespace velora::testkit {

using turbo::testkit::LogCapture;

// Captured lines of one level letter ("D", "I", "W", "E") that hold the text.
inline int countAt(const LogCapture& log, const char* letter, const std::string& text) {
    const std::string tag = std::string("[") + letter + "]";
    int n = 0;
    for (const std::string& line : log.matching(text)) n += line.find(tag) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace velora::testkit
