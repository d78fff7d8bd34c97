#pragma once

// Serves the transfer task service of the local RPC interface: pause,
// resume and re-queue of one mapping's transfer tasks (one by one or a whole
// direction), a paged task list, and a progress stream of the task
// manager's batches. The stream's callbacks run on the task manager's
// progress thread and never wait: a batch that finds the stream's queue
// full is merged into the newest queued one, and one that arrives after the
// stream ended is dropped. Stateless between calls; any number of handler
// threads and streams at once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/app/gprccontroller/streams.h"
#include "sylvane/app/grpcmiddleware/validate.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace proto {
class PauseTransferTaskRequest;
class PauseTransferTaskResponse;
class ResumeTransferTaskRequest;
class ResumeTransferTaskResponse;
class ResolveFailedTaskRequest;
class ResolveFailedTaskResponse;
class ListTransferTaskRequest;
class ListTransferTaskResponse;
class TransferTaskProgressRequest;
class TransferTaskProgressResponse;
class TaskInfo;
class EventInfo;
}  // namespace proto

namespace sylvane::app::factory {
class SyncMappingServiceFactory;
}

namespace sylvane::app::gprccontroller {

using TransferTaskProgressStream = ServerStream<proto::TransferTaskProgressResponse>;

struct TransferTaskControllerOptions {
  factory::SyncMappingServiceFactory* services = nullptr;  // required
  grpcmiddleware::HasClientFunc hasClient;                 // empty: the client registry
  std::shared_ptr<runtime::Clock> clock;                   // event times; empty: the system's
  std::size_t queueCapacity = 500;                         // batches per direction and stream
  // How often an idle progress stream looks whether its call ended.
  runtime::Duration cancelPoll = std::chrono::seconds(1);
};

class TransferTaskController {
 public:
  explicit TransferTaskController(TransferTaskControllerOptions options);

  clienterror::Error PauseTransferTask(const runtime::Context& ctx, const proto::PauseTransferTaskRequest& req,
                                       proto::PauseTransferTaskResponse* resp) const;
  clienterror::Error ResumeTransferTask(const runtime::Context& ctx, const proto::ResumeTransferTaskRequest& req,
                                        proto::ResumeTransferTaskResponse* resp) const;
  clienterror::Error ResolveFailedTask(const runtime::Context& ctx, const proto::ResolveFailedTaskRequest& req,
                                       proto::ResolveFailedTaskResponse* resp) const;
  clienterror::Error ListTransferTask(const runtime::Context& ctx, const proto::ListTransferTaskRequest& req,
                                      proto::ListTransferTaskResponse* resp) const;
  // Runs until the call ends; fails only before the subscription.
  clienterror::Error TransferTaskProgress(const proto::TransferTaskProgressRequest& req,
                                          TransferTaskProgressStream& stream) const;

 private:
  TransferTaskControllerOptions o_;
};

// A bounded queue of progress batches between the task manager's progress
// thread and one stream. Offer never blocks: when full it merges the batch
// into the newest queued one (a task's newer record replaces its older
// one); after Close it drops. Thread-safe.
class ProgressBatchQueue {
 public:
  explicit ProgressBatchQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // False when the batch was dropped because the queue is closed.
  bool Offer(datatransfer::model::Progress batch);
  std::optional<datatransfer::model::Progress> Take();
  void Close();
  std::size_t Size() const;
  std::uint64_t Merged() const;
  // Holds an item whenever batches may be waiting.
  runtime::Channel<int> Ready() const { return ready_; }

 private:
  mutable std::mutex mu_;
  std::deque<datatransfer::model::Progress> q_;
  bool closed_ = false;
  std::uint64_t merged_ = 0;
  const std::size_t capacity_;
  runtime::Channel<int> ready_{1};
};

// Direction words: "upload" 1, "download" 2, anything else 0.
int DirectionOf(std::string_view action);
// The task's list item and progress event.
void TaskToListItem(datatransfer::model::TransferTask& task, proto::TaskInfo* out);
void TaskProgressToEvent(const datatransfer::model::TaskProgress& p, runtime::SysTime now, proto::EventInfo* out);

}  // namespace sylvane::app::gprccontroller
