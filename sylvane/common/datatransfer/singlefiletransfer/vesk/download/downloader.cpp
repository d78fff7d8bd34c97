#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/stages.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/utils/transfer_utils.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/vesk/backoff.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/common/vesk/model.h"

namespace sylvane::datatransfer::download {

namespace {

namespace v2 = ::sylvane::vesk::v2;
namespace ve = ::sylvane::vesk::veskerror;
using clienterror::Error;
using model::TransferPartPtr;
using model::TransferTask;
using PartChan = runtime::Channel<TransferPartPtr>;

// Bytes read at a time when fetched parts are checked.
constexpr std::int64_t kPartCheckBuffer = 1 << 20;

// The task's id and temporary path follow the task record's rules.
const std::string& TaskIdOf(TransferTask& task) { return task.GetTaskID(); }

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// fsync(2) of a folder, so a rename in it survives a power loss.
int SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

std::uint64_t ParseCrc(const std::string& text) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

}  // namespace

clienterror::Result<std::uint64_t> GetInode(const std::string& path) {
  auto st = localfile::StatPath(path);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_ino);
}

std::string DownloadTempPath(TransferTask& task) { return task.GetDownloadTempPath(); }

std::string AutoRenamePath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot >= name_at;
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  std::string candidate = path;
  for (long n = 1; Exists(candidate); ++n) {
    char num[32];
    std::snprintf(num, sizeof(num), "(%ld)", n);
    candidate = stem + num + ext;
  }
  return candidate;
}

// What one Download call holds: the temporary file it opened, and the
// channels of its workers.
struct FileParallelDownloader::Run {
  std::shared_ptr<localfile::LocalFile> temp;  // opened in this run
  std::string temp_path;
};

FileParallelDownloader::FileParallelDownloader(std::shared_ptr<v2::Vesk> vesk, std::shared_ptr<connpool::HttpConn> conn,
                                               log::Logger logger, std::shared_ptr<callback::TransferCallback> callback,
                                               bool disable_already_download_check, DownloaderEnv env)
    : vesk_(std::move(vesk)),
      conn_(std::move(conn)),
      logger_(std::move(logger)),
      callback_(std::move(callback)),
      disable_already_download_check_(disable_already_download_check),
      env_(std::move(env)) {
  if (!logger_) logger_ = log::GetDefaultLogger();
  if (!env_.clock) env_.clock = runtime::SystemClock();
  if (!env_.random) env_.random = runtime::SystemRandom();
}

Error FileParallelDownloader::Download(const runtime::Context& parent, TransferTask& task) {
  const upload::ScopedSpan span(parent, "FileParallelDownloader.Download",
                                {{"TaskID", TaskIdOf(task)}, {"ActionID", task.ActionID}});
  const runtime::Context& ctx = span.ctx();
  if (task.IsPaused()) {
    task.Error = ErrDownloadStop;
    callback_->OnTaskCanceled(task);
    return ErrDownloadStop;
  }
  if (task.State == model::TaskState::kCompleted) {
    callback_->OnTaskComplete(task);
    return {};
  }
  callback_->OnTaskBegin(task);
  Run run;
  // An attempt after a failure: the cloud may have trashed the file, or
  // replaced the revision, since (the engine's own delete of the file may
  // even have been folded into a local change). Nothing fetched then would
  // be it, so it is not fetched.
  if (task.RetriedCount > 0 && CloudTookRevisionBack(ctx, task, "DownloadRetryOfAGoneRevision"))
    return Finish(task, run, model::ErrCloudRevisionGone);
  Error err = Transfer(ctx, task, run);  // every part worker has ended when it returns
  if (err) err = ReadFailureAgainstCloud(ctx, task, std::move(err));
  return Finish(task, run, std::move(err));
}

