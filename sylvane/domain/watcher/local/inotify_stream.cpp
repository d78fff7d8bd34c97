#include "sylvane/domain/watcher/local/inotify_stream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/watcher/local/watcher.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::watcher {
namespace {

constexpr std::uint32_t kInotifyDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                          IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool InotifyUnder(const std::string& path, const std::string& prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

std::string InotifyJoin(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string InotifyWatchLimitText() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string v;
  in >> v;
  return v;
}

}  // namespace

std::string FsEventFlagsText(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {kFsEventMustScanSubDirs, "MustScanSubDirs"},
      {kFsEventRootChanged, "RootChanged"},
      {kFsEventItemCreated, "Created"},
      {kFsEventItemRemoved, "Removed"},
      {kFsEventItemRenamed, "Renamed"},
      {kFsEventItemModified, "Modified"},
      {kFsEventItemIsDir, "IsDir"},
  };
  std::string out;
  for (auto [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out += name;
  }
  return out;
}

InotifyOps InotifyOps::System() {
  InotifyOps ops;
  ops.addWatch = [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };
  ops.read = [](int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); };
  return ops;
}

struct InotifyStream::Impl {
  Options opt;
  int fd = -1;
  int wakeFd = -1;
  std::mutex mu;  // guards the watch maps (reader thread and Stop)
  std::unordered_map<int, std::string> pathOf;
  std::unordered_map<std::string, int> wdOf;
  int rootWd = -1;
  bool rootGone = false;
  bool limitReported = false;
  bool rescanOwed = false;
  std::uint64_t nextID = 0;
  std::atomic<std::uint64_t> dropped{0};
  std::vector<FsEventRecord> batch;
  std::unordered_map<std::string, std::size_t> lastInBatch;
  // Cookies of moves whose first half went out alone as a removal, newest
  // last: the kernel may queue a rename's second half a while after its
  // first, and that half then tells the item arrived by the rename.
  std::deque<std::uint32_t> aloneMoveCookies;
  static constexpr std::size_t kAloneMoveCookies = 64;
  std::thread reader;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  clienterror::Error LimitError(const std::string& path) const {
    return clienterror::New(ErrWatchLimitReached,
                            "inotify watch limit reached: raise the sysctl fs.inotify.max_user_watches", "Path", path,
                            "Sysctl", "fs.inotify.max_user_watches", "Limit", InotifyWatchLimitText());
  }

  // Adds a watch for one folder; ENOSPC is an error, a folder that cannot
  // be watched (gone, refused) is skipped.
  clienterror::Error AddWatch(const std::string& path, bool follow) {
    const int wd = opt.ops.addWatch(fd, path.c_str(), kInotifyDirMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int e = errno;
      if (e == ENOSPC) return LimitError(path);
      opt.logger.Warnf("InotifyAddWatchFailed", log::String("Path", path),
                       log::Error(fs::NewPathError("inotify_add_watch", path, e)));
      return {};
    }
    std::lock_guard l(mu);
    auto old = pathOf.find(wd);
    if (old != pathOf.end()) wdOf.erase(old->second);
    pathOf[wd] = path;
    wdOf[path] = wd;
    if (path == opt.rootPath) rootWd = wd;
    return {};
  }

