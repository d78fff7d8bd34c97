#pragma once

// The standard output of a shell command, for tests that compare with a
// system tool.

#include <array>
#include <cstdio>
#include <string>

namespace testsupport {

inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace testsupport