Error FileParallelDownloader::Transfer(const runtime::Context& ctx, TransferTask& task, Run& run) {
  auto info = GetDownloadInfo(ctx, task);
  if (!info) return info.error();

  // The cloud copy must still be the one the task was made for.
  if (!task.LocalPath.empty() && task.AlwaysGetLatest) {
    Error changed;
    auto name = vesk::utils::GetDownloadUrlFileName(info->Url);
    if (name && *name != upload::BaseName(task.LocalPath)) {
      changed = ErrCloudFileNameChanged;
    } else if (task.Size != info->Size) {
      changed = ErrCloudFileSizeChanged;
    } else if (!task.CloudSha1.empty() && task.CloudSha1 != info->ContentHash) {
      changed = ErrCloudFileSHA1Changed;
    } else if (!task.CloudCrc64.empty() && task.CloudCrc64 != info->CloudCrc64) {
      changed = ErrCloudFileCrc64Changed;
    }
    if (changed) {
      logger_.Warnf("CloudFileChanged", log::String("TaskID", task.TaskID), log::Int64("CloudSize", info->Size),
                    log::Int64("TaskSize", task.Size), log::String("CloudCrc64", info->CloudCrc64),
                    log::String("TaskCrc64", task.CloudCrc64), log::String("CloudSha1", info->ContentHash),
                    log::String("TaskSha1", task.CloudSha1));
      task.Size = info->Size;
      task.CloudCrc64 = info->CloudCrc64;
      task.CloudSha1 = info->ContentHash;
      return changed;
    }
  }
  // A task made without a CRC (the sync engine's are) is still checked
  // against the one the cloud gives for the revision asked for: storage can
  // serve other bytes under the same size (an object rewritten before its
  // revision is), and only the CRC tells them apart.
  if (task.CloudCrc64.empty()) task.CloudCrc64 = info->CloudCrc64;

  // Already there: same size and a SHA-1 that was really read and matches
  // a hash the cloud really gave.
  if (!disable_already_download_check_ && !task.LocalPath.empty() && !info->ContentHash.empty()) {
    auto st = localfile::StatPath(task.LocalPath);
    if (st && st->st_size == info->Size) {
      auto sha = vesk::utils::GetSha1(task.LocalPath);
      if (sha && *sha == info->ContentHash) {
        task.LocalSha1 = *sha;
        task.LocalModifyAt = localfile::ModTime(*st);
        if (auto ino = GetInode(task.LocalPath)) {
          task.Ino = *ino;
        } else {
          logger_.Warnf("GetInodeFailed", log::String("TaskID", task.TaskID), log::String("TempPath", task.LocalPath),
                        log::Error(ino.error()));
        }
        logger_.Infof("AlreadyDownload", log::String("TaskID", task.TaskID), log::String("Path", task.LocalPath),
                      log::Int64("Size", task.Size));
        task.SkipRenameTempFile = true;
        return {};
      }
    }
  }

  auto expire = runtime::ParseRFC3339(info->Expiration);
  if (!expire) {
    logger_.Errorf("ParseExpirationFailed", log::String("TaskID", task.TaskID),
                   log::String("ExpirationStr", info->Expiration), log::String("error", expire.error()));
    return clienterror::Plain("parsing time \"" + info->Expiration + "\": " + expire.error());
  }
  // One updater (and one lock) for all workers of the task.
  auto updater = std::make_shared<parttransfer::UrlUpdater>(
      expire->ToSys(),
      [this, &ctx, &task](model::TransferPart&) -> clienterror::Result<runtime::SysTime> {
        auto again = GetDownloadInfo(ctx, task);
        if (!again) return std::unexpected(again.error());
        for (const auto& p : task.ToDoPartList) p->SetUrl(again->Url);
        auto t = runtime::ParseRFC3339(again->Expiration);
        return t ? t->ToSys() : runtime::SysTime{};
      },
      env_.clock);

  if (auto err = Prepare(task, run)) return err;
  for (const auto& p : task.ToDoPartList) p->SetUrl(info->Url);
  logger_.Infof("OnFileCreated", log::String("TaskID", task.TaskID), log::String("Path", task.LocalPath),
                log::String("FileID", task.CloudFileID), log::String("ShareID", task.CloudShareID),
                log::Int64("Retry", task.RetriedCount));
  callback_->OnFileCreated(task);
  if (task.Size == 0) return {};
  if (ctx.IsDone()) return ErrDownloadStop;

  const std::size_t todo = task.ToDoPartList.size();
  const std::size_t room = std::max<std::size_t>(1, todo);
  const std::size_t workers = std::min(static_cast<std::size_t>(std::max(0, task.RoutineCount)), todo);
  if (todo > 0 && workers == 0) return clienterror::New(ErrNoDownloadWorker, "parts to fetch but no worker");
  PartChan part_chan(room);
  PartChan result_chan(room);
  PartChan retry_chan(room);
  std::atomic<std::size_t> live{workers};
  std::shared_ptr<model::WriterAt> writer = task.Writer;
  upload::Stages stages(ctx);  // after everything its threads use
  const runtime::Context& wctx = stages.ctx();
  auto handle = [&](const TransferPartPtr& part, parttransfer::FilePartDownloader& dl) {
    const parttransfer::ProgressListen listen = [this, &task, part](const runtime::Context& c, model::TransferPart&,
                                                                    std::int64_t n) {
      OnPartProgress(c, task, part, n);
    };
    parttransfer::DownloadResult r;
    try {
      r = dl.Download(wctx, *writer, *part, listen, parttransfer::PartOptions{task.EnableTrace});
    } catch (const std::exception& e) {
      logger_.Infof("PartDownloaderError", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                    log::String("Error", e.what()), log::String("Crash", ""));
      part->Error = ErrPartCrashed;
      (void)result_chan.TrySend(part);
      return;
    }
    if ((r.err.Is(parttransfer::ErrNetworkFailed) || r.err.Is(parttransfer::ErrVPCNetworkFailed)) &&
        part->RetryCount > 0) {
      task.TransferredSize -= part->TransferredSize.load();
      --part->RetryCount;
      (void)retry_chan.TrySend(part);
      return;
    }
    part->Error = r.err;
    (void)result_chan.TrySend(part);
  };
  for (std::size_t i = 0; i < workers; ++i) {
    stages.Spawn("sft-dl-part" + std::to_string(i), [&, updater] {
      parttransfer::FilePartDownloader dl(conn_, updater, logger_.With(log::String("TaskID", task.TaskID)));
      for (;;) {
        auto got = part_chan.Receive(wctx);
        if (got) {
          handle(*got, dl);
          continue;
        }
        if (got.error() != runtime::ChanError::kClosed) break;
        auto retry = retry_chan.TryReceive();
        if (!retry) break;
        handle(*retry, dl);
      }
      if (live.fetch_sub(1) == 1) {
        result_chan.Close();
        retry_chan.Close();
      }
    });
  }
  for (const auto& p : task.ToDoPartList) {
    if (ctx.IsDone()) break;
    (void)part_chan.TrySend(p);
  }
  part_chan.Close();

  std::vector<TransferPartPtr> failed;
  for (std::size_t received = 0; received < todo;) {
    auto got = result_chan.Receive(ctx);
    if (!got) {
      if (got.error() == runtime::ChanError::kCanceled) return ErrDownloadStop;
      break;
    }
    ++received;
    if ((*got)->Error) {
      failed.push_back(*got);
    } else {
      task.CompletedPartList.push_back(*got);
      // Each part goes to the disk as it lands, not all at the final sync.
      if (run.temp) run.temp->StartWriteBack((*got)->Offset, (*got)->Size);
    }
    if (ctx.IsDone()) break;
  }
  stages.Join();
  if (ctx.IsDone()) return ErrDownloadStop;
  if (!failed.empty()) return failed.front()->Error;
  if (!task.CloudCrc64.empty()) {
    if (auto err = CheckCrc64(task)) return err;
  }
  // The file takes its final name and the task is recorded as done next:
  // its bytes must be on the disk first, or a power loss leaves a done task
  // over a file of zeros.
  if (run.temp) {
    if (auto err = run.temp->Sync()) {
      logger_.Errorf("SyncTempFileFailed", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                     log::Error(err));
      return err;
    }
  }
  return {};
}

