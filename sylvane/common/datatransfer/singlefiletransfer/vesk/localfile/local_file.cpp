/*
 * Wraps one open descriptor of a regular file and turns failed system calls into errors that carry
 * their errno. Open admits the descriptor, the positional calls share it without a common file
 * offset, and Close or the destructor releases it. ErrnoError builds the failures and ErrnoOf
 * reads the number back out, so the two must agree on the detail name "errno". Apart from Open and
 * Close nothing here changes the object's own fields, which is why reads and writes can overlap
 * but Close cannot.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sylvane::datatransfer::localfile {

// Only ENOENT becomes ErrNotFound; EACCES, for instance, becomes ErrFileSystem. The number arrives
// by value, so the string building below cannot overwrite it.
clienterror::Error ErrnoError(int err, const char* what, const std::string& path) {
  const clienterror::Error cause = clienterror::Plain(std::string(what) + " " + path + ": " + std::strerror(err));
  return clienterror::Wrap(err == ENOENT ? ErrNotFound : ErrFileSystem, cause, what, "errno", err, "path", path);
}

// Gives 0 for a foreign error, a missing detail or a detail not held as a 64-bit integer, so 0
// means "unknown" and not "success".
int ErrnoOf(const clienterror::Error& err) {
  const clienterror::ErrorImpl* c = clienterror::TryAsError(err);
  if (c == nullptr) return 0;
  const auto details = c->AllDetails();
  const auto it = details.find("errno");
  if (it == details.end()) return 0;
  if (const auto* n = std::get_if<std::int64_t>(&it->second.Get())) return static_cast<int>(*n);
  return 0;
}

clienterror::Result<std::shared_ptr<LocalFile>> LocalFile::Open(const std::string& path, int flags, mode_t mode) {
  // Opened without blocking and then checked: a named pipe (or a device)
  // standing where a file was expected would otherwise hold a transfer
  // worker until a writer appears, for good.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return std::unexpected(ErrnoError(errno, "open", path));
  struct stat st {};
  // A directory can be opened for reading, so the type is checked on the descriptor itself, which
  // no rename can swap in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(ErrnoError(err, "open", path));
  }
  // O_NONBLOCK was needed only for the open itself. A failure here is ignored because the flag has
  // no effect on regular file reads and writes.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return std::shared_ptr<LocalFile>(new LocalFile(fd, path));
}

// Drops the close error; a caller that must know of it calls Close first, after which this does
// nothing.
LocalFile::~LocalFile() { (void)Close(); }

// Repeats pread until the buffer is full, since one call may return less. In a file of 100 bytes,
// 64 bytes asked at offset 50 give a count of 50 with ErrEOF, while 50 asked there give 50 and no
// error.
model::IoResult LocalFile::ReadAt(std::span<std::byte> buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (n < 0) {
      // A signal interrupted the call before any byte moved, so the same range is tried again.
      if (errno == EINTR) continue;
      return {done, ErrnoError(errno, "read", path_)};
    }
    if (n == 0) return {done, model::ErrEOF};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

// On failure the count tells how many leading bytes were written before it. Writing past the end
// makes the file longer.
model::IoResult LocalFile::WriteAt(std::span<const std::byte> buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError(errno, "write", path_)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

clienterror::Result<struct stat> LocalFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(ErrnoError(errno, "stat", path_));
  return st;
}

clienterror::Error LocalFile::Truncate(std::int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoError(errno, "truncate", path_);
  return {};
}

clienterror::Error LocalFile::Sync() {
  if (::fdatasync(fd_) != 0) return ErrnoError(errno, "fdatasync", path_);
  return {};
}

void LocalFile::StartWriteBack(std::int64_t off, std::int64_t len) {
  // A length of 0 must not reach the call, where it would mean everything up to the end of the
  // file.
  if (fd_ < 0 || len <= 0) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(off), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

clienterror::Error LocalFile::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so a second Close or the destructor cannot close a number the system
  // has since given to another file. That holds on failure too: Linux frees the descriptor even
  // when close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError(errno, "close", path_);
  return {};
}

clienterror::Result<std::string> LocalFile::CurrentPath() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::unexpected(ErrnoError(EBADF, "stat", path_));
  // Checked before the link is read, because the link of a deleted file still yields a text, with
  // a deletion mark added to the old path.
  if (st.st_nlink == 0) return std::unexpected(ErrnoError(ENOENT, "stat", path_));
  // The system keeps each open file's present name under its descriptor.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(ErrnoError(errno, "readlink", link));
  // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a cut
  // path and is refused.
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(ErrnoError(ENAMETOOLONG, "readlink", link));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

clienterror::Result<struct stat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError(errno, "stat", path));
  return st;
}

// Keeps the fraction: 5 seconds and 250,000,000 nanoseconds give 5.25 seconds after the epoch.
runtime::SysTime ModTime(const struct stat& st) {
  return runtime::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace sylvane::datatransfer::localfile
