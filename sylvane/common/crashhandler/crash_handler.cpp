#include "sylvane/common/crashhandler/crash_handler.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sylvane/common/clienterror/stack.h"
#include "sylvane/common/log/logger.h"

namespace sylvane::crashhandler {
namespace {

namespace fs = std::filesystem;

std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // write failures are not reported
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string RoutineStack() {
  const auto pcs = clienterror::CaptureReturnAddresses(1, 128);
  std::string out;
  for (const auto& frame : clienterror::SymbolizeFrames(pcs)) {
    out += frame;
    out += '\n';
  }
  return out;
}

std::string FullStack() {
  const long self = ::syscall(SYS_gettid);
  std::string out = fmt::format("thread {} [{}] running:\n", self, ReadFirstLine("/proc/thread-self/comm"));
  out += RoutineStack();
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string id = e.path().filename().string();
    if (AllDigits(id)) tids.push_back(std::stol(id));
  }
  std::sort(tids.begin(), tids.end());
  // Other threads cannot be unwound from here; what the kernel tells of
  // them (name, state, where they wait) is what the file keeps.
  for (long tid : tids) {
    if (tid == self) continue;
    const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
    std::string state;
    {
      std::ifstream in(task / "status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("State:", 0) == 0) state = line.substr(line.find_first_not_of(" \t", 6));
      }
    }
    out += fmt::format("\nthread {} [{}] {}:\n", tid, ReadFirstLine(task / "comm"), state);
    const std::string wchan = ReadFirstLine(task / "wchan");
    if (!wchan.empty() && wchan != "0") out += fmt::format("waiting in {}\n", wchan);
    if (out.size() >= kFullStackLimit) break;
  }
  if (out.size() > kFullStackLimit) out.resize(kFullStackLimit);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

bool IsCrashFileName(std::string_view file_name, std::string_view type, std::string_view name) {
  const std::string prefix = fmt::format("{}_{}_", type, name);
  if (file_name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = file_name.substr(prefix.size());
  // year_month_day_hour_minute_second_nanoseconds
  constexpr std::size_t kWidths[] = {4, 2, 2, 2, 2, 2, 0};
  for (std::size_t i = 0; i < std::size(kWidths); ++i) {
    const std::size_t cut = i + 1 < std::size(kWidths) ? rest.find('_') : rest.size();
    if (cut == std::string_view::npos) return false;
    const std::string_view part = rest.substr(0, cut);
    if (!AllDigits(part)) return false;
    if (kWidths[i] != 0 ? part.size() != kWidths[i] : part.size() > 9) return false;
    rest.remove_prefix(std::min(rest.size(), cut + 1));
  }
  return true;
}

fs::path GetFilePath(const fs::path& dir, std::string_view type, std::string_view name, runtime::Clock& clock) {
  const auto now = clock.Now();
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &local);
  // The clock is read again for the sub-second part.
  const auto again = clock.Now().time_since_epoch();
  const auto nanos = (again - std::chrono::duration_cast<std::chrono::seconds>(again)).count();
  return dir / fmt::format("{}_{}_{}_{}", type, name, stamp, (nanos + 1'000'000'000) % 1'000'000'000);
}

void FileNumController(const fs::path& dir, std::string_view type, std::string_view name) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::Errorf("GetCrashFileListFailed", log::String("Path", dir.string()),
                log::Error(clienterror::Plain(ec.message())));
    return;
  }
  // Only regular files are crash files: a directory, link or other special
  // entry that happens to match the name pattern is never removed (nor
  // counted), and nothing is removed recursively.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular && !type_ec) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) {  // a listing cut short is not pruned from
    log::Errorf("GetCrashFileListFailed", log::String("Path", dir.string()),
                log::Error(clienterror::Plain(ec.message())));
    return;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> crash;
  for (auto& n : names) {
    if (IsCrashFileName(n, type, name)) crash.push_back(std::move(n));
  }
  if (crash.size() < kCrashFileMaxNum) return;
  const std::size_t drop = crash.size() - kCrashFileMaxNum + 1;
  for (std::size_t i = 0; i < drop; ++i) {
    const fs::path p = dir / crash[i];
    // Checked again right before removal: the entry may have been replaced.
    std::error_code type_ec;
    if (fs::symlink_status(p, type_ec).type() != fs::file_type::regular) continue;
    fs::remove(p, ec);
    if (ec) {
      log::Errorf("RemoveCrashFileFailed", log::String("Path", p.string()),
                  log::Error(clienterror::Plain(ec.message())));
    }
  }
}

void CrashHandler(const fs::path& dir, std::string_view name, const clienterror::Value& reason, const Options& opts) {
  const std::string routine = RoutineStack();
  const std::string full = FullStack();

  struct LogOnExit {
    const clienterror::Value& reason;
    const std::string& routine;
    const std::string& full;
    const Options& opts;
    ~LogOnExit() {
      log::Errorf("Crash", log::Any("Error", reason));
      log::Errorf("Crash", log::String("RoutineStack", routine));
      log::Errorf("Crash", log::String("FullStack", full));
      (void)log::GetDefaultLogger().Flush();
      // The process ends next: every other open log is written out too.
      (void)log::FlushOpenSinks();
      if (opts.pause) opts.pause(std::chrono::milliseconds(500));
    }
  } log_on_exit{reason, routine, full, opts};

  FileNumController(dir, kCrashType, name);
  const fs::path path = GetFilePath(dir, kCrashType, name, *opts.clock);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    log::Errorf("OpenCrashFileFailed", log::String("Path", path.string()),
                log::Error(clienterror::Plain(ec.message())));
    return;
  }
  WriteAll(fd, fmt::format("Crash reason: {}\n", reason.Text()));
  WriteAll(fd, "\nCrash routine:\n");
  WriteAll(fd, routine);
  WriteAll(fd, "\n");
  WriteAll(fd, full);
  ::close(fd);
}

}  // namespace sylvane::crashhandler
