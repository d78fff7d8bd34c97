#pragma once

// The workers that carry out one file task at a time: claim the task's row
// (one conditional update, so no two workers run it), let the direction's
// policy prepare it, run the transfer, then record history and remove the
// row. What a failed transfer leads to is decided by the direction
// manager's callback, which the transfer calls; the worker only reports
// its last error to the base worker's notifier. Built by the file
// schedulers' worker factories; a worker runs on its own thread.
//
//   auto w = NewFileUploadWorker(poolCtx, queue, deps, policy, [&](auto& ctx, auto& t) -> auto& {
//     return factory.GetUploader(ctx, t); });

#include <functional>
#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/history_dao.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"
#include "sylvane/common/datatransfer/worker/worker.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::taskmanager {

// What both kinds share. The stores outlive the worker; no history store
// when history is off.
struct FileWorkerDeps {
  dao::FileTransferTaskDao* TaskDao = nullptr;
  dao::HistoryDao* HistoryDao = nullptr;
  std::shared_ptr<worker::ErrorNotifyBus> Bus;
  log::Logger Logger;
};

// The uploader for a task (the factory's choice by domain mode and type).
using UploaderSelector =
    std::function<upload::FileUploader&(const runtime::Context& ctx, const model::TransferTask& task)>;
// Registers the drive client of an anonymous task's domain when none is.
using AnonymousClientRegistrar = std::function<clienterror::Error(const model::TransferTask& task)>;

std::shared_ptr<worker::BaseWorker> NewFileUploadWorker(const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                                        FileWorkerDeps deps,
                                                        std::shared_ptr<policy::FileUploadPolicy> policy,
                                                        UploaderSelector uploader);

std::shared_ptr<worker::BaseWorker> NewFileDownloadWorker(const runtime::Context& poolCtx,
                                                          worker::HandOffQueuePtr queue, FileWorkerDeps deps,
                                                          std::shared_ptr<policy::FileDownloadPolicy> policy,
                                                          std::shared_ptr<download::FileDownloader> downloader,
                                                          AnonymousClientRegistrar addClient = nullptr);

// The claim of a task by its worker. True: go on with the transfer (the
// task may carry the row's Paused when the claim was refused for another
// reason than a lost race). False: leave the task; `err` holds what went
// wrong when that is an error.
bool ClaimFileTask(const runtime::Context& ctx, dao::FileTransferTaskDao& dao, model::TransferTask& task,
                   const log::Logger& logger, bool logFailedUpdate, clienterror::Error& err);

}  // namespace sylvane::datatransfer::taskmanager
