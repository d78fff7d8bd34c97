/*
 * Turns the raw change records of an inotify stream into local file events for a registered
 * handler. Two threads take part: the stream's own thread fills a bounded channel, and a reader
 * thread here empties it, one record at a time, through HandleRecord and ProcessEvent. What an
 * event says rests mainly on a fresh stat of the path, since the item may have changed again after
 * its record was queued. mu_ guards the callbacks, the stream and the thread handle, and is
 * released before a callback is called or a thread is joined.
 */
#include "sylvane/domain/watcher/local/local_file_watcher.h"

#include <fmt/format.h>

#include "sylvane/common/runtime/thread.h"

namespace sylvane::watcher {
namespace {

// "14:03:07.250" in local time.
std::string WatcherClockText(const runtime::Clock& clock) {
  const runtime::CivilTime c = runtime::Time::Now(clock).Civil();
  // Integer division cuts the fraction instead of rounding it: 250999999 ns prints as .250, so the
  // field never reaches 1000.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", c.hour, c.minute, c.second, c.nanosecond / 1000000);
}

}  // namespace

LocalFileWatcher::LocalFileWatcher(runtime::Context ctx, std::string id, std::string rootPath,
                                   std::shared_ptr<const ignorematcher::FilterMatcher> filterMatcher,
                                   EventHandleFunc handler, std::shared_ptr<StatIdGenerator> idGenerator,
                                   log::Logger logger)
    : ctx_(std::move(ctx)),
      id_(std::move(id)),
      rootPath_(std::move(rootPath)),
      filterMatcher_(std::move(filterMatcher)),
      idGenerator_(std::move(idGenerator)),
      logger_(std::move(logger)),
      eventHandleFunc_(std::move(handler)) {}

// The reader thread and the stream's error callback use a bare this, so Stop has to run before the
// fields are destroyed.
LocalFileWatcher::~LocalFileWatcher() { (void)Stop(); }

// Only a missing root becomes ErrLocalRootPathNotExist; another stat failure, such as a refused
// permission, is returned unchanged. inited_ is set only once the root is known to be a folder.
clienterror::Error LocalFileWatcher::Init() {
  auto st = fs::Stat(rootPath_);
  if (!st) {
    if (fs::IsNotExistError(st.error())) return ErrLocalRootPathNotExist;
    return st.error();
  }
  if (!st->IsDir) return ErrRootPathIsNotDir;
  std::lock_guard l(mu_);
  inited_ = true;
  return {};
}

// May be called while the watcher runs: HandleRecord copies the handler for each record, so a new
// one counts from the next record on.
void LocalFileWatcher::RegisterEventHandler(EventHandleFunc handler) {
  std::lock_guard l(mu_);
  eventHandleFunc_ = std::move(handler);
}

void LocalFileWatcher::SetAbnormalStopCallback(AbnormalStopCallback cb) {
  std::lock_guard l(mu_);
  abnormalStopCallback_ = std::move(cb);
}

void LocalFileWatcher::SetRescanCallback(RescanFunc cb) {
  std::lock_guard l(mu_);
  rescanCallback_ = std::move(cb);
}

// Start copies these into the stream's options, so a change has no effect on a stream that already
// runs.
void LocalFileWatcher::SetInotifyOps(InotifyOps ops) {
  std::lock_guard l(mu_);
  ops_ = std::move(ops);
}

clienterror::Error LocalFileWatcher::Start() {
  std::lock_guard l(mu_);
  // A second Start on a running watcher succeeds without opening another stream.
  if (stream_) return {};
  runtime::Channel<FsEventRecord> records(1024);
  InotifyStream::Options opt;
  opt.rootPath = rootPath_;
  opt.out = records;
  opt.ops = ops_;
  opt.logger = logger_;
  // Runs on the stream's thread for a watch limit met after startup; the same error during startup
  // is returned by InotifyStream::Start instead. The callback is copied out so that it runs
  // without mu_ held.
  opt.onError = [this](const clienterror::Error& err) {
    AbnormalStopCallback cb;
    {
      std::lock_guard lk(mu_);
      cb = abnormalStopCallback_;
    }
    if (cb) cb(err);
  };
  auto stream = InotifyStream::Start(std::move(opt));
  // stream_ is still null here, so a failed Start can be tried again.
  if (!stream) return stream.error();
  stream_ = std::move(*stream);
  logger_.Infof("StartWatcher", log::String("RootPath", rootPath_));
  // The stream may already be queueing records by now; the channel holds them until this thread
  // receives.
  reader_ = std::thread([this, records] {
    runtime::SetCurrentThreadName("localWatcher");
    ReadLoop(records);
  });
  return {};
}

clienterror::Error LocalFileWatcher::Stop() {
  // Set before the channel closes, so that records still queued are drained by ReadLoop but
  // skipped by HandleRecord.
  stopping_ = true;
  std::unique_ptr<InotifyStream> stream;
  std::thread reader;
  {
    std::lock_guard l(mu_);
    // Both are moved out under the lock and ended outside it: the reader takes mu_ for its
    // records, so joining it with mu_ held could deadlock. A repeated Stop finds both empty and
    // does nothing.
    stream = std::move(stream_);
    reader = std::move(reader_);
  }
  if (stream) stream->Stop();  // closes the records; the reader drains and ends
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();  // stopped by the handler itself: the loop ends after this record
    } else {
      reader.join();
    }
  }
  return {};
}

bool LocalFileWatcher::ShouldIgnore(const std::string& path, const fs::FileInfo* info) const {
  return filterMatcher_->ShouldIgnore(path, info);
}

