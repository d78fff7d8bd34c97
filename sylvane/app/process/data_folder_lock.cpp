#include "sylvane/app/process/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace sylvane::app::process {

namespace {

// The id the holder wrote, "" when it cannot be read (it may be writing it).
std::string HolderID(int fd) {
  char buf[32] = {};
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string id(buf, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() { Release(); }

void DataFolderLock::Release() {
  if (fd_ < 0) return;
  // The file stays: removing it would let a start lock a new file while a
  // third one still waits on the old one.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

clienterror::Result<DataFolderLock> DataFolderLock::Acquire(const std::string& dataPath, int pid) {
  const std::string path = (std::filesystem::path(dataPath) / kDataLockFileName).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(clienterror::Plain("open " + path + ": " + std::strerror(errno)));
  DataFolderLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) return std::unexpected(clienterror::Plain("lock " + path + ": " + std::strerror(e)));
    const std::string holder = HolderID(fd);
    return std::unexpected(clienterror::Plain(std::string(ErrDataPathInUse.Text()) + ": the data folder " + dataPath +
                                                  " is used by another engine" +
                                                  (holder.empty() ? std::string() : " (process " + holder + ")"),
                                              ErrDataPathInUse));
  }
  // Only the content is ours to change now; a failed write leaves the lock
  // held, which is what matters.
  const std::string id = std::to_string(pid) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
  return lock;
}

}  // namespace sylvane::app::process
