#pragma once

// What the sync operation handlers call of their neighbours, and no more:
// the transfer task manager (download tasks created and cancelled by the
// download handler) and the drive facade (renames of cloud items). The
// engine hands in adapters over the real ones; tests hand in recording
// fakes. Implementations must be thread-safe: handler threads and transfer
// threads call them at once.

#include <cstdint>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/syncengine/components/neighbours.h"

namespace sylvane::vesk::v2 {
class Vesk;
}  // namespace sylvane::vesk::v2

namespace sylvane::syncoperationhandler {

// The download task the handler asks for; everything else is the task
// manager's to fill.
struct DownloadTaskRequest {
  std::int32_t Action = 2;  // download
  std::int32_t State = 0;   // waiting
  std::string LocalPath;
  std::int64_t Size = 0;
  std::int64_t CloudFileSize = 0;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudCrc64;
  std::string CustomInfo;  // the operation's id
  idgenerator::SequenceID SeqID;

  // "d-" and the MD5 of local path, drive, share, file, revision and action.
  std::string TaskID() const;
  // Where the download is written before its final rename: beside the
  // target, under the task id.
  std::string TempPath() const;
};

class OperationTaskManager {
 public:
  virtual ~OperationTaskManager() = default;
  virtual clienterror::Error CreateDownloadTransferTask(const runtime::Context& ctx,
                                                        const DownloadTaskRequest& task) = 0;
  virtual clienterror::Error CancelTransferTask(const runtime::Context& ctx, components::TransferAction action,
                                                const std::string& taskID) = 0;
};
using OperationTaskManagerPtr = std::shared_ptr<OperationTaskManager>;

class OperationVesk {
 public:
  virtual ~OperationVesk() = default;
  // Renames the cloud item; the answer's record is not needed here.
  virtual clienterror::Error Rename(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                                    const std::string& newName) = 0;
};
using OperationVeskPtr = std::shared_ptr<OperationVesk>;

// The handlers' drive calls through the user's facade.
OperationVeskPtr NewFacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade);

}  // namespace sylvane::syncoperationhandler
