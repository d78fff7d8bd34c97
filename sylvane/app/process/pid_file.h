#pragma once

// The PID file that keeps one engine running per executable: "sylvane.pid"
// beside the executable, holding the owner's id in decimal and nothing else.
// Every step opens the file and holds an exclusive flock on it; a start
// holds the lock across its check, truncation and write, so of two starts
// at the same moment exactly one wins. A file is removed only under its lock
// and only while the path still names the locked file, and a start re-checks
// that after locking, so a removal never lets a second start through.
// Functions may be called from any thread; a PIDFile is a value.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::process {

SYLVANE_ERROR_CODE(ErrProcessNotFound);
SYLVANE_ERROR_CODE(ERRFileAlreadyExists);
SYLVANE_ERROR_CODE(ErrInvalidPid);
SYLVANE_ERROR_CODE(ErrPIDNotEqual);

inline constexpr std::string_view kPidFileName = "sylvane.pid";

class PIDFile {
 public:
  PIDFile(std::string path, pid_t pid) : path_(std::move(path)), cur_pid_(pid) {}
  pid_t GetPid() const { return cur_pid_; }
  const std::string& Path() const { return path_; }
  // Deletes the file only while it holds GetPid() ("PIDNotEqual" logged and
  // ErrPIDNotEqual otherwise). A missing file gives its not-found error.
  clienterror::Error Remove() const;

 private:
  std::string path_;
  pid_t cur_pid_;
};

// What a recorded id stands for.
enum class Holder {
  kLive,      // a live process of this executable started before the file was written
  kGone,      // no such process
  kReused,    // the id belongs to a process that started after the write
  kOtherExe,  // the id belongs to another executable
  kInvalid,   // the content is not a decimal id
};

// Facts used to judge a recorded id; injectable for tests.
struct ProcessFacts {
  std::function<clienterror::Result<bool>(pid_t)> exists;
  std::function<clienterror::Result<std::int64_t>(pid_t)> start_time_ms;
  std::function<clienterror::Result<std::string>(pid_t)> exe_path;
  std::function<clienterror::Result<std::string>()> self_exe_path;
};
// The real facts from /proc.
const ProcessFacts& SystemFacts();

// Judges the content of a PID file written at `file_mtime_ms`. Errors: the
// start time or an executable path could not be read.
clienterror::Result<Holder> Classify(std::string_view content, std::int64_t file_mtime_ms, const ProcessFacts& facts,
                                     pid_t* recorded);

// Start: refuses with ERRFileAlreadyExists while a live process of this
// executable holds the file (or when that cannot be told), else writes
// `pid` in place of whatever is there.
clienterror::Result<PIDFile> NewPIDFile(const std::string& path, pid_t pid, const ProcessFacts& facts = SystemFacts());

// Stop: the PIDFile of the live holder. A stale file is removed (one with
// invalid content is kept); both give errors that are ErrProcessNotFound.
clienterror::Result<PIDFile> OpenPIDFile(const std::string& path, const ProcessFacts& facts = SystemFacts());

// The engine process: its id and its PID file.
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t GetPid() const = 0;
  // Blocks until HUP, INT, TERM or QUIT (which the caller must have blocked
  // in every thread), logs "ProcessExit", runs `stop` and then removes the
  // PID file if it still holds this id.
  virtual void GracefullyExit(const std::function<clienterror::Error()>& stop) = 0;
  // Sends TERM.
  virtual clienterror::Error Terminate() = 0;
};

// Start: "NewProcessFailed" is logged on failure.
clienterror::Result<std::unique_ptr<Process>> NewProcessWithPidFile(const std::string& path);
// Stop: "EvtAppStopFailed" is logged on failure.
clienterror::Result<std::unique_ptr<Process>> LoadProcessWithPidFile(const std::string& path);

// The signal's name as the host reads it in "ProcessExit" ("terminated").
std::string SignalText(int signo);

}  // namespace sylvane::app::process