Error FileParallelDownloader::ReadFailureAgainstCloud(const runtime::Context& ctx, const TransferTask& task,
                                                      Error err) const {
  if (ctx.IsDone() || err.Is(ErrDownloadStop) || err.Is(parttransfer::ErrTransferStopped)) return err;
  if (task.CloudFileID.empty() || task.DomainMode == 1 || localfile::ErrnoOf(err) != 0) return err;
  // Failures that already say what became of the cloud file.
  for (const auto* known :
       {&ve::ErrFileNotFound, &ve::ErrNotFound, &ve::ErrForbiddenFileInTheRecycleBin,
        &ve::ErrForbiddenFileInTrashedFolder, &model::ErrCloudFileSizeChanged, &model::ErrCloudFileSHA1Changed,
        &model::ErrCloudFileCrc64Changed, &model::ErrCloudFileNameChanged})
    if (err.Is(*known)) return err;
  if (!CloudTookRevisionBack(ctx, task, "DownloadOfAGoneRevision", err)) return err;
  // The bare value: the failure tables know a task's error by identity.
  return model::ErrCloudRevisionGone;
}

bool FileParallelDownloader::CloudTookRevisionBack(const runtime::Context& ctx, const TransferTask& task,
                                                   const char* what, const Error& failure) const {
  if (ctx.IsDone() || task.CloudFileID.empty() || task.DomainMode == 1) return false;
  auto now = vesk_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, "");
  // Answers that say the file is in the recycle bin, or below a folder
  // that is, count as its trash; any other failure tells nothing.
  const bool gone = now ? v2::IsTrashedFile(*now)
                        : now.error().Is(ve::ErrFileNotFound) || now.error().Is(ve::ErrNotFound) ||
                              now.error().Is(ve::ErrForbiddenFileInTheRecycleBin) ||
                              now.error().Is(ve::ErrForbiddenFileInTrashedFolder);
  const bool replaced = now && !gone && !task.CloudRevisionID.empty() && !now->RevisionID().empty() &&
                        now->RevisionID() != task.CloudRevisionID;
  if (!gone && !replaced) return false;
  logger_.Infof(what, log::String("TaskID", task.TaskID), log::String("FileID", task.CloudFileID),
                log::String("RevisionID", task.CloudRevisionID),
                log::String("HeadRevisionID", now ? now->RevisionID() : ""), log::Bool("Trashed", gone),
                log::Int64("Retry", task.RetriedCount), log::Error(failure));
  return true;
}

