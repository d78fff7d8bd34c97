#pragma once

// Brings one cloud file down: asks the drive for a download URL, checks the
// cloud copy is still the task's, fetches the parts with up to RoutineCount
// concurrent ranged GETs into a temporary file beside the target (cut to the
// task's size when opened, so a stale longer one leaves nothing behind),
// proves the result with the parts' combined CRC-64 and renames it onto the
// target (or a free numbered name). No partial file ever stands under the
// target name. A missing folder of the target is made unless the callback's
// OnBeforeMakeFolder refuses it. Download stops and joins its part workers
// before it closes the file and returns. The downloader keeps no per-task
// state: one object serves many downloads at once from any threads.
//
//   FileParallelDownloader dl(vesk, conn, logger, callback, false);
//   if (auto err = dl.Download(ctx, task)) ...   // task prepared by the manager

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::localfile {
class LocalFile;
}  // namespace sylvane::datatransfer::localfile

namespace sylvane::datatransfer::download {

// The values the task manager's failure tables key on.
using model::ErrCloudFileCrc64Changed;
using model::ErrCloudFileNameChanged;
using model::ErrCloudFileSHA1Changed;
using model::ErrCloudFileSizeChanged;
using model::ErrCRCNotMatch;
using model::ErrDownloadStop;
using model::ErrLocalFolderRefused;
using model::ErrTempFileNotExist;

inline const clienterror::Code ErrPartCrashed{"ErrPartCrashed"};
// A download with parts to fetch but no worker to fetch them.
inline const clienterror::Code ErrNoDownloadWorker{"ErrNoDownloadWorker"};
// The temporary file does not hold the whole file when it is to be renamed.
inline const clienterror::Code ErrTempFileIncomplete{"ErrTempFileIncomplete"};

// Renames are tried this many times when refused for permission.
inline constexpr int kRenameAttempts = 4;

class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  [[nodiscard]] virtual clienterror::Error Download(const runtime::Context& ctx, model::TransferTask& task) = 0;
};

// What the downloader needs besides its peers: the clock and randomness of
// the rename back-off. Defaults: the process's.
struct DownloaderEnv {
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::RandomSource> random;
};

class FileParallelDownloader final : public FileDownloader {
 public:
  FileParallelDownloader(std::shared_ptr<::sylvane::vesk::v2::Vesk> vesk, std::shared_ptr<connpool::HttpConn> conn,
                         log::Logger logger, std::shared_ptr<callback::TransferCallback> callback,
                         bool disable_already_download_check, DownloaderEnv env = {});
  [[nodiscard]] clienterror::Error Download(const runtime::Context& ctx, model::TransferTask& task) override;
  void SetDisableAlreadyDownloadCheck(bool on) { disable_already_download_check_ = on; }

 private:
  struct Run;
  clienterror::Error Transfer(const runtime::Context& ctx, model::TransferTask& task, Run& run);
  clienterror::Error Finish(model::TransferTask& task, Run& run, clienterror::Error err);
  // A failed transfer whose file the cloud has trashed, or whose revision
  // it has replaced, meanwhile (the storage no longer serves it) fails for
  // good with ErrCloudRevisionGone: retrying could only fail again. Any
  // other failure, or one the cloud cannot be asked about, is `err`.
  clienterror::Error ReadFailureAgainstCloud(const runtime::Context& ctx, const model::TransferTask& task,
                                             clienterror::Error err) const;
  // Asks the cloud about the task's file: true (logged as `what`) when it
  // is trashed, gone, or holds another revision than the task's.
  bool CloudTookRevisionBack(const runtime::Context& ctx, const model::TransferTask& task, const char* what,
                             const clienterror::Error& failure = {}) const;
  clienterror::Result<::sylvane::vesk::v2::DownloadInfo> GetDownloadInfo(const runtime::Context& ctx,
                                                                         model::TransferTask& task) const;
  void OnPartProgress(const runtime::Context& ctx, model::TransferTask& task, const model::TransferPartPtr& part,
                      std::int64_t n) const;
  clienterror::Error Prepare(model::TransferTask& task, Run& run) const;
  clienterror::Error CheckCrc64(model::TransferTask& task) const;
  // Moves the parts recorded as fetched back to the to-do list.
  static void FetchAllAgain(model::TransferTask& task);
  // Reads back every part recorded as fetched and moves those whose bytes
  // do not give their recorded CRC-64 back to the to-do list.
  void RefetchDamagedParts(model::TransferTask& task, localfile::LocalFile& file) const;
  clienterror::Error RenameTmpFile(model::TransferTask& task, const Run& run) const;
  void RemoveMovedTempFile(const model::TransferTask& task, const Run& run) const;

  std::shared_ptr<::sylvane::vesk::v2::Vesk> vesk_;
  std::shared_ptr<connpool::HttpConn> conn_;
  log::Logger logger_;
  std::shared_ptr<callback::TransferCallback> callback_;
  std::atomic<bool> disable_already_download_check_;
  DownloaderEnv env_;
};

class DownloaderFactory {
 public:
  explicit DownloaderFactory(std::shared_ptr<FileParallelDownloader> downloader)
      : parallel_downloader_(std::move(downloader)) {}
  FileDownloader& GetDownloader(const runtime::Context& /*ctx*/) { return *parallel_downloader_; }

 private:
  std::shared_ptr<FileParallelDownloader> parallel_downloader_;
};

// The inode number of a path.
clienterror::Result<std::uint64_t> GetInode(const std::string& path);

// The temporary path of a download task: beside the target, named after it
// and the task id; shortened for long names, in the target's folder when
// the whole path is too long.
std::string DownloadTempPath(model::TransferTask& task);

// The first free name of the form "<stem>(n)<ext>" for a taken path (the
// path itself when free).
std::string AutoRenamePath(const std::string& path);

}  // namespace sylvane::datatransfer::download
