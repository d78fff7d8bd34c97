/*
 * Answers whether a process exists, when it started and which executable it runs, using kill and
 * the /proc tree, and sends signals. Start times combine the tick count in the process's own stat
 * file with the boot time in the system-wide one, giving milliseconds since the epoch that can be
 * compared with file times.
 */
#include "sylvane/app/process/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sylvane::app::process {

namespace {

clienterror::Error ErrnoError(std::string_view what, int err) {
  return clienterror::Plain(std::string(what) + ": " + std::strerror(err));
}

clienterror::Result<std::string> ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  // The stream reports only that it failed, so the reason comes from errno, with ENOENT standing
  // in when that is zero.
  if (!in) return std::unexpected(ErrnoError("open " + p.string(), errno ? errno : ENOENT));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

clienterror::Result<bool> PidExists(pid_t pid) {
  // For kill, zero and negative ids address process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // Signal 0 only probes; EPERM means the process is there but may not be signalled by this user.
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return std::unexpected(ErrnoError("kill", errno));
}

// A failed probe counts as not running.
bool ProcessExists(pid_t pid) { return PidExists(pid).value_or(false); }

clienterror::Result<std::uint64_t> ParseStartTicks(std::string_view line) {
  // The name in parentheses may itself hold spaces and ")": in "7 (a) b) S 1" only the last ")"
  // ends it.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(clienterror::Plain("malformed stat line"));
  std::string_view rest = line.substr(close + 1);
  // Fields after the name start at 3 (state); the start time is field 22.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    // The first word after the name becomes field 3, so field 22 is the twentieth word.
    ++field;
    if (field == 22) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
      if (ec != std::errc() || p != rest.data() + j) break;
      return v;
    }
    i = j;
  }
  return std::unexpected(clienterror::Plain("malformed stat line"));
}

clienterror::Result<std::int64_t> ProcessStartTimeMs(pid_t pid, const std::filesystem::path& proc) {
  SYLVANE_TRY(auto stat, ReadText(proc / std::to_string(pid) / "stat"));
  SYLVANE_TRY(auto ticks, ParseStartTicks(stat));
  SYLVANE_TRY(auto sys, ReadText(proc / "stat"));
  // The leading newline ties the match to the start of a line; the 7 added below skips the matched
  // text up to the number.
  auto pos = sys.find("\nbtime ");
  if (pos == std::string::npos) return std::unexpected(clienterror::Plain("no btime in " + (proc / "stat").string()));
  std::int64_t btime = std::strtoll(sys.c_str() + pos + 7, nullptr, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::unexpected(clienterror::Plain("unknown clock tick rate"));
  // Multiplying before dividing keeps fractions of a second: at 100 ticks per second, a btime of
  // 1000 and 250 ticks give 1,000,000 + 2,500 = 1,002,500.
  return btime * 1000 + static_cast<std::int64_t>(ticks * 1000 / static_cast<std::uint64_t>(hz));
}

clienterror::Result<std::string> ProcessExePath(pid_t pid, const std::filesystem::path& proc) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc / std::to_string(pid) / "exe", ec);
  if (ec) return std::unexpected(clienterror::Plain("readlink exe of " + std::to_string(pid) + ": " + ec.message()));
  return target.string();
}

clienterror::Result<std::string> SelfExePath() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::unexpected(clienterror::Plain("cannot find executable path"));
  return std::filesystem::absolute(target).string();
}

clienterror::Error SendSignal(pid_t pid, int signo) {
  if (::kill(pid, signo) != 0) return ErrnoError("kill", errno);
  return {};
}

}  // namespace sylvane::app::process
