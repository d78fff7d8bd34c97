#pragma once

// One mapping's transfer task manager as the engine sees it: the engine's
// components drive it through components::TaskManager (start, stop, pause,
// statistics, progress, settings, Destroy) and its operation handlers through
// syncoperationhandler::OperationTaskManager (task creation and
// cancellation, transfer callbacks fed TransferReports). One object serves
// both, so the handlers and the components share one manager. Thread-safe;
// after Destroy every call does nothing (creations fail) and no callback is
// called any more. The stopped manager underneath stays readable through
// Stored(), so the host still sees why a stopped engine's tasks failed,
// until a new manager made by New opens the same stores.
//
//   auto tm = EngineTaskManager::New(opts);            // stores under opts.DbDir
//   handlers see (*tm) as OperationTaskManager, components as TaskManager
//   (*tm)->Destroy();                                   // stops; Stored() still reads

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/domain/syncengine/components/neighbours.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"

namespace sylvane::composition {

// What a handler's transfer callback is told of a task, read at the moment
// of the event.
syncoperationhandler::TransferReport ToTransferReport(datatransfer::model::TransferTask& task);
// The transfer tasks the handlers ask for, with the handlers' task ids.
datatransfer::model::TransferTaskPtr ToTransferTask(const syncoperationhandler::DownloadTaskRequest& req);
datatransfer::model::TransferTaskPtr ToTransferTask(const syncoperationhandler::UploadTaskRequest& req);

class EngineTaskManager final : public components::TaskManager, public syncoperationhandler::OperationTaskManager {
 public:
  static clienterror::Result<std::shared_ptr<EngineTaskManager>> New(datatransfer::taskmanager::TaskManagerOption o);
  explicit EngineTaskManager(std::unique_ptr<datatransfer::taskmanager::TaskManager> tm);
  ~EngineTaskManager() override;
  EngineTaskManager(const EngineTaskManager&) = delete;
  EngineTaskManager& operator=(const EngineTaskManager&) = delete;

  // components::TaskManager
  void StartProcessTask() override;
  void StopProcessTask() override;
  clienterror::Error PauseAllTransferTask(const runtime::Context& ctx, components::TransferAction action) override;
  clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx, components::TransferAction action) override;
  clienterror::Result<std::vector<components::TransferTaskInfo>> ListTransferTask(
      const runtime::Context& ctx, components::TransferAction action, const components::ListTaskOption& opt) override;
  // Both interfaces' cancellation.
  clienterror::Error CancelTransferTask(const runtime::Context& ctx, components::TransferAction action,
                                        const std::string& taskID) override;
  void SetMaxSpeed(std::int64_t speed, components::TransferAction action) override;
  void SetTransferRoutineCount(std::uint32_t count, components::TransferAction action) override;
  components::TaskStatistics GetStatistics(components::TransferAction action) override;
  std::int64_t SubscribeTaskProgress(components::TransferAction action, runtime::Duration interval,
                                     components::TaskProgressHandler handler) override;
  void UnsubscribeTaskProgress(components::TransferAction action, std::int64_t subscription) override;
  void Destroy() override;

  // syncoperationhandler::OperationTaskManager
  clienterror::Error CreateDownloadTransferTask(const runtime::Context& ctx,
                                                const syncoperationhandler::DownloadTaskRequest& task) override;
  clienterror::Error CreateUploadTransferTask(const runtime::Context& ctx,
                                              const syncoperationhandler::UploadTaskRequest& task) override;
  clienterror::Error ReplaceUploadTransferTask(const runtime::Context& ctx,
                                               const syncoperationhandler::UploadTaskRequest& task) override;
  void RegisterUploadCallback(syncoperationhandler::OperationTransferCallbackPtr cb) override;
  void UnRegisterUploadCallback(const syncoperationhandler::OperationTransferCallbackPtr& cb) override;
  void RegisterDownloadCallback(syncoperationhandler::OperationTransferCallbackPtr cb) override;
  void UnRegisterDownloadCallback(const syncoperationhandler::OperationTransferCallbackPtr& cb) override;

  // Called with the reason when a task cannot be stored for a cause that
  // passes (a full disk, a store another program keeps locked), so the
  // engine stops with it and is started again later; never blocks.
  void SetTransientFailureFunc(std::function<void(const clienterror::Error&)> fn);

  // The manager underneath; null after Destroy.
  std::shared_ptr<datatransfer::taskmanager::TaskManager> Inner() const;
  // The manager underneath, also after Destroy (its workers stopped, no
  // callback registered) until New opens its stores for another manager;
  // then null.
  std::shared_ptr<datatransfer::taskmanager::TaskManager> Stored() const;

  class Bridge;
  // A destroyed manager's stores, kept for reading until released.
  struct Kept {
    std::mutex mu;
    std::shared_ptr<datatransfer::taskmanager::TaskManager> tm;
  };

 private:
  void registerCallback(const syncoperationhandler::OperationTransferCallbackPtr& cb, bool upload);
  void unregisterCallback(const syncoperationhandler::OperationTransferCallbackPtr& cb);
  clienterror::Error reportTransient(clienterror::Error err);

  mutable std::mutex mu_;
  std::shared_ptr<datatransfer::taskmanager::TaskManager> tm_;  // null once destroyed
  std::map<const syncoperationhandler::OperationTransferCallback*, std::shared_ptr<Bridge>> bridges_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  std::function<void(const clienterror::Error&)> onTransient_;  // under mu_
};

}  // namespace sylvane::composition
