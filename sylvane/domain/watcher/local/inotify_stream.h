#pragma once

// A recursive folder watch over inotify giving change records with the item
// flags the local watcher reads (created, removed, renamed, modified, is-dir)
// into a bounded channel it never waits on. Start and Stop run on the
// owner's thread; one reader thread per stream fills the channel.
//
// New and moved-in folders get watches and their contents are reported as
// created (events inside a new folder can precede its watch). A rename is
// two renamed records (old, new path) when both ends are inside the root,
// also with another process's changes queued between its halves; a move out
// is removed, a move in created. A rename whose second half is queued too
// late (the kernel queues the halves one at a time) gives removed for the
// old path and created and renamed for the new one. The root's own removal
// or move is reported for the root path with kFsEventRootChanged. A kernel
// queue overflow, or records dropped on a full channel, give one record for
// the root with kFsEventMustScanSubDirs. An exhausted watch limit fails Start
// (ErrWatchLimitReached, naming fs.inotify.max_user_watches) or, later,
// reaches the error callback.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"

namespace sylvane::watcher {

inline constexpr std::uint32_t kFsEventMustScanSubDirs = 0x1;
inline constexpr std::uint32_t kFsEventRootChanged = 0x20;
inline constexpr std::uint32_t kFsEventItemCreated = 0x100;
inline constexpr std::uint32_t kFsEventItemRemoved = 0x200;
inline constexpr std::uint32_t kFsEventItemRenamed = 0x800;
inline constexpr std::uint32_t kFsEventItemModified = 0x1000;
inline constexpr std::uint32_t kFsEventItemIsDir = 0x20000;
// Create, remove, rename and write.
inline constexpr std::uint32_t kFsEventWatchMask = 0x1B00;

struct FsEventRecord {
  std::string Path;
  std::uint64_t EventID = 0;  // increasing per stream
  std::uint32_t Flags = 0;
};
// "Created|IsDir" and the like, for logs.
std::string FsEventFlagsText(std::uint32_t flags);

// The system calls the stream makes, replaceable in tests.
struct InotifyOps {
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
  std::function<ssize_t(int fd, void* buf, std::size_t len)> read;
  static InotifyOps System();
};

class InotifyStream {
 public:
  struct Options {
    std::string rootPath;
    runtime::Channel<FsEventRecord> out{1024};
    std::function<void(const clienterror::Error&)> onError;  // runtime failures (watch limit)
    InotifyOps ops = InotifyOps::System();
    log::Logger logger;
  };

  // Watches the whole tree and starts the reader thread.
  static clienterror::Result<std::unique_ptr<InotifyStream>> Start(Options options);
  ~InotifyStream();

  // Removes the watch, ends the reader thread and closes the channel.
  void Stop();
  // Records dropped because the channel was full.
  std::uint64_t Dropped() const;
  std::size_t WatchCount() const;

  struct Impl;

 private:
  explicit InotifyStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the reader thread
};

}  // namespace sylvane::watcher