clienterror::Result<v2::DownloadInfo> FileParallelDownloader::GetDownloadInfo(const runtime::Context& ctx,
                                                                              TransferTask& task) const {
  if (task.DomainMode == 1) return std::unexpected(clienterror::Plain("not support hosting"));
  auto info = vesk_->GetFileDownloadInfo(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                                         task.CloudRevisionID, {v2::GetDownloadInfoWithDomainID(task.DomainID)});
  if (!info) {
    logger_.Warnf("GetDownloadInfoFailed", log::String("TaskID", task.TaskID), log::NamedError("Error", info.error()));
  }
  return info;
}

void FileParallelDownloader::OnPartProgress(const runtime::Context& ctx, TransferTask& task,
                                            const TransferPartPtr& part, std::int64_t n) const {
  if (task.Size > 0 && task.TransferredSize.load() < task.Size) task.TransferredSize += n;
  if (part->Completed) {
    {
      std::lock_guard lock(task.ProcessingMu);
      task.ProcessingPartMap.erase(part->PartNumber);
    }
    callback_->OnPartCompleted(ctx, task, *part);
    return;
  }
  std::lock_guard lock(task.ProcessingMu);
  task.ProcessingPartMap[part->PartNumber] = part;
}

Error FileParallelDownloader::Prepare(TransferTask& task, Run& run) const {
  if (task.Writer && task.LocalPath.empty()) {
    task.SkipRenameTempFile = true;
    return {};
  }
  run.temp_path = DownloadTempPath(task);
  if (task.Ino != 0) {
    auto here = localfile::StatPath(run.temp_path);
    const bool gone =
        here ? static_cast<std::uint64_t>(here->st_ino) != task.Ino : localfile::ErrnoOf(here.error()) == ENOENT;
    if (gone) callback_->OnWorkingFileMissing(task);
  }
  // Not truncated: parts fetched by an earlier run stay in place. Readable
  // too, so that those parts can be checked.
  auto file = localfile::LocalFile::Open(run.temp_path, O_RDWR | O_CREAT, 0666);
  if (!file) {
    logger_.Warnf("OpenLocalFileFailed", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                  log::Error(file.error()));
    if (!file.error().Is(localfile::ErrNotFound)) return file.error();
    // The owner may know the folder was renamed or removed since the task
    // was made: made again, it would come back beside its new place.
    if (auto refused = callback_->OnBeforeMakeFolder(task)) {
      logger_.Warnf("MakeFolderRefused", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                    log::Error(refused));
      // The bare value: the failure tables know a task's error by identity.
      return ErrLocalFolderRefused;
    }
    std::error_code ec;
    std::filesystem::create_directories(DirName(run.temp_path), ec);
    if (ec) {
      const Error err = localfile::ErrnoError(ec.value(), "mkdir", DirName(run.temp_path));
      logger_.Errorf("MkdirFailed", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                     log::Error(err));
      return err;
    }
    file = localfile::LocalFile::Open(run.temp_path, O_RDWR | O_CREAT, 0666);
    if (!file) return file.error();
  }
  run.temp = *file;
  task.Writer = run.temp;
  // A stale longer file (the cloud copy shrank) must not leave bytes past
  // the end.
  auto st = run.temp->Stat();
  if (st && st->st_size > task.Size) {
    if (auto err = run.temp->Truncate(task.Size)) return err;
  }
  // Parts an earlier run recorded as fetched must still be in the file. It
  // may be gone or new (that run renamed it into place, or it was removed,
  // before the task was recorded as done): then every part comes again, or
  // an empty file would be renamed over the target.
  std::int64_t recorded = 0;
  for (const auto& p : task.CompletedPartList) recorded = std::max(recorded, p->Offset + p->Size);
  if (!st || st->st_size < recorded) {
    logger_.Warnf("FetchedPartsMissing", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                  log::Int64("RecordedEnd", recorded), log::Int64("FileSize", st ? st->st_size : -1));
    FetchAllAgain(task);
  }
  RefetchDamagedParts(task, *run.temp);
  auto ino = GetInode(run.temp_path);
  if (!ino) {
    logger_.Errorf("GetInodeFailed", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                   log::Error(ino.error()));
    return ino.error();
  }
  task.Ino = *ino;
  return {};
}