  // Watches a folder and everything below it; with `report`, every item
  // found below is reported as created.
  clienterror::Error AddTree(const std::string& dir, bool follow, bool report) {
    if (auto err = AddWatch(dir, follow)) return err;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {};
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::lstat(InotifyJoin(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), isDir);
    }
    ::closedir(d);
    for (const auto& [name, isDir] : entries) {
      const std::string child = InotifyJoin(dir, name);
      if (report) Emit(child, kFsEventItemCreated | (isDir ? kFsEventItemIsDir : 0));
      if (isDir) {
        if (auto err = AddTree(child, false, report)) return err;
      }
    }
    return {};
  }

  void Emit(const std::string& path, std::uint32_t flags) {
    if (flags == kFsEventItemModified || flags == (kFsEventItemModified | kFsEventItemIsDir)) {
      auto it = lastInBatch.find(path);
      if (it != lastInBatch.end() && batch[it->second].Flags == flags) return;  // coalesced
    }
    lastInBatch[path] = batch.size();
    batch.push_back(FsEventRecord{path, ++nextID, flags});
  }

  void ForgetSubtree(const std::string& prefix, bool removeWatches) {
    std::lock_guard l(mu);
    for (auto it = pathOf.begin(); it != pathOf.end();) {
      if (InotifyUnder(it->second, prefix)) {
        if (removeWatches) ::inotify_rm_watch(fd, it->first);
        wdOf.erase(it->second);
        it = pathOf.erase(it);
      } else {
        ++it;
      }
    }
  }

  void RenameSubtree(const std::string& from, const std::string& to) {
    std::lock_guard l(mu);
    for (auto& [wd, path] : pathOf) {
      if (!InotifyUnder(path, from)) continue;
      wdOf.erase(path);
      path = to + path.substr(from.size());
      wdOf[path] = wd;
    }
  }

  void RuntimeLimit(const clienterror::Error& err) {
    opt.logger.Errorf("InotifyWatchLimitReached", log::Error(err));
    if (!limitReported && opt.onError) {
      limitReported = true;
      opt.onError(err);
    }
  }

  void Deliver() {
    for (auto& rec : batch) {
      if (rescanOwed) {
        FsEventRecord rescan{opt.rootPath, ++nextID, kFsEventMustScanSubDirs};
        if (opt.out.TrySend(rescan)) rescanOwed = false;
      }
      if (!opt.out.TrySend(std::move(rec))) {
        // The change is lost here; a rescan of the root finds it later.
        dropped.fetch_add(1);
        rescanOwed = true;
      }
    }
    if (rescanOwed && opt.out.TrySend(FsEventRecord{opt.rootPath, ++nextID, kFsEventMustScanSubDirs})) {
      rescanOwed = false;
    }
    batch.clear();
    lastInBatch.clear();
  }

  struct PendingMove {
    std::uint32_t cookie = 0;
    std::string path;
    bool isDir = false;
    bool set = false;
    std::chrono::steady_clock::time_point since;  // when the first half was read
  };

  // How long a move's first half still waits for its second.
  static int MoveWaitLeftMs(const PendingMove& pm) {
    constexpr auto kMoveWait = std::chrono::milliseconds(5);
    const auto left = kMoveWait - (std::chrono::steady_clock::now() - pm.since);
    return left <= std::chrono::steady_clock::duration::zero()
               ? 0
               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  // Another process's change queued between a move's halves (the kernel
  // orders none between processes): a plain change away from the moved
  // item leaves the move waiting for its second half.
  static bool LeavesMovePending(const inotify_event& ev, const std::string& path, const PendingMove& pm) {
    constexpr std::uint32_t kPlain = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE;
    return (ev.mask & kPlain) != 0 && (ev.mask & ~(kPlain | IN_ISDIR)) == 0 && !InotifyUnder(path, pm.path) &&
           !InotifyUnder(pm.path, path);
  }

  void FlushMoveOut(PendingMove& pm) {
    if (!pm.set) return;
    Emit(pm.path, kFsEventItemRemoved | (pm.isDir ? kFsEventItemIsDir : 0));
    if (pm.isDir) ForgetSubtree(pm.path, true);
    if (aloneMoveCookies.size() == kAloneMoveCookies) aloneMoveCookies.pop_front();
    aloneMoveCookies.push_back(pm.cookie);
    pm.set = false;
  }

  void HandleOne(const inotify_event& ev, PendingMove& pm) {
    if (ev.mask & IN_Q_OVERFLOW) {
      FlushMoveOut(pm);
      opt.logger.Warnf("InotifyQueueOverflow", log::String("RootPath", opt.rootPath));
      Emit(opt.rootPath, kFsEventMustScanSubDirs);
      // Folders made while events were lost have no watch yet: walk the
      // tree again (a folder already watched keeps its watch).
      if (auto err = AddTree(opt.rootPath, true, false)) RuntimeLimit(err);
      return;
    }
    std::string dir;
    {
      std::lock_guard l(mu);
      auto it = pathOf.find(ev.wd);
      if (it == pathOf.end()) return;
      dir = it->second;
    }
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    const std::uint32_t dirFlag = isDir ? kFsEventItemIsDir : 0;
    const std::string path = ev.len > 0 ? InotifyJoin(dir, ev.name) : dir;

    if (pm.set && !((ev.mask & IN_MOVED_TO) && ev.cookie == pm.cookie) && !LeavesMovePending(ev, path, pm))
      FlushMoveOut(pm);

    if (ev.mask & IN_IGNORED) {
      std::lock_guard l(mu);
      wdOf.erase(dir);
      pathOf.erase(ev.wd);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (ev.wd == rootWd && !rootGone) {
        rootGone = true;
        const std::uint32_t kind = (ev.mask & IN_DELETE_SELF) ? kFsEventItemRemoved : kFsEventItemRenamed;
        Emit(opt.rootPath, kind | kFsEventRootChanged | kFsEventItemIsDir);
        if (ev.mask & IN_MOVE_SELF) ForgetSubtree(opt.rootPath, true);
      }
      return;  // other folders are reported by their parent
    }
    if (ev.mask & IN_CREATE) {
      Emit(path, kFsEventItemCreated | dirFlag);
      if (isDir) {
        if (auto err = AddTree(path, false, true)) RuntimeLimit(err);
      }
      return;
    }
    if (ev.mask & IN_DELETE) {
      Emit(path, kFsEventItemRemoved | dirFlag);
      return;
    }
    if (ev.mask & IN_MOVED_FROM) {
      pm = PendingMove{ev.cookie, path, isDir, true, std::chrono::steady_clock::now()};
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (pm.set && pm.cookie == ev.cookie) {
        Emit(pm.path, kFsEventItemRenamed | dirFlag);
        Emit(path, kFsEventItemRenamed | dirFlag);
        if (isDir) RenameSubtree(pm.path, path);
        pm.set = false;
        return;
      }
      // The end of a rename whose first half was reported alone: created
      // here, by that rename.
      std::uint32_t arrived = 0;
      if (auto it = std::find(aloneMoveCookies.begin(), aloneMoveCookies.end(), ev.cookie);
          ev.cookie != 0 && it != aloneMoveCookies.end()) {
        aloneMoveCookies.erase(it);
        arrived = kFsEventItemRenamed;
      }
      Emit(path, kFsEventItemCreated | arrived | dirFlag);
      if (isDir) {
        if (auto err = AddTree(path, false, true)) RuntimeLimit(err);
      }
      return;
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) Emit(path, kFsEventItemModified | dirFlag);
  }

  // Waits for input or the stop signal; false on stop.
  bool WaitReadable(int timeoutMs, bool* readable) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    *readable = false;
    if (n < 0) return errno == EINTR;
    if (fds[1].revents != 0) return false;
    *readable = (fds[0].revents & POLLIN) != 0;
    return true;
  }

  void Loop() {
    alignas(inotify_event) char buf[64 * 1024];
    PendingMove pm;
    for (;;) {
      bool readable = false;
      // A move whose other half has not come yet waits a moment for it; a
      // rescan request that found the channel full is offered again soon.
      if (!WaitReadable(pm.set ? MoveWaitLeftMs(pm) : (rescanOwed ? 50 : -1), &readable)) break;
      if (!readable) {
        FlushMoveOut(pm);
        Deliver();
        continue;
      }
      const ssize_t n = opt.ops.read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        opt.logger.Errorf("InotifyReadFailed", log::Error(fs::NewPathError("read", opt.rootPath, errno)));
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (!rootGone || (ev->mask & IN_Q_OVERFLOW)) HandleOne(*ev, pm);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // Changes that keep coming hold back no first half for longer.
      if (pm.set && MoveWaitLeftMs(pm) == 0) FlushMoveOut(pm);
      if (!pm.set) Deliver();
    }
    FlushMoveOut(pm);
    Deliver();
  }
};

