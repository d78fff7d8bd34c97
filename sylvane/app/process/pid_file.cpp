/*
 * Claims, checks and releases a file that records which process of an executable is running.
 * Starting and stopping both go through LockedFile, read the content and let Classify weigh the
 * recorded id against facts about running processes; a start then overwrites the file or gives up,
 * and a stop returns the holder or unlinks a stale file. The lock lasts until the LockedFile goes
 * out of scope, so reading, judging and changing are one step to others that take the lock. The
 * Process object on top waits for a signal, runs the caller's stop and removes the file last.
 */
#include "sylvane/app/process/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "sylvane/app/process/process_info.h"
#include "sylvane/common/log/logger.h"

namespace sylvane::app::process {

namespace {

clienterror::Error PathError(std::string_view op, const std::string& path, int err) {
  return clienterror::Plain(std::string(op) + " " + path + ": " + std::strerror(err));
}

// An open file with its exclusive lock, released and closed on destruction.
class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

  // Opens and locks; retries while the path was replaced or removed between
  // the open and the lock, so the lock held is the lock of the file at path.
  clienterror::Error Open(const std::string& path, int flags) {
    // The bound turns a path that keeps being replaced into EAGAIN instead of an endless loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        // Saved at once, since building the message may change errno; OpenPIDFile later asks
        // Errno() whether the file was simply missing.
        errno_ = errno;
        return PathError("open", path, errno_);
      }
      int rc;
      do {
        // Waits for the current holder; a signal handler can interrupt the wait, which is then
        // resumed.
        rc = ::flock(fd_, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        errno_ = errno;
        ::close(fd_);
        // Cleared so that the destructor does not close a descriptor number another thread may
        // have been given since.
        fd_ = -1;
        return PathError("Lock", path, errno_);
      }
      struct stat held {
      }, named{};
      // Whoever waited in flock while the holder unlinked the file now owns the lock of a nameless
      // file, which excludes nobody. Inode numbers are unique only within one device, so both
      // numbers must match.
      if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        // Taken under the lock and before Replace can change it, as Classify compares process
        // start times with it. Nanoseconds are cut to milliseconds: 12 s and 345,678,901 ns give
        // 12345.
        mtime_ms_ = static_cast<std::int64_t>(held.st_mtim.tv_sec) * 1000 + held.st_mtim.tv_nsec / 1'000'000;
        return {};
      }
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      fd_ = -1;
      // With O_CREAT the next attempt makes a new file; without it a vanished path is final and
      // reported as ENOENT.
      if (!(flags & O_CREAT) && ::access(path.c_str(), F_OK) != 0) {
        errno_ = ENOENT;
        return PathError("open", path, ENOENT);
      }
    }
    errno_ = EAGAIN;
    return PathError("Lock", path, EAGAIN);
  }

  clienterror::Result<std::string> ReadAll(const std::string& path) const {
    std::string out;
    char buf[256];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(PathError("read", path, errno));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
      // Checked after each append, so with full reads of 256 bytes it stops at 4,352 bytes, the
      // first size above the limit.
      if (out.size() > 4096) break;  // no id is that long
    }
    return out;
  }

  clienterror::Error Replace(const std::string& path, std::string_view text) const {
    // Truncating first keeps the tail of a longer old text from following the new id. If the write
    // then fails, the file may be left empty, which NewPIDFile takes as free.
    if (::ftruncate(fd_, 0) != 0) return PathError("write", path, errno);
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take fewer bytes than offered; done is both the count so far and the next
      // offset.
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("write", path, errno);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Unlinks the path; the lock is still held, and later openers that got
  // the old file notice the change after locking.
  clienterror::Error Unlink(const std::string& path) const {
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }

  int Errno() const { return errno_; }
  std::int64_t MtimeMs() const { return mtime_ms_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  std::int64_t mtime_ms_ = 0;
};

// The writer's form exactly; the reader also takes a sign.
std::optional<pid_t> ParsePid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must reach the end of the text, so "1000\n" is refused for its newline.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  // "99999999999" fits a long long but not a pid_t, and would turn into another id if cast.
  if (v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(neg ? -v : v);
}

class ProcessImpl final : public Process {
 public:
  explicit ProcessImpl(PIDFile file) : file_(std::move(file)) {}
  pid_t GetPid() const override { return file_.GetPid(); }
  clienterror::Error Terminate() override { return SendSignal(file_.GetPid(), SIGTERM); }
  void GracefullyExit(const std::function<clienterror::Error()>& stop) override;

 private:
  PIDFile file_;
};

void ProcessImpl::GracefullyExit(const std::function<clienterror::Error()>& stop) {
  struct RemoveOnExit {
    // Runs after stop has returned, even with an error, so the file keeps naming this process
    // while it winds down.
    const PIDFile& f;
    ~RemoveOnExit() { (void)f.Remove(); }
  } remove{file_};
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  // sigwait takes pending signals, so they must be blocked first. The call changes only this
  // thread's mask; threads already running keep theirs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  log::Infof("ProcessExit", log::String("Signal", SignalText(signo)));
  if (auto err = stop()) log::Errorf("EvtProcessStopFailed", log::Error(err));
}

}  // namespace

const ProcessFacts& SystemFacts() {
  static const ProcessFacts facts{
      .exists = [](pid_t pid) { return PidExists(pid); },
      .start_time_ms = [](pid_t pid) { return ProcessStartTimeMs(pid); },
      .exe_path = [](pid_t pid) { return ProcessExePath(pid); },
      .self_exe_path = [] { return SelfExePath(); },
  };
  return facts;
}

