#pragma once

// What an upload's and a download's task callback do alike: the entry a
// task stands for in the state its task's state gives, the part and begin
// hooks, the done event, and the steps of a stopped or failed task. Each
// direction writes its own snapshot records (`Entry` is the record it
// reports) and keeps what is its own. Same threads as its subclasses: the
// task manager's, many tasks at once; keeps no state of its own.

#include <cstdint>
#include <memory>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

namespace sylvane::syncoperationhandler {

template <class Entry>
class TransferTaskCallback : public OperationTransferCallback {
 public:
  void OnPartCompleted(const runtime::Context&, const TransferReport& task, std::int64_t partSize) final {
    if (const auto& cb = handler_.GetTransferPartCompleteCallback()) cb(task.LocalPath, partSize);
  }

  void OnTaskBegin(const TransferReport& task) override { Notify(task, EntryOf(task)); }

  // A stop or a pause only tells the hook; a failure is written first, then
  // the next turn is woken and a passing cause stops the engine.
  void OnTaskCanceled(const TransferReport& task) final {
    ForgetMovedWork(task);
    auto entry = EntryOf(task);
    if (task.State != kTaskFail) {
      entry->State = entity::EntryState::Canceled;
      Notify(task, entry);
      return;
    }
    if (SettleFailure(task)) return;
    RecordFailure(task, entry);
    PushOpDone(task);
    Notify(task, entry);
    (void)handler_.StopOnTransientFailure(task.Error);
  }

 protected:
  using EntryPtr = std::shared_ptr<Entry>;

  explicit TransferTaskCallback(BaseOperationHandler& handler) : handler_(handler) {}

  // An entry with what every direction takes from its task, `running` while
  // the task runs; a finished task's entry is synced and no longer its.
  static EntryPtr NewEntryByTask(const TransferReport& task, entity::EntryState running) {
    auto e = std::make_shared<Entry>();
    e->LocalModify = EntryNanos(task.LocalModifyAt);
    e->Type = entity::EntryType::File;
    e->Source = entity::EntrySource::FromOperation;
    e->Size = task.Size;
    e->TaskID = task.TaskID;
    e->State = running;
    e->SeqID = task.SeqID;
    if (task.State == kTaskCompleted) {
      e->State = entity::EntryState::Synced;
      e->TaskID.clear();
    } else if (task.State == kTaskFail) {
      e->State = entity::EntryState::Failed;
    }
    return e;
  }

  // The direction's entry for `task` (its GetEntryByTask).
  virtual EntryPtr EntryOf(const TransferReport& task) const = 0;
  // Writes a failed task's `entry` over the record it stands for.
  virtual void RecordFailure(const TransferReport& task, const EntryPtr& entry) = 0;
  // Drops what a stopped task left where it no longer looks for it.
  virtual void ForgetMovedWork(const TransferReport&) {}
  // A failure the direction settles otherwise than by recording it; true
  // when settled (the hook and the done event then told by it).
  virtual bool SettleFailure(const TransferReport&) { return false; }

  void PushOpDone(const TransferReport& task) const {
    if (auto e = handler_.PushOpDoneEvent())
      handler_.Logger().Warnf("PushOpDoneFailed", log::NamedError("error", e), log::String("TaskID", task.TaskID));
  }

  void Notify(const TransferReport& task, const EntryPtr& entry) const {
    if (const auto& cb = handler_.GetTransferCallback()) cb(task.LocalPath, entry, task.RapidUpload);
  }

  BaseOperationHandler& handler_;
};

}  // namespace sylvane::syncoperationhandler
