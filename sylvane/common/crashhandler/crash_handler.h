// Turns a failure caught at the top of the start-up path into a crash file
// and three log records, keeping at most ten crash files of one name, and
// writes out every open log before the process goes. Called by the thread
// that caught the failure; it catches nothing itself and reports nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::crashhandler {

inline constexpr std::string_view kCrashType = "Crash";
inline constexpr std::size_t kCrashFileMaxNum = 10;
inline constexpr std::size_t kFullStackLimit = 65536;

struct Options {
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  // Gives the log shipper time to send the records before the process ends.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    runtime::SystemClock()->SleepFor(d);
  };
};

// Writes "Crash_<name>_<Y_M_D_h_m_s>_<ns>" in `dir` and logs the crash.
// Reports nothing to the caller; every failure is logged.
void CrashHandler(const std::filesystem::path& dir, std::string_view name, const clienterror::Value& reason,
                  const Options& opts = {});

// The path of a new crash file, from the local time on `clock`.
std::filesystem::path GetFilePath(const std::filesystem::path& dir, std::string_view type, std::string_view name,
                                  runtime::Clock& clock);

// Removes the oldest crash files of that type and name so that the next one
// makes ten. Only regular files count and are removed: a directory, link or
// other entry with a matching name is left alone.
void FileNumController(const std::filesystem::path& dir, std::string_view type, std::string_view name);

// True for the names this handler writes for `type` and `name`, and no other
// (a longer name sharing the prefix does not match).
bool IsCrashFileName(std::string_view file_name, std::string_view type, std::string_view name);

// The calling thread's stack, one frame a line.
std::string RoutineStack();
// Every thread of the process: the calling thread's frames, then each other
// thread's id, name and state; cut at kFullStackLimit bytes.
std::string FullStack();

}  // namespace sylvane::crashhandler