// The checks build on each other: a process that is gone has neither a start time nor an
// executable to ask for. The id is handed out through recorded as soon as it parses, whatever the
// verdict.
clienterror::Result<Holder> Classify(std::string_view content, std::int64_t file_mtime_ms, const ProcessFacts& facts,
                                     pid_t* recorded) {
  auto pid = ParsePid(content);
  if (!pid) return Holder::kInvalid;
  if (recorded) *recorded = *pid;
  SYLVANE_TRY(bool exists, facts.exists(*pid));
  if (!exists) return Holder::kGone;
  SYLVANE_TRY(auto started, facts.start_time_ms(*pid));
  // The writer must have been running when it wrote. With a file time of 1000, a start at 0 may be
  // the writer, while a start at 1001 means the id was given out again; equal times pass.
  if (started > file_mtime_ms) return Holder::kReused;
  SYLVANE_TRY(auto exe, facts.exe_path(*pid));
  SYLVANE_TRY(auto self, facts.self_exe_path());
  return exe == self ? Holder::kLive : Holder::kOtherExe;
}

clienterror::Error PIDFile::Remove() const {
  LockedFile f;
  if (auto err = f.Open(path_, O_RDONLY)) return err;
  SYLVANE_TRY(auto content, f.ReadAll(path_));
  // Compares text, not numbers: "+1000" is live to Classify but does not match id 1000 here.
  if (content != std::to_string(cur_pid_)) {
    log::Infof("PIDNotEqual", log::Int64("Pid", cur_pid_), log::String("Content", content));
    return clienterror::New(ErrPIDNotEqual, "FailToValidatePIDFile");
  }
  return f.Unlink(path_);
}

clienterror::Result<PIDFile> NewPIDFile(const std::string& path, pid_t pid, const ProcessFacts& facts) {
  LockedFile f;
  if (auto err = f.Open(path, O_RDWR | O_CREAT)) {
    return std::unexpected(clienterror::Wrap(ERRFileAlreadyExists, err, "FailToOpenPIDFile"));
  }
  auto content = f.ReadAll(path);
  if (!content) return std::unexpected(clienterror::Wrap(ERRFileAlreadyExists, content.error(), "FailToReadPIDFile"));
  // Empty content is what O_CREAT has just made, so there is no holder to judge.
  if (!content->empty()) {
    auto holder = Classify(*content, f.MtimeMs(), facts, nullptr);
    if (!holder) {
      return std::unexpected(clienterror::Wrap(ERRFileAlreadyExists, holder.error(), "FailToValidatePIDFile"));
    }
    // Every other verdict, including kInvalid, falls through and is overwritten under the same
    // lock.
    if (*holder == Holder::kLive) return std::unexpected(ERRFileAlreadyExists);
  }
  if (auto err = f.Replace(path, std::to_string(pid))) return std::unexpected(err);
  return PIDFile(path, pid);
}

clienterror::Result<PIDFile> OpenPIDFile(const std::string& path, const ProcessFacts& facts) {
  LockedFile f;
  if (auto err = f.Open(path, O_RDONLY)) {
    // Only a missing file means that nothing runs; other failures, such as denied access, keep
    // their own error.
    if (f.Errno() == ENOENT) return std::unexpected(clienterror::Wrap(ErrProcessNotFound, err, "FailToOpenPIDFile"));
    return std::unexpected(err);
  }
  SYLVANE_TRY(auto content, f.ReadAll(path));
  pid_t recorded = 0;
  SYLVANE_TRY(auto holder, Classify(content, f.MtimeMs(), facts, &recorded));
  switch (holder) {
    case Holder::kLive:
      return PIDFile(path, recorded);
    case Holder::kInvalid:
      return std::unexpected(clienterror::Wrap(ErrProcessNotFound, ErrInvalidPid, "FailToOpenPIDFile"));
    // The unlink happens under the lock that covered the verdict, so no start can have claimed the
    // file in between. Its result is ignored because the caller gets the same answer either way.
    case Holder::kGone:
    case Holder::kReused:
    case Holder::kOtherExe:
      (void)f.Unlink(path);
      return std::unexpected(clienterror::New(ErrProcessNotFound, "FailToOpenPIDFile"));
  }
  return std::unexpected(ErrProcessNotFound);
}

clienterror::Result<std::unique_ptr<Process>> NewProcessWithPidFile(const std::string& path) {
  auto file = NewPIDFile(path, ::getpid());
  if (!file) {
    log::Errorf("NewProcessFailed", log::Error(file.error()));
    return std::unexpected(file.error());
  }
  return std::make_unique<ProcessImpl>(std::move(*file));
}

clienterror::Result<std::unique_ptr<Process>> LoadProcessWithPidFile(const std::string& path) {
  auto file = OpenPIDFile(path);
  if (!file) {
    log::Errorf("EvtAppStopFailed", log::Error(file.error()));
    return std::unexpected(file.error());
  }
  // The lock was released when OpenPIDFile returned, so the process may have exited since. Remove
  // locks again and compares the id, which spares a file that a new start has rewritten.
  if (!ProcessExists(file->GetPid())) {
    log::Infof("EvtAppStopFailed", log::Int64("Pid", file->GetPid()));
    (void)file->Remove();
    return std::unexpected(ErrProcessNotFound);
  }
  return std::make_unique<ProcessImpl>(std::move(*file));
}

std::string SignalText(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace sylvane::app::process
