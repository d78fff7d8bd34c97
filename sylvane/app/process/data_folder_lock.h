#pragma once

// One engine per data folder: the running engine holds an exclusive flock
// on "sylvane.lock" inside its data folder for as long as it lives (the PID
// file beside the executable keeps one engine per executable only; two
// copies of the executable would otherwise share the databases). The file
// holds the holder's id in decimal, for the refusal's text; the lock, not
// the content, is what counts, so a crashed engine's file never blocks a
// start (the kernel drops the lock with the process). The descriptor is
// close-on-exec. A DataFolderLock is used by one thread; the lock is
// released when it is destroyed.
//
//   SYLVANE_TRY(auto lock, DataFolderLock::Acquire(dataPath));  // keep it

#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::process {

// Another live engine holds the data folder.
SYLVANE_ERROR_CODE(ErrDataPathInUse);

inline constexpr std::string_view kDataLockFileName = "sylvane.lock";

class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Takes the lock of `dataPath` (which must exist) without waiting.
  // ErrDataPathInUse, naming the folder and the holder's id, while another
  // process holds it; the open or lock error otherwise.
  static clienterror::Result<DataFolderLock> Acquire(const std::string& dataPath, int pid);

  bool Held() const { return fd_ >= 0; }

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  void Release();

  int fd_ = -1;  // the locked lock file; -1 when none is held
};

}  // namespace sylvane::app::process