void FileParallelDownloader::FetchAllAgain(TransferTask& task) {
  for (const auto& p : task.CompletedPartList) {
    p->Completed = false;
    p->TransferredSize = 0;
    p->Crc64.clear();
    task.ToDoPartList.push_back(p);
  }
  task.CompletedPartList.clear();
  model::SortPartList(task.ToDoPartList);
  task.TransferredSize = 0;
}

void FileParallelDownloader::RefetchDamagedParts(TransferTask& task, localfile::LocalFile& file) const {
  // A part is recorded once its bytes are written, not once they are on the
  // disk: after a power loss the record can outlive the bytes (zeros, or
  // whatever the blocks held). Only bytes that give the recorded CRC-64
  // count as fetched.
  std::vector<std::byte> buf;
  std::vector<TransferPartPtr> kept;
  for (const auto& p : task.CompletedPartList) {
    bool sound = !p->Crc64.empty() && p->Size >= 0;
    std::uint64_t crc = 0;
    for (std::int64_t done = 0; sound && done < p->Size;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(p->Size - done, kPartCheckBuffer));
      buf.resize(want);
      const model::IoResult r = file.ReadAt(std::span(buf.data(), want), p->Offset + done);
      if (r.n != want) sound = false;
      crc = hash::Crc64Update(crc, std::span<const std::byte>(buf.data(), r.n));
      done += static_cast<std::int64_t>(r.n);
    }
    if (sound && std::to_string(crc) == p->Crc64) {
      kept.push_back(p);
      continue;
    }
    logger_.Warnf("FetchedPartDamaged", log::String("TaskID", task.TaskID), log::Int64("PartNumber", p->PartNumber),
                  log::String("RecordedCrc64", p->Crc64), log::String("FileCrc64", std::to_string(crc)));
    task.TransferredSize -= std::min(task.TransferredSize.load(), p->Size);
    p->Completed = false;
    p->TransferredSize = 0;
    p->Crc64.clear();
    task.ToDoPartList.push_back(p);
  }
  if (kept.size() == task.CompletedPartList.size()) return;
  task.CompletedPartList = std::move(kept);
  model::SortPartList(task.ToDoPartList);
}

