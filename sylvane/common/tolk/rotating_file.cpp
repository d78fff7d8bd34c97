/*
 * Buffers log records in memory and appends them in blocks to one file, which is renamed to a
 * timestamped backup when the next record would push it past the size limit. Write drives this: it
 * retries a file that is not open, flushes and rotates if needed, then buffers the record. A
 * rotation reopens the path and prunes backups, which are recognised by the stamp in their names.
 * The methods ending in Locked share the descriptor, buffer and size count and need mu_ held by
 * the caller; the mutex is not recursive, so they must not take it again.
 */
#include "sylvane/common/tolk/rotating_file.h"

#include <fcntl.h>
#include <sched.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

namespace sylvane::tolk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// Only the length matters: ParseStamp refuses text that is not exactly 23 characters long.
constexpr std::string_view kStampExample = "2006-01-02T15-04-05.000";

using Millis = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

std::string Stamp(Millis t) {
  const auto ms = t.time_since_epoch().count();
  std::time_t sec = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives sec 0 and frac
  // -1, corrected to sec -1 and frac 999, which prints as 1969-12-31T23-59-59.999.
  if (frac < 0) {
    frac += 1000;
    --sec;
  }
  std::tm tm{};
  gmtime_r(&sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Inverse of Stamp. PruneLocked relies on nullopt here to leave alone files that merely share the
// log's prefix and extension.
std::optional<Millis> ParseStamp(std::string_view s) {
  if (s.size() != kStampExample.size()) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  const std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching gmtime_r in Stamp; mktime would shift backup ages by
  // the local offset.
  const std::time_t sec = timegm(&tm);
  return Millis(std::chrono::milliseconds(static_cast<std::int64_t>(sec) * 1000 + ms));
}

// Reads errno, so call it before anything else that may change errno.
clienterror::Error SysError(std::string_view what) {
  return clienterror::Plain(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// open_ registers the sink before the body runs, hence the lock around the first open. A failed
// open does not throw: the error stays in last_error_ and the next Write tries again.
RotatingFileSink::RotatingFileSink(fs::path file, RotationLimits limits, log::NowFunc now)
    : file_(std::move(file)),
      limits_(limits),
      now_(now ? std::move(now) : log::NowFunc([] { return log::TimePoint(std::chrono::system_clock::now()); })),
      open_(this) {
  std::lock_guard lock(mu_);
  OpenLocked();
}

RotatingFileSink::~RotatingFileSink() {
  std::lock_guard lock(mu_);
  (void)FlushLocked();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;  // a flush from a signal until open_ goes finds nothing to write
}

// Has its own write loop because FlushLocked formats an error string on failure, which allocates
// memory. size_ stays as it is, since it already counts the pending bytes.
void RotatingFileSink::FlushFromSignal() noexcept {
  // try_lock never blocks; a few thousand attempts let a writer on another
  // thread finish its record.
  bool locked = false;
  for (int i = 0; i < 5000 && !(locked = mu_.try_lock()); ++i) sched_yield();
  if (!locked) return;
  if (fd_ >= 0) {
    const char* p = pending_.data();
    std::size_t left = pending_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    pending_.clear();  // keeps the storage: nothing is freed here
  }
  mu_.unlock();
}

void RotatingFileSink::OpenLocked() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // O_NONBLOCK: a FIFO in the file's place would hold the open, and with it
  // every logging thread, until some reader came. Only a regular file is used.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    // Set after close, which may change errno itself; SysError below turns it into the message.
    errno = EINVAL;
  }
  if (fd_ < 0) {
    last_error_ = SysError("open log file");
    size_ = pending_.size();
    return;
  }
  // The file is known to be regular by now, so the flag that protected the open is dropped again.
  if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(st.st_size) + pending_.size();
}

void RotatingFileSink::OnPending(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_pending_ = std::move(fn);
}

void RotatingFileSink::Write(std::string_view line, log::Level level) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) OpenLocked();
    // The size_ > 0 test lets a record larger than the whole limit go into an empty file instead
    // of rotating an empty one. With a limit of 1048576 and size_ at 1048500, a 76-byte line still
    // fits and a 77-byte line rotates.
    if (size_ > 0 && size_ + line.size() > limits_.max_bytes) {
      (void)FlushLocked();
      RotateLocked();
    }
    const bool was_empty = pending_.empty();
    pending_.append(line);
    size_ += line.size();
    if (pending_.size() >= kBlockBytes || level > log::Level::kError) (void)FlushLocked();
    // Copied under the lock and called after it is released, so the callback may itself call
    // Flush. A record flushed just above leaves the buffer empty and triggers no call.
    if (was_empty && !pending_.empty()) notify = on_pending_;
  }
  if (notify) notify();
}

clienterror::Error RotatingFileSink::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

clienterror::Error RotatingFileSink::FlushLocked() {
  if (pending_.empty()) return {};
  if (fd_ < 0) {
    // Without a file the records are dropped rather than kept without bound.
    pending_.clear();
    return last_error_;
  }
  const char* p = pending_.data();
  std::size_t left = pending_.size();
  clienterror::Error err;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write log file");
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // After a write error the unwritten rest is dropped too, which keeps the buffer bounded.
  pending_.clear();
  if (err) last_error_ = err;
  return err;
}

// Write flushes first, so buffered records land in the file they were counted against and not in
// the new one.
void RotatingFileSink::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::string stem = file_.stem().string();
  const std::string ext = file_.extension().string();
  auto when = std::chrono::time_point_cast<std::chrono::milliseconds>(now_());
  fs::path backup;
  std::error_code ec;
  // Two rotations within one millisecond must not overwrite a backup.
  do {
    backup = file_.parent_path() / fmt::format("{}-{}{}", stem, Stamp(when), ext);
    when += std::chrono::milliseconds(1);
  } while (fs::exists(backup, ec));
  // If the rename fails, the file stays in place and OpenLocked goes on appending to it, taking
  // size_ from its real length.
  fs::rename(file_, backup, ec);
  OpenLocked();
  PruneLocked();
}

void RotatingFileSink::PruneLocked() {
  const std::string prefix = file_.stem().string() + "-";
  const std::string ext = file_.extension().string();
  struct Backup {
    Millis when;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For app.log this accepts "app-" + stamp + ".log"; the live file lacks the hyphen and never
    // matches.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
    const auto stamp =
        ParseStamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (stamp) backups.push_back({*stamp, it->path()});
  }
  // Newest first, so the index equals the number of newer backups: with max_backups 1, index 0
  // stays and index 1 goes.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });
  const auto cutoff =
      std::chrono::time_point_cast<std::chrono::milliseconds>(now_()) - std::chrono::hours(24) * limits_.max_age_days;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = limits_.max_backups > 0 && i >= static_cast<std::size_t>(limits_.max_backups);
    const bool too_old = limits_.max_age_days > 0 && backups[i].when < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

}  // namespace sylvane::tolk
