#pragma once

// The scripted stand-in of the player library for one test executable: it
// is found through LD_LIBRARY_PATH, which the loader reads only at start, so
// an executable that includes this header starts itself again with the
// stand-in's folder (tests/fake-ostreo beside it) in front. Include it from
// exactly one source of the executable. Test-thread only.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/lumette/velora_binding.h"
#include "tests/lumette/fake_ostreo.h"

namespace lumettetest {

inline std::string ExeDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// The stand-in is found through LD_LIBRARY_PATH, which the loader reads only
// at start: the test executable starts itself again with it set.
[[gnu::constructor, gnu::used]] static void UseTheStandIn() {
  if (std::getenv("LUMETTE_TEST_STAND_IN") != nullptr) return;
  const std::string dir = ExeDir() + "/fake-ostreo";
  const char* old = std::getenv("LD_LIBRARY_PATH");
  setenv("LD_LIBRARY_PATH", (dir + (old != nullptr ? ":" + std::string(old) : "")).c_str(), 1);
  setenv("LUMETTE_TEST_STAND_IN", "1", 1);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("execv");
}

inline FakeOstreoControl* Fake() {
  static FakeOstreoControl* control = [] {
    void* handle = dlopen(velora::kVeloraLibraryName, RTLD_NOW);
    if (handle == nullptr) return static_cast<FakeOstreoControl*>(nullptr);
    auto get = reinterpret_cast<FakeOstreoControl* (*)()>(dlsym(handle, "fakeOstreoControl"));
    return get != nullptr ? get() : nullptr;
  }();
  return control;
}

inline FakeOstreoCounters Counters() {
  FakeOstreoCounters c{};
  Fake()->counters(&c);
  return c;
}

}  // namespace lumettetest