Error FileParallelDownloader::CheckCrc64(TransferTask& task) const {
  std::vector<TransferPartPtr> parts = task.CompletedPartList;
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a->PartNumber < b->PartNumber; });
  const auto want = static_cast<std::size_t>(std::max(0, task.PartCount));
  bool whole = parts.size() >= want && want > 0;
  std::uint64_t crc = 0;
  if (whole) {
    crc = ParseCrc(parts[0]->Crc64);
    for (std::size_t i = 1; i < want; ++i) {
      crc = hash::CRC64Combine(crc, ParseCrc(parts[i]->Crc64), static_cast<std::uint64_t>(parts[i]->Size));
    }
    task.LocalCrc64 = std::to_string(crc);
  }
  if (!whole || task.LocalCrc64 != task.CloudCrc64) {
    logger_.Warnf("ErrCRCNotMatch", log::String("TaskID", task.TaskID), log::String("CloudCrc64", task.CloudCrc64),
                  log::String("LocalCrc64", task.LocalCrc64));
    return ErrCRCNotMatch;
  }
  return {};
}

Error FileParallelDownloader::RenameTmpFile(TransferTask& task, const Run& run) const {
  if (task.CheckNameMode == "auto_rename") task.LocalPath = AutoRenamePath(task.LocalPath);
  ::sylvane::vesk::ExponentialBackOff backoff(env_.clock, env_.random);
  for (int attempt = 0;; ++attempt) {
    if (Exists(task.LocalPath)) task.IsOverwritten = true;
    if (::rename(run.temp_path.c_str(), task.LocalPath.c_str()) == 0) break;
    const int e = errno;
    const Error err = localfile::ErrnoError(e, "rename", task.LocalPath);
    logger_.Warnf("RenameFileFailed", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                  log::NamedError("Error", err), log::Int64("Retry", attempt));
    if ((e == EPERM || e == EACCES) && attempt + 1 < kRenameAttempts) {
      env_.clock->SleepFor(backoff.Next());
      continue;
    }
    if (e == ENOENT) return clienterror::Wrap(ErrTempFileNotExist, err, "temporary file is gone");
    return err;
  }
  // The task is recorded as done next; the new name must last as long.
  if (const int e = SyncFolder(DirName(task.LocalPath)); e != 0) {
    logger_.Warnf("SyncFolderFailed", log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
                  log::Error(localfile::ErrnoError(e, "fsync", DirName(task.LocalPath))));
  }
  auto st = localfile::StatPath(task.LocalPath);
  if (!st) return st.error();
  task.LocalModifyAt = localfile::ModTime(*st);
  return {};
}

