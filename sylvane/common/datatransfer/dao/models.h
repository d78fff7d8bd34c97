#pragma once

// The table declarations of the transfer records, each made once: columns
// in record order under their snake-case names, keys and indexes. Built on
// first use, then only read: any thread.

#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::datatransfer::dao {

const sqlite::Model<model::TransferTask>& TaskModel();
const sqlite::Model<model::TransferPart>& PartModel();
const sqlite::Model<model::HistoryEntry>& HistoryModel();
const sqlite::Model<model::UploadScanTask>& UploadScanModel();
const sqlite::Model<model::DownloadScanTask>& DownloadScanModel();

}  // namespace sylvane::datatransfer::dao
