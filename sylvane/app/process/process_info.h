#pragma once

// Facts about a process by id, from /proc: existence, start time in
// milliseconds since the epoch, executable path; and sending it a signal.
// Free functions without state: any thread. `proc` names the proc file
// system's mount, for tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::process {

// A null signal can be delivered, or is refused only for lack of permission.
clienterror::Result<bool> PidExists(pid_t pid);
bool ProcessExists(pid_t pid);

// Field 22 of <proc>/<pid>/stat (clock ticks after boot) plus the boot time
// ("btime" of <proc>/stat). Both round down, so the result is never later
// than the real start.
clienterror::Result<std::int64_t> ProcessStartTimeMs(pid_t pid, const std::filesystem::path& proc = "/proc");

// The target of <proc>/<pid>/exe.
clienterror::Result<std::string> ProcessExePath(pid_t pid, const std::filesystem::path& proc = "/proc");

// This process's executable, absolute.
clienterror::Result<std::string> SelfExePath();

clienterror::Error SendSignal(pid_t pid, int signo);

// The text of a stat line's start-time field (22), after the command name
// in parentheses (which may itself hold blanks and parentheses).
clienterror::Result<std::uint64_t> ParseStartTicks(std::string_view stat_line);

}  // namespace sylvane::app::process