void FileParallelDownloader::RemoveMovedTempFile(const TransferTask& task, const Run& run) const {
  auto open = run.temp->Stat();
  if (!open) return;
  auto here = localfile::StatPath(run.temp_path);
  if (here && here->st_ino == open->st_ino && here->st_dev == open->st_dev) return;
  // A folder renamed during the run took the file along. The task only
  // ever looks for it under its own path, so there it would stay for good.
  auto where = run.temp->CurrentPath();
  if (!where || *where == run.temp_path || upload::BaseName(*where) != upload::BaseName(run.temp_path)) return;
  struct stat st {};
  if (::lstat(where->c_str(), &st) != 0 || st.st_ino != open->st_ino || st.st_dev != open->st_dev) return;
  if (::unlink(where->c_str()) != 0) {
    logger_.Warnf("MovedTempFileNotRemoved", log::String("TaskID", task.TaskID), log::String("Path", *where),
                  log::Error(localfile::ErrnoError(errno, "unlink", *where)));
    return;
  }
  logger_.Infof("MovedTempFileRemoved", log::String("TaskID", task.TaskID), log::String("TempPath", run.temp_path),
                log::String("Path", *where));
}

Error FileParallelDownloader::Finish(TransferTask& task, Run& run, Error err) {
  task.Error = err;
  // A cancel marks the running record under its lock.
  model::TaskState state;
  {
    std::lock_guard lock(task.ProcessingMu);
    state = task.State;
  }
  if (task.LocalPath.empty()) {
    logger_.Errorf("EmptyLocalPath", log::String("TaskID", task.TaskID),
                   log::String("State", std::string(model::TaskStateName(state))), log::Error(err));
  } else if (task.Writer) {
    if (run.temp && task.Writer == run.temp) {
      RemoveMovedTempFile(task, run);
      if (auto cerr = run.temp->Close()) {
        logger_.Warnf("CloseFailed", log::String("TaskID", task.TaskID), log::String("Path", run.temp_path),
                      log::Error(cerr));
      }
      task.Writer.reset();
    } else {
      logger_.Warnf("CloseFailed", log::String("TaskID", task.TaskID), log::String("Path", task.LocalPath));
    }
    if (err) {
      if (err.Is(ErrDownloadStop)) {
        logger_.Infof("DownloadStopped", log::String("TaskID", task.TaskID), log::String("Path", task.LocalPath),
                      log::Int64("Retry", task.RetriedCount));
      } else {
        logger_.Errorf("DownloadFailed", log::String("TaskID", task.TaskID), log::String("Path", task.LocalPath),
                       log::Int64("Retry", task.RetriedCount), log::Error(err));
      }
      if (state == model::TaskState::kCanceled && run.temp && ::unlink(run.temp_path.c_str()) != 0) {
        logger_.Errorf("TaskCanceledRemoveTempFilFailed", log::String("TaskID", task.TaskID),
                       log::String("TempPath", run.temp_path),
                       log::Error(localfile::ErrnoError(errno, "unlink", run.temp_path)));
      }
    }
  }
  if (!err && !task.SkipRenameTempFile) {
    if (!run.temp) {
      err = ErrTempFileNotExist;
    } else {
      // Only a whole file goes under the final name.
      auto st = localfile::StatPath(run.temp_path);
      if (!st) {
        err = st.error();
      } else if (st->st_size != task.Size) {
        logger_.Errorf("TempFileSizeMismatch", log::String("TaskID", task.TaskID),
                       log::String("TempPath", run.temp_path), log::Int64("Size", task.Size),
                       log::Int64("FileSize", st->st_size));
        err = clienterror::New(ErrTempFileIncomplete, "temporary file is not the whole file");
      }
      // The owner may first keep what a user put at the target meanwhile.
      if (!err) err = callback_->OnBeforeRename(task);
      if (!err) err = RenameTmpFile(task, run);
    }
    task.Error = err;
  }
  if (err) {
    callback_->OnTaskCanceled(task);
  } else {
    callback_->OnTaskComplete(task);
  }
  return err;
}

}  // namespace sylvane::datatransfer::download