void LocalFileWatcher::ReadLoop(runtime::Channel<FsEventRecord> records) {
  try {
    for (;;) {
      auto rec = records.ReceiveUncancellable();
      // No record means the channel was closed, the normal end, so the abnormal-stop callback is
      // not called.
      if (!rec) return;
      HandleRecord(*rec);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("LocalFileWatcherPanic", log::StackSkip("StackTrace", 1), log::String("Error", e.what()));
  } catch (...) {
    logger_.Errorf("LocalFileWatcherPanic", log::StackSkip("StackTrace", 1), log::String("Error", "unknown exception"));
  }
  // Only a failure gets here.
  AbnormalStopCallback cb;
  {
    std::lock_guard l(mu_);
    cb = abnormalStopCallback_;
  }
  if (cb) cb(ErrWatcherCrash);
}

void LocalFileWatcher::HandleRecord(const FsEventRecord& record) {
  if (record.Path.empty() || stopping_.load()) return;
  EventHandleFunc handler;
  RescanFunc rescan;
  {
    std::lock_guard l(mu_);
    handler = eventHandleFunc_;
    rescan = rescanCallback_;
  }
  if (record.Flags & kFsEventMustScanSubDirs) {
    // Changes were lost (kernel queue overflow or a full delivery queue):
    // only a scan of the root can find them.
    logger_.Warnf("WatcherMustRescan", log::String("RootPath", rootPath_), log::Uint64("EventID", record.EventID));
    // Comes before the handler check, so a rescan is requested even when no event handler is set.
    if (rescan) rescan(ctx_, rootPath_);
    return;
  }
  if (!handler) return;
  logger_.Infof("OriginEvent", log::String("TimeStamp", WatcherClockText(ctx_.GetClock())),
                log::String("Event", FsEventFlagsText(record.Flags)), log::String("Path", record.Path),
                log::Bool("IsDir", IsDir(record)));
  auto evt = ProcessEvent(record);
  if (!evt) {
    // A skip is a decision ProcessEvent has already logged, not a failure.
    if (evt.error().Is(ErrSkipEvent)) return;
    logger_.Errorf("ProcessEventFailed", log::String("Path", record.Path), log::Error(evt.error()));
    return;
  }
  handler(ctx_, *evt);
}

// Builds the event from what is on disk now: a removed record whose path exists again still gives
// Create, and a created record whose path is gone gives Delete.
clienterror::Result<fsevent::EventPtr> LocalFileWatcher::ProcessEvent(const FsEventRecord& record) {
  fsevent::EventPtr evt = fsevent::NewLocalNotifyEvent(record.Path, "", fsevent::EventAction::Create, IsDir(record));
  // Done ahead of every branch, because each event returned below carries this ID.
  StatAndSeqID st = idGenerator_->StatAndGenSeqID(record.Path);
  if (record.Flags & kFsEventRootChanged) {
    // The watched root itself went away or moved. A folder made again at
    // once under its name (even on the same inode number) is another
    // folder: the mapping's root is gone either way.
    evt->Action = fsevent::EventAction::Delete;
    evt->ID = st.id;
    return evt;
  }
  if (st.err) {
    if (fs::IsNotExistError(st.err)) {
      evt->Action = fsevent::EventAction::Delete;
      // True only for a plain removal: flags 0x200 give true, while the old path of a paired
      // rename (0x800) or an item created and already gone (0x100) gives false.
      evt->Removal = (record.Flags & kFsEventItemRemoved) != 0 && (record.Flags & kFsEventItemRenamed) == 0;
      evt->ID = st.id;
      return evt;
    }
    // Other stat errors don't tell whether the item exists, so neither a create nor a delete is
    // claimed; the handler gets a retry event instead.
    auto retry = fsevent::NewRetryEvent(*evt, 3, 0, 30, 2, runtime::Time::Now(ctx_.GetClock()));
    retry->ID = st.id;
    return retry;
  }
  const fs::FileInfo& info = *st.info;
  // The filter needs the stat result, so paths that no longer exist have returned above and reach
  // the handler unfiltered.
  if (filterMatcher_ && filterMatcher_->ShouldIgnore(record.Path, &info)) {
    // Left out, and said so: the item is not synced until it is renamed.
    if (!fs::IsUtf8Name(record.Path)) logger_.Errorf("NameNotUtf8", log::String("Path", record.Path));
    logger_.Infof("IgnoreEvent", log::String("Path", record.Path),
                  log::String("Event", fmt::format("{{Path:{} EventID:{} Flags:{}}}", record.Path, record.EventID,
                                                   FsEventFlagsText(record.Flags))));
    return std::unexpected(ErrSkipEvent);
  }
  if (info.PathIsSymlink) {
    // A link is synced only when it leads inside the root, and then as an
    // item of its own: the target's inode would make it stand for the
    // item at the target's real path.
    if (!fs::ResolvesInside(record.Path, fs::RealPath(rootPath_))) {
      logger_.Infof("IgnoreLinkOutsideRoot", log::String("Path", record.Path));
      return std::unexpected(ErrSkipEvent);
    }
    evt->FileID = std::to_string(info.LinkInode);
  } else {
    evt->FileID = std::to_string(info.Inode);
  }
  evt->Type = info.IsDir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  // Marks the late half of a rename whose old path already went out as removed: 0x100 | 0x800
  // gives true, a paired rename (0x800) or a plain create (0x100) false.
  evt->RenameEndAfterRemoval = (record.Flags & kFsEventItemCreated) != 0 && (record.Flags & kFsEventItemRenamed) != 0;
  evt->Size = info.Size;
  evt->LocalModifyTime = info.ModTime;
  evt->ChangeNanos = info.ChangeNanos;
  evt->ID = st.id;
  return evt;
}

}  // namespace sylvane::watcher
