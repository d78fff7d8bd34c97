/*
 * Turns local items and cloud listings into scan records and hands them on as create or delete
 * events through the task's handler. On the local side a stat becomes a record, directly for
 * listed entries and again for snapshot children that a listing left over. On the remote side
 * pages are listed with retries, and leftover snapshot children become deletes. Both sides draw
 * sequence ids from a generator, and deletes for leftover children are deferred to the task's job
 * when it has one. Cloud ids must be noted in that job during the scan, because the deferred
 * deletes ask it which ids were listed.
 */
#include "sylvane/domain/scanner/scan_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/path.h"

namespace sylvane::scanner {
namespace {

std::string ScanJoinChild(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Gives the event that carries the cloud side, for either event type: a plain event is that event
// itself, a combined one holds it as its remote part. The result is borrowed from the argument and
// may be null, so callers test it before use.
fsevent::Event* CloudHalf(const fsevent::EventPtr& e) { return e.get(); }
fsevent::Event* CloudHalf(const fsevent::CombineScanEventPtr& e) { return e ? e->RemoteEvent().get() : nullptr; }

int ScanDefaultJitter() {
  // One generator per thread, seeded once on first use, so threads draw without a lock and do not
  // share a sequence. The remainder gives 0 to 29.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<int>(rng() % 30);
}

}  // namespace

// The returned pointer is never null. An empty root is kept as an empty string and does not go
// through RealPath.
std::shared_ptr<const std::string> ResolvedScanRoot(const std::string& rootPath) {
  return std::make_shared<const std::string>(rootPath.empty() ? std::string() : fs::RealPath(rootPath));
}

bool SleepWithContext(const runtime::Context& ctx, runtime::Duration d) {
  if (ctx.IsDone()) return false;
  // Room for one value lets the timer's TrySend succeed even when nobody is receiving at that
  // moment. The callback holds its own copy of the channel, so it does not refer to this stack
  // frame.
  runtime::Channel<int> fired(1);
  runtime::Clock& clock = ctx.GetClock();
  const runtime::TimerId id = clock.ScheduleAfter(d, [fired]() mutable { (void)fired.TrySend(1); });
  auto r = fired.Receive(ctx);
  // Matters when the context ended the wait: the timer is still pending then and would otherwise
  // stay scheduled until it fires.
  clock.Cancel(id);
  return r.has_value();
}

clienterror::Result<runtime::Time> ParseCloudUpdateTime(std::string_view text) {
  // "2006-01-02T15:04:05.000" then "Z" or "+07:00".
  auto bad = [&] {
    return std::unexpected(
        clienterror::Plain("parsing time \"" + std::string(text) + "\": not RFC 3339 with milliseconds"));
  };
  // 24 is the shortest valid form: 19 characters of date and time, the dot, three digits and "Z".
  // For "2024-05-06T07:08:09.123Z" the dot is at index 19, the digits at 20 to 22 and the zone
  // starts at 23. This check also keeps the fixed indexes below within the text.
  if (text.size() < 24 || text[19] != '.') return bad();
  for (std::size_t i = 20; i < 23; ++i) {
    // The cast is required: isdigit has undefined behaviour for a negative char, which a non-ASCII
    // byte can be.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
  }
  const std::string_view zone = text.substr(23);
  // A fourth fraction digit is caught here: "09.1234Z" leaves "4Z" as the zone, which is neither
  // "Z" nor six characters with a sign and a colon. Only the shape is tested; the digits of the
  // date and the offset are left to ParseRFC3339.
  if (zone != "Z" && !(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) return bad();
  auto t = runtime::ParseRFC3339(text);
  if (!t) return std::unexpected(clienterror::Plain(t.error()));
  return *t;
}

namespace {

// A snapshot folder's children by name; a folder the snapshot lacks has none.
template <class Entry, class Snapshot>
std::unordered_map<std::string, std::shared_ptr<Entry>> SnapshotChildrenByName(const std::shared_ptr<Snapshot>& snap,
                                                                               const runtime::Context& ctx,
                                                                               const std::string& path,
                                                                               const log::Logger& logger) {
  std::unordered_map<std::string, std::shared_ptr<Entry>> out;
  if (!snap) return out;
  auto children = snap->GetChildrenByParentPath(ctx, path);
  if (!children) {
    // A folder without a record is an ordinary case and stays silent. Other failures are logged
    // but give the same empty map, so a caller cannot tell them from a folder without children.
    if (!children.error().Is(snapshot::ErrorEntryNotFound)) {
      logger.Errorf("GetChildrenByParentPathFailed", log::String("Path", path), log::Error(children.error()));
    }
    return out;
  }
  for (auto& c : *children) {
    // Emplace keeps the first entry when two children share a name. The map shares ownership of
    // the entries, so they outlive the returned list.
    if (c) out.emplace(c->Name, c);
  }
  return out;
}

}  // namespace

template <class E>
BaseLocalScanHelper<E>::BaseLocalScanHelper(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                                            SkipScanFilter shouldSkipScan,
                                            std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger,
                                            std::shared_ptr<const EventFactory<E>> evtFactory)
    : ctx_(ctx),
      localSnapshot_(std::move(localSnapshot)),
      shouldSkipScan_(std::move(shouldSkipScan)),
      idGenerator_(std::move(idGenerator)),
      logger_(std::move(logger)),
      evtFactory_(std::move(evtFactory)) {}

template <class E>
LocalItem BaseLocalScanHelper<E>::GetScanFileInfo(const ScanWorkerTask<E>& task, const std::string& path, int dirFd) {
  watcher::StatAndSeqID st;
  // The sources are tried in this order: a status read ahead for the task's own item, the given
  // descriptor, the parent's descriptor, then the full path. A status read ahead brings its
  // sequence id along, so no second id is drawn. For a task at "/s/a" and path "/s/a/b" with a
  // descriptor given, "b" is stat'ed relative to that descriptor.
  if (task.preStat && path == task.fullPath) {
    st = *task.preStat;
  } else if (dirFd >= 0) {
    st = idGenerator_->StatAtAndGenSeqID(dirFd, std::string(runtime::BaseName(path)), path);
  } else if (task.parentDir && path == task.fullPath) {
    st = idGenerator_->StatAtAndGenSeqID(task.parentDir->Get(), task.name, path);
  } else {
    st = idGenerator_->StatAndGenSeqID(path);
  }
  const bool child = path != task.fullPath;
  return RecordOf(task, path, std::move(st), child);
}

// Builds the record in stages, and each early return decides what callers report. No `info` means
// nothing to report; `info` with `deleted` set means the item is gone. `stat` is filled only on
// the full path through, so it must be tested before use. `path` is moved into the record last on
// each branch, since the filter, the link check and the logs still read it.
template <class E>
LocalItem BaseLocalScanHelper<E>::RecordOf(const ScanWorkerTask<E>& task, std::string path, watcher::StatAndSeqID st,
                                           bool child) {
  ScanFileInfo rec;
  rec.Name = runtime::BaseName(path);
  rec.ScanType = ScanType::Local;
  rec.SeqID = st.id;
  LocalItem out;
  if (st.err) {
    // A busy item is still reported as present, but only its name, path, scan type and sequence id
    // are known. Size, time and file id keep their defaults.
    if (st.err.Is(fs::ErrFileUsedByOtherProcess)) {
      rec.Path = std::move(path);
      out.info = std::move(rec);
    } else if (fs::IsNotExistError(st.err)) {
      rec.Path = std::move(path);
      out.info = std::move(rec);
      out.deleted = true;
    } else if (fs::IsPermissionError(st.err)) {
      // An unreadable item yields no record, so it is not mistaken for a deleted one, and the scan
      // is not failed for it.
      logger_.Warnf("Stat", log::Error(st.err), log::String("Path", path));
    } else {
      // The item is there but unseen (too long a path, an I/O error): the
      // scan cannot count as whole.
      logger_.Errorf("Stat", log::Error(st.err), log::String("Path", path));
      if (task.scanErrorCallback) task.scanErrorCallback(ctx_, st.err);
    }
    return out;
  }
  const fs::FileInfo& info = *st.info;
  rec.IsDir = info.IsDir;
  rec.Size = info.Size;
  rec.ModifyTime = info.ModTime;
  rec.ChangeNanos = info.ChangeNanos;
  // The filter needs a status, so it runs only after a successful stat. Missing and busy items
  // have returned above and are reported without being filtered.
  if (shouldSkipScan_ && shouldSkipScan_(path, info)) {
    if (!fs::IsUtf8Name(path)) logger_.Errorf("NameNotUtf8", log::String("Path", path));
    logger_.Infof("SkipScan", log::String("Path", path));
    return out;
  }
  if (info.PathIsSymlink) {
    // Without a resolved root there is nothing to check the target against, so the link is left
    // out.
    if (!task.rootRealPath || !fs::ResolvesInside(path, *task.rootRealPath)) {
      logger_.Infof("SkipLinkOutsideRoot", log::String("Path", path));
      return out;
    }
    rec.FileID = std::to_string(info.LinkInode);
  } else {
    // The inode of the same stat as size and time: one view of the item.
    rec.FileID = std::to_string(info.Inode);
  }
  // The task's folder is the parent only of items inside it. For the task's own item the parent id
  // stays unset.
  if (child) rec.ParentFileID = task.localFolderID;
  rec.Path = std::move(path);
  out.info = std::move(rec);
  out.stat = std::move(st.info);
  return out;
}

template <class E>
LocalItem BaseLocalScanHelper<E>::ProcessLocalFile(const ScanWorkerTask<E>& task, const std::string& path, int dirFd) {
  LocalItem item = GetScanFileInfo(task, path, dirFd);
  if (!item.info) return item;
  if (task.evtHandleFunc && evtFactory_) {
    // A busy item counts as present and goes out as a create. The item is returned whether or not
    // a handler was there to take the event.
    task.evtHandleFunc(ctx_, evtFactory_->NewEvt(*item.info, item.deleted ? fsevent::EventAction::Delete
                                                                          : fsevent::EventAction::Create));
  }
  return item;
}

template <class E>
LocalItem BaseLocalScanHelper<E>::ProcessListedFile(const ScanWorkerTask<E>& task, const std::string& path, int dirFd) {
  LocalItem item = GetScanFileInfo(task, path, dirFd);
  if (!item.info) return item;
  if (item.deleted) {
    logger_.Infof("GoneSinceListed", log::String("Path", path), log::String("TaskID", task.taskID));
    // An empty item tells the caller the same as a filtered one: nothing to report. Past this
    // point the item exists, which is why the event below is a create without a further test.
    return LocalItem{};
  }
  if (task.evtHandleFunc && evtFactory_)
    task.evtHandleFunc(ctx_, evtFactory_->NewEvt(*item.info, fsevent::EventAction::Create));
  return item;
}

template <class E>
bool BaseLocalScanHelper<E>::ProcessListedEntry(const ScanWorkerTask<E>& task, std::string& path,
                                                watcher::StatAndSeqID& st) {
  // A link to a folder does not count as a folder to walk; it is recorded below like a single
  // item. A failed stat has no folder status either and is also dealt with here.
  const bool walks = st.info && st.info->IsDir && !st.info->PathIsSymlink;
  if (walks) return false;
  // Listed, then gone by its stat: it went while the scan ran, under the
  // watcher's eyes, and the watcher's report tells where (a rename or move
  // it pairs by number). A delete from here, read first, would split it.
  if (st.err && fs::IsNotExistError(st.err)) {
    logger_.Infof("GoneSinceListed", log::String("Path", path), log::String("TaskID", task.taskID));
    return true;
  }
  // As the entry's own task would see it: no parent id of the listing.
  LocalItem item = RecordOf(task, std::move(path), std::move(st), false);
  if (item.info && task.evtHandleFunc && evtFactory_) {
    task.evtHandleFunc(ctx_, evtFactory_->NewEvt(*item.info, item.deleted ? fsevent::EventAction::Delete
                                                                          : fsevent::EventAction::Create));
  }
  return true;
}

template <class E>
std::vector<watcher::StatAndSeqID> BaseLocalScanHelper<E>::PreStatEntries(int dirFd,
                                                                          const std::vector<std::string>& names,
                                                                          const std::vector<std::string>& paths) {
  return idGenerator_->StatAllAtAndGenSeqIDs(dirFd, names, paths);
}

template <class E>
clienterror::Result<std::shared_ptr<const LocalDirFd>> BaseLocalScanHelper<E>::OpenLocalDir(
    const ScanWorkerTask<E>& task) {
  if (int e = fs::InjectedFault("open", task.fullPath))
    return std::unexpected(fs::NewPathError("open", task.fullPath, e));
  // O_DIRECTORY makes the open fail if the name no longer stands for a folder, and O_NOFOLLOW if
  // it has become a link since it was listed. O_CLOEXEC keeps the descriptor out of programs the
  // process starts.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  // O_NOFOLLOW concerns only the last part of a path. It is dropped for a task without a parent
  // descriptor, so a folder opened by its full path may itself be a link.
  const int fd = task.parentDir ? ::openat(task.parentDir->Get(), task.name.c_str(), flags)
                                : ::open(task.fullPath.c_str(), flags & ~O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fs::NewPathError("open", task.fullPath, errno));
  return std::make_shared<const LocalDirFd>(fd);
}

// Opening "." anew also gives a read position of its own, starting at the first entry. A
// duplicated descriptor would share the position with the caller's, and a second read of the same
// folder could start at its end.
template <class E>
clienterror::Result<std::vector<LocalDirEntry>> BaseLocalScanHelper<E>::ReadLocalDirFd(int dirFd,
                                                                                       const std::string& path) {
  if (int e = fs::InjectedFault("readdir", path)) return std::unexpected(fs::NewPathError("readdirent", path, e));
  // Its own descriptor: closedir closes it, the caller's stays open.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::NewPathError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno before the error is built.
    const int e = errno;
    ::close(fd);
    return std::unexpected(fs::NewPathError("fdopendir", path, e));
  }
  std::vector<LocalDirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(dir);
        // The names gathered so far are dropped, so a partial listing is never returned as a whole
        // one.
        return std::unexpected(fs::NewPathError("readdirent", path, e));
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // The type is a hint: some file systems report DT_UNKNOWN, so a reader must be ready to fall
    // back on a stat.
    out.push_back(LocalDirEntry{std::string(name), d->d_type});
  }
  ::closedir(dir);
  // readdir promises no order. The sort compares bytes, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const LocalDirEntry& a, const LocalDirEntry& b) { return a.name < b.name; });
  return out;
}

template <class E>
std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>>
BaseLocalScanHelper<E>::GetLocalSnapshotChildren(const std::string& path) {
  return SnapshotChildrenByName<entity::LocalSnapshotEntry>(localSnapshot_, ctx_, path, logger_);
}

// Looks for the recorded inode among the siblings of `path`. If "/s/a" is recorded with id 10 but
// the folder read there has id 12, the entries of "/s" are searched for inode 10; finding it as
// folder "b" gives true. An absent record, a recorded file, an equal id or a folder that cannot be
// listed gives false.
template <class E>
bool BaseLocalScanHelper<E>::RecordedFolderStandsBeside(const std::string& path, const std::string& folderID) const {
  if (folderID.empty() || !localSnapshot_ || path.size() >= kLongLocalPath) return false;
  auto rec = localSnapshot_->GetFileByPath(ctx_, path);
  if (!rec || *rec == nullptr || !(*rec)->IsDir() || (*rec)->ID.empty() || (*rec)->ID == folderID) return false;
  const std::string dir = runtime::DirPath(path);
  // The listing owns the stream and closes it on each return below.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return false;
  while (const dirent* d = ::readdir(listing.get())) {
    const std::string name = d->d_name;
    // The inode number in the directory entry rules out other siblings without a stat for each.
    if (name == "." || name == ".." || std::to_string(d->d_ino) != (*rec)->ID) continue;
    auto st = fs::Lstat(runtime::JoinPath(dir, name));
    // The first match decides. It is confirmed by Lstat, since the name may have changed hands
    // since it was read and the entry's number can differ from the real inode at a mount point.
    return st && st->IsDir && std::to_string(st->Inode) == (*rec)->ID;
  }
  return false;
}

template <class E>
void BaseLocalScanHelper<E>::ProcessLocalSnapshot(
    const ScanWorkerTask<E>& task,
    const std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>>& left, int dirFd) {
  for (const auto& [name, entry] : left) {
    // Only children recorded as Synced are looked at again; those in other states produce no event
    // here.
    if (entry->GetState() != entity::EntryState::Synced) continue;
    if (!runtime::IsSafeName(name)) {
      logger_.Warnf("UnsafeEntryName", log::String("Path", task.fullPath), log::String("Name", name));
      continue;
    }
    const std::string path = ScanJoinChild(task.fullPath, name);
    // Being left over does not prove that a child is gone, so its status is read afresh. One that
    // is there after all goes out as a create, and one that is filtered or unreadable is passed
    // over.
    LocalItem item = GetScanFileInfo(task, path, dirFd);
    if (!item.info || !task.evtHandleFunc || !evtFactory_) continue;
    const fsevent::EventAction action = item.deleted ? fsevent::EventAction::Delete : fsevent::EventAction::Create;
    if (item.deleted && task.job) {
      // The delete waits in the job while creates go out at once, so an item that moved can be
      // seen at its new place first. The event is built now, with the sequence id of this stat,
      // and everything is captured by value because the closure may run after this helper and task
      // are gone.
      task.job->Defer([ctx = ctx_, handle = task.evtHandleFunc, evt = evtFactory_->NewEvt(*item.info, action)] {
        handle(ctx, evt);
      });
      continue;
    }
    task.evtHandleFunc(ctx_, evtFactory_->NewEvt(*item.info, action));
  }
}

template <class E>
BaseRemoteScanHelper<E>::BaseRemoteScanHelper(const runtime::Context& ctx,
                                              std::shared_ptr<RemoteSnapshot> remoteSnapshot,
                                              std::shared_ptr<const EventFactory<E>> evtFactory,
                                              std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger,
                                              std::shared_ptr<vesk::Vesk> vesk)
    : ctx_(ctx),
      remoteSnapshot_(std::move(remoteSnapshot)),
      evtFactory_(std::move(evtFactory)),
      idGenerator_(std::move(idGenerator)),
      logger_(std::move(logger)),
      vesk_(std::move(vesk)),
      jitter_(ScanDefaultJitter) {}

// All pages of one call succeed or fail together: records gathered before a failing page are
// dropped with it. The caller can therefore repeat the call from the same marker without receiving
// a record twice.
template <class E>
clienterror::Result<typename BaseRemoteScanHelper<E>::ListResult> BaseRemoteScanHelper<E>::ListVeskFiles(
    const ScanWorkerTask<E>& task, const std::string& marker, int limit, std::set<std::string>* seen) {
  ListResult out;
  std::string next = marker;
  // Taken over only by a call that succeeds: a call repeated after a
  // throttled page walks its markers again.
  std::set<std::string> listed = seen != nullptr ? *seen : std::set<std::string>{};
  for (;;) {
    if (ctx_.IsDone()) return std::unexpected(clienterror::New(ErrScanStopped, "ScanStopped"));
    auto page = vesk_->ListFileMeta(ctx_, task.driveID, task.shareID, task.fileID, next, limit);
    if (!page) {
      logger_.Errorf("ListFileMetaErr", log::Error(page.error()), log::String("DriveID", task.driveID),
                     log::String("FileID", task.fileID), log::String("TaskID", task.taskID));
      return std::unexpected(page.error());
    }
    for (const auto& f : page->Items) {
      auto t = ParseCloudUpdateTime(f.UpdatedAt);
      if (!t) {
        logger_.Errorf("ParseTime", log::Error(t.error()), log::String("Time", f.UpdatedAt),
                       log::String("TaskID", task.taskID));
        // One unreadable time fails the call instead of skipping the item, so the listing does not
        // come back silently short of it.
        return std::unexpected(t.error());
      }
      // A cloud name is joined onto a local path: it must stay inside.
      if (!runtime::IsSafeName(f.Name)) {
        logger_.Warnf("UnsafeCloudName", log::String("FileID", f.FileID), log::String("Name", f.Name),
                      log::String("TaskID", task.taskID));
        continue;
      }
      ScanFileInfo rec;
      rec.Name = f.Name;
      rec.FileID = f.FileID;
      rec.DriveID = f.DriveID;
      rec.IsDir = f.Type == "folder";
      rec.Size = f.Size;
      rec.ModifyTime = *t;
      rec.ScanType = ScanType::Cloud;
      rec.SeqID = idGenerator_->GenSequenceID();
      rec.crc64 = f.Crc64Hash;
      rec.ParentFileID = f.ParentFileID;
      rec.RevisionID = f.RevisionID;
      rec.Hash = f.ContentHash;
      rec.Path = ScanJoinChild(task.fullPath, f.Name);
      out.records.push_back(std::move(rec));
    }
    // A marker already listed from is a way back: the listing would cycle.
    listed.insert(next);
    // With the markers "", "m1", "m2" and then "m1" again, the third page ends the listing here.
    // The test for an empty marker is needed because the first page puts "" into the set, and the
    // empty marker that ends a listing would otherwise count as a repeat.
    if (seen != nullptr && !page->NextMarker.empty() && listed.contains(page->NextMarker)) {
      logger_.Errorf("RepeatedNextMarker", log::String("Marker", page->NextMarker), log::String("FileID", task.fileID),
                     log::String("TaskID", task.taskID));
      return std::unexpected(clienterror::New(ErrRepeatedNextMarker, "RepeatedNextMarker", "Marker", page->NextMarker));
    }
    next = page->NextMarker;
    if (next.empty() || static_cast<int>(out.records.size()) == limit) break;
  }
  out.nextMarker = next;
  if (seen != nullptr) *seen = std::move(listed);
  return out;
}

// Passes records to `fn` only after a call to ListVeskFiles has succeeded, so retries cause no
// repeats. An error can still come after earlier records were passed on, so the caller must not
// take what `fn` saw as the full folder unless the returned error is empty.
template <class E>
clienterror::Error BaseRemoteScanHelper<E>::ProcessCloudFileForEach(
    const ScanWorkerTask<E>& task, const std::function<void(const ScanFileInfo&)>& fn) {
  std::string marker;
  std::set<std::string> seen;
  int attempt = 1;
  for (;;) {
    auto page = ListVeskFiles(task, marker, 200, &seen);
    if (!page) {
      const clienterror::Error& err = page.error();
      const bool throttled = err.Is(vesk::ErrTooManyRequests) || err.Is(vesk::ErrCloudFlowControl);
      // The first try counts as attempt 1, so a limit of 100 allows 100 repeats, 101 tries in all.
      // A limit of 0 turns retries off.
      if (throttled && attempt <= maxRetryTimes_) {
        // The third attempt waits 30 ms plus 0 to 29, so 30 to 59 ms. With the default limits the
        // fixed part reaches its cap of 1000 ms only at attempt 100. The random part is added
        // after the cap and can exceed it.
        const int waitMs = std::min(10 * attempt, maxWaitDuration_) + (jitter_ ? jitter_() : 0);
        // When the context ends during the wait, the caller gets the throttling error, not one
        // that tells of the stop.
        if (!SleepWithContext(ctx_, std::chrono::milliseconds(waitMs))) return page.error();
        ++attempt;
        continue;
      }
      logger_.Errorf("ListVeskFiles", log::Error(err), log::String("TaskID", task.taskID),
                     log::String("DriveID", task.driveID), log::String("FileID", task.fileID),
                     log::Int64("RetryTimes", attempt));
      return err;
    }
    for (const auto& rec : page->records) fn(rec);
    if (page->nextMarker.empty()) return {};
    marker = page->nextMarker;
    // Progress restores the full number of retries and the shortest wait for the next call.
    attempt = 1;
  }
}

template <class E>
std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>
BaseRemoteScanHelper<E>::GetRemoteSnapshotChildren(const std::string& path) {
  return SnapshotChildrenByName<entity::RemoteSnapshotEntry>(remoteSnapshot_, ctx_, path, logger_);
}

// If folder "f1" is listed at "/s/b" but still recorded at "/s/a", the children are read from
// "/s/a". Reading "/s/b" could compare the listing with another folder's records and produce
// deletes for items that still exist.
template <class E>
std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>
BaseRemoteScanHelper<E>::GetRemoteSnapshotChildrenOf(const ScanWorkerTask<E>& task) {
  if (!task.fileID.empty() && remoteSnapshot_) {
    if (auto at = remoteSnapshot_->GetFilePathByID(ctx_, task.fileID); at && *at != task.fullPath)
      return GetRemoteSnapshotChildren(*at);
  }
  return GetRemoteSnapshotChildren(task.fullPath);
}

template <class E>
void BaseRemoteScanHelper<E>::NoteListed(const ScanWorkerTask<E>& task, const std::string& fileID) {
  if (task.job && !fileID.empty()) task.job->NoteListed(fileID);
}

// Unlike the local counterpart, this does not look at the items again: each Synced child in `left`
// becomes a delete. Callers must therefore pass what remains after a complete listing.
template <class E>
void BaseRemoteScanHelper<E>::ProcessRemoteSnapshot(
    const ScanWorkerTask<E>& task,
    const std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>& left,
    runtime::Time listedFrom) {
  for (const auto& [name, entry] : left) {
    if (entry->GetState() != entity::EntryState::Synced) continue;
    if (!runtime::IsSafeName(name)) {
      logger_.Warnf("UnsafeCloudName", log::String("FileID", entry->ID), log::String("Name", name),
                    log::String("TaskID", task.taskID));
      continue;
    }
    ScanFileInfo rec;
    rec.Name = name;
    // The path is built from where the folder was listed, which can differ from where its records
    // stand.
    rec.Path = ScanJoinChild(task.fullPath, name);
    rec.ScanType = ScanType::Cloud;
    rec.SeqID = idGenerator_->GenSequenceID();
    rec.IsDir = entry->Type == entity::EntryType::Dir;
    rec.DriveID = entry->DriveID;
    rec.FileID = entry->ID;
    rec.Size = entry->Size;
    rec.ParentFileID = entry->ParentID;
    // The listing tells only that the item went before it was asked for.
    // Dated by the record's last change instead, the delete would look
    // older than what went up into a folder since and bring that back.
    rec.ModifyTime = std::max(entity::UnixNanoToTime(entry->RemoteModify), listedFrom);
    rec.RevisionID = entry->RevisionID;
    rec.Hash = entry->Hash;
    rec.crc64 = entry->Crc64;
    if (!task.evtHandleFunc || !evtFactory_) continue;
    // The item may stand elsewhere in the listing (a move while no feed
    // reached the engine): its delete waits for the whole scan, so that its
    // new place is taken for the move first. Listed anywhere, the delete
    // says so: the record may not have moved there yet (the move waits for
    // a change here), or this folder's records are gone and those read at
    // its path are another folder's; taken as it stands, the delete would
    // take a live item with it.
    if (task.job) {
      // The job is captured as a plain pointer because the closure is handed to that same job; an
      // owning pointer would let the job keep itself alive. The closure must not outlive the job.
      task.job->Defer([ctx = ctx_, handle = task.evtHandleFunc, job = task.job.get(), id = entry->ID,
                       evt = evtFactory_->NewEvt(rec, fsevent::EventAction::Delete)] {
        // The job is asked when the closure runs, not when it is made: folders listed later in the
        // scan may still note this id. Without a cloud part there is nothing to mark, and the
        // event is handed on as it is.
        if (fsevent::Event* cloud = CloudHalf(evt); cloud != nullptr && job->Listed(id)) cloud->ListedElsewhere = true;
        handle(ctx, evt);
      });
      continue;
    }
    task.evtHandleFunc(ctx_, evtFactory_->NewEvt(rec, fsevent::EventAction::Delete));
  }
}

// The member templates are defined in this source file, so other sources can link only against the
// event types instantiated here. A new event type needs both lines and a CloudHalf overload.
template class BaseLocalScanHelper<fsevent::EventPtr>;
template class BaseLocalScanHelper<fsevent::CombineScanEventPtr>;
template class BaseRemoteScanHelper<fsevent::EventPtr>;
template class BaseRemoteScanHelper<fsevent::CombineScanEventPtr>;

}  // namespace sylvane::scanner