InotifyStream::InotifyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

InotifyStream::~InotifyStream() { Stop(); }

clienterror::Result<std::unique_ptr<InotifyStream>> InotifyStream::Start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  if (!impl->opt.ops.addWatch) impl->opt.ops.addWatch = InotifyOps::System().addWatch;
  if (!impl->opt.ops.read) impl->opt.ops.read = InotifyOps::System().read;
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(fs::NewPathError("inotify_init1", impl->opt.rootPath, errno));
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) return std::unexpected(fs::NewPathError("eventfd", impl->opt.rootPath, errno));
  if (auto err = impl->AddTree(impl->opt.rootPath, true, false)) return std::unexpected(err);
  if (impl->rootWd < 0) {
    return std::unexpected(fs::NewPathError("inotify_add_watch", impl->opt.rootPath, ENOENT));
  }
  // The thread owns a share of the state: a stream stopped from its own
  // thread (a callback) detaches it, and it ends on its own.
  impl->reader = std::thread([impl] {
    runtime::SetCurrentThreadName("inotifyReader");
    runtime::RunGuarded("inotifyReader", [&impl] { impl->Loop(); });
    impl->opt.out.Close();
  });
  return std::unique_ptr<InotifyStream>(new InotifyStream(std::move(impl)));
}

void InotifyStream::Stop() {
  if (!impl_) return;
  if (impl_->reader.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();
      return;  // the stream's own thread: it ends after this record
    }
    impl_->reader.join();
  }
  impl_->opt.out.Close();
}

std::uint64_t InotifyStream::Dropped() const { return impl_ ? impl_->dropped.load() : 0; }

std::size_t InotifyStream::WatchCount() const {
  if (!impl_) return 0;
  std::lock_guard l(impl_->mu);
  return impl_->pathOf.size();
}

}  // namespace sylvane::watcher
