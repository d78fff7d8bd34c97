#pragma once

// The scan-task stores: upload folder expansions in "ust", download ones in
// "dst", each its own database file named like its table. Twins over one
// template (defined and instantiated in scan_task_dao.cpp). Thread-safe:
// writers hold the store lock exclusively, readers share it.
//
//   auto dao = NewUploadScanTaskDao(dir, logger, false);
//   (*dao)->InsertScanTask(ctx, scan);  // scan.TaskID is now its id

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::dao {

template <class Record>
class ScanTaskDao {
 public:
  ScanTaskDao(TransferDB db, log::Logger logger, std::shared_ptr<runtime::Clock> clock)
      : db_(std::move(db)), logger_(std::move(logger)), clock_(std::move(clock)) {}

  // Sets the record's TaskID (computed, whatever was set) and CreateTime,
  // then stores it; the same folder twice is ErrorTaskAlreadyExisted.
  [[nodiscard]] clienterror::Error InsertScanTask(const runtime::Context& ctx, Record& rec);
  // Deleting an id that is not stored is no error.
  [[nodiscard]] clienterror::Error DeleteScanTask(const runtime::Context& ctx, const Record& rec);
  [[nodiscard]] clienterror::Error DeleteAll(const runtime::Context& ctx);
  clienterror::Result<Record> GetScanTask(const runtime::Context& ctx, const std::string& id);
  // Applies states, limit, offset and order only.
  clienterror::Result<std::vector<Record>> ListScanTask(const runtime::Context& ctx, const ListTaskOption& opt);
  // Writes state, error and is_paused only; an unknown id changes nothing
  // and is no error.
  [[nodiscard]] clienterror::Error UpdateTask(const runtime::Context& ctx, const std::string& id,
                                              const UpdateTaskOption& opt);
  [[nodiscard]] clienterror::Error ResumeAll(const runtime::Context& ctx);
  [[nodiscard]] clienterror::Error Close() { return db_.Close(); }

 private:
  TransferDB db_;
  log::Logger logger_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_mutex daoLock_;
};

using UploadScanTaskDao = ScanTaskDao<model::UploadScanTask>;
using DownloadScanTaskDao = ScanTaskDao<model::DownloadScanTask>;

clienterror::Result<std::unique_ptr<UploadScanTaskDao>> NewUploadScanTaskDao(
    const std::string& dir, log::Logger logger, bool inMemory,
    std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());
clienterror::Result<std::unique_ptr<DownloadScanTaskDao>> NewDownloadScanTaskDao(
    const std::string& dir, log::Logger logger, bool inMemory,
    std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

extern template class ScanTaskDao<model::UploadScanTask>;
extern template class ScanTaskDao<model::DownloadScanTask>;

}  // namespace sylvane::datatransfer::dao
