#pragma once

// The standard output of a shell command, for tests that compare against an
// outside program (sqlite3, openssl, file, ffmpeg). Tests only; any thread.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace testsupport {

// Runs `command` through the shell; its standard output goes to `out` and
// its exit status comes back (-1 when it could not run or was killed).
inline int RunCommand(const std::string& command, std::string& out) {
  out.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output alone.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  RunCommand(command, out);
  return out;
}

}  // namespace testsupport
