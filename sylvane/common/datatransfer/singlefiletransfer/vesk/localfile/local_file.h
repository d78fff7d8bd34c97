#pragma once

// A local file as the transfers read and write it: positional reads for an
// upload's hashing and part workers, positional writes for a download's
// part workers, all on one descriptor. ReadAt and WriteAt are thread-safe
// (pread/pwrite); Close must wait until no worker uses the file any more.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/io.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::localfile {

// The path names nothing (ENOENT). Wrapped with the system's text.
SYLVANE_ERROR_CODE(ErrNotFound);
// Any other failure of the system call; the detail "errno" holds its number.
SYLVANE_ERROR_CODE(ErrFileSystem);

// The errno an error of this package carries; 0 when it carries none.
int ErrnoOf(const clienterror::Error& err);

class LocalFile final : public model::ReaderAt, public model::WriterAt {
 public:
  // open(2) with these flags and mode.
  static clienterror::Result<std::shared_ptr<LocalFile>> Open(const std::string& path, int flags, mode_t mode = 0666);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  model::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override;
  model::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override;
  clienterror::Result<struct stat> Stat() const;
  [[nodiscard]] clienterror::Error Truncate(std::int64_t size);
  // fdatasync(2): the bytes written so far survive a power loss.
  [[nodiscard]] clienterror::Error Sync();
  // Starts writing a finished range to the disk without waiting for it, so
  // that the Sync at the end finds little left. Only a head start: Sync
  // still decides durability, so a failure here changes nothing.
  void StartWriteBack(std::int64_t off, std::int64_t len);
  [[nodiscard]] clienterror::Error Close();
  const std::string& Path() const { return path_; }
  // Where the open file stands now: it follows renames of the file and of
  // its folders. ErrNotFound once the file has no name left.
  clienterror::Result<std::string> CurrentPath() const;

 private:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// An error of this package from errno after `what` failed on `path`.
clienterror::Error ErrnoError(int err, const char* what, const std::string& path);

// stat(2) of a path.
clienterror::Result<struct stat> StatPath(const std::string& path);

// The modification time of a status as the task records it.
runtime::SysTime ModTime(const struct stat& st);

}  // namespace sylvane::datatransfer::localfile
