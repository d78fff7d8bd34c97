#include "sylvane/app/gprccontroller/transfer_task_controller.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/gprccontroller/history_controller.h"
#include "sylvane/app/grpcerror/grpc_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/proto/transfer_task.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

namespace model = datatransfer::model;
namespace dao = datatransfer::dao;

struct TaskSpanGuard {
  trace::Span& span;
  ~TaskSpanGuard() { span.End(); }
};

constexpr std::int64_t kDefaultListLimit = 100;
constexpr std::array<std::string_view, 7> kTaskStateNames = {"Waiting",   "CheckSum", "Processing", "Fail",
                                                             "Completed", "Retry",    "Canceled"};

std::string StateName(model::TaskState s) {
  const auto i = static_cast<int>(s);
  if (i < 0 || i >= static_cast<int>(kTaskStateNames.size())) return {};
  return std::string(kTaskStateNames[static_cast<std::size_t>(i)]);
}

// A state by its exact name; Waiting for any other text.
model::TaskState StateByName(std::string_view name) {
  for (std::size_t i = 0; i < kTaskStateNames.size(); ++i) {
    if (kTaskStateNames[i] == name) return static_cast<model::TaskState>(i);
  }
  return model::TaskState::kWaiting;
}

std::string ActionWord(int direction) {
  if (direction == factory::kDirectionUpload) return "upload";
  if (direction == factory::kDirectionDownload) return "download";
  return {};
}

// The last element of a path, trailing "/" ignored.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::int64_t UnixSeconds(runtime::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A batch's record of a task: the id of the task it reports.
std::string TaskKey(const model::TaskProgress& p) { return p.Task ? p.Task->TaskID : std::string(); }

// The user's task manager for the request's mapping, or the failure
// already logged.
clienterror::Result<factory::TransferTaskManagerPtr> FindTaskManager(const runtime::Context& ctx,
                                                                     factory::SyncMappingServiceFactory& services,
                                                                     const std::string& domain, const std::string& user,
                                                                     const std::string& mappingID,
                                                                     const log::Logger& logger, bool engineWarn) {
  auto svc = services.GetSyncMappingService(domain, user);
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceErr", log::Error(svc.error()));
    return std::unexpected(svc.error());
  }
  auto engine = (*svc)->GetSyncEngine(ctx, mappingID);
  if (!engine) {
    if (engineWarn) {
      logger.Warnf("GetSyncEngineErr", log::Error(engine.error()));
    } else {
      logger.Errorf("GetSyncEngineErr", log::Error(engine.error()));
    }
    return std::unexpected(engine.error());
  }
  auto tm = (*engine)->TaskManager();
  if (!tm) {
    auto err = clienterror::Plain("the engine has no transfer task manager");
    logger.Errorf("GetSyncEngineErr", log::Error(err));
    return std::unexpected(err);
  }
  return tm;
}

log::Logger RequestLogger(const runtime::Context& ctx, std::string_view domain, std::string_view user,
                          std::string_view mapping) {
  return log::WithContext(ctx).With(log::String("RequestID", utils::CtxGetString(ctx, utils::kRequestID)),
                                    log::String("DomainID", std::string(domain)),
                                    log::String("UserID", std::string(user)),
                                    log::String("SyncMappingID", std::string(mapping)));
}

}  // namespace

bool ProgressBatchQueue::Offer(model::Progress batch) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    if (q_.size() < capacity_) {
      q_.push_back(std::move(batch));
    } else {
      // Full: the newest queued batch takes this one's records, so a
      // finished task is still reported once and the publisher never waits.
      auto& last = q_.back();
      for (auto& p : batch.Tasks) {
        auto same = std::find_if(last.Tasks.begin(), last.Tasks.end(),
                                 [&](const auto& old) { return old && p && TaskKey(*old) == TaskKey(*p); });
        if (same != last.Tasks.end()) {
          *same = std::move(p);
        } else {
          last.Tasks.push_back(std::move(p));
        }
      }
      last.TotalSpeed = batch.TotalSpeed;
      ++merged_;
    }
  }
  (void)ready_.TrySend(0);
  return true;
}

std::optional<model::Progress> ProgressBatchQueue::Take() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  auto b = std::move(q_.front());
  q_.pop_front();
  return b;
}

void ProgressBatchQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  q_.clear();
}

std::size_t ProgressBatchQueue::Size() const {
  std::lock_guard l(mu_);
  return q_.size();
}

std::uint64_t ProgressBatchQueue::Merged() const {
  std::lock_guard l(mu_);
  return merged_;
}

int DirectionOf(std::string_view action) {
  if (action == "upload") return factory::kDirectionUpload;
  if (action == "download") return factory::kDirectionDownload;
  return 0;
}

void TaskToListItem(model::TransferTask& task, proto::TaskInfo* out) {
  const std::string& id = task.GetTaskID();
  out->set_taskid(RepairUtf8(id) == id ? id : std::string());
  out->set_localpath(task.LocalPath);
  out->set_localfilename(LastElement(task.LocalPath));
  out->set_actionid(task.ActionID);
  out->set_filetype("file");
  out->set_filesize(task.Size);
  out->set_clouddriveid(task.CloudDriveID);
  out->set_cloudshareid(task.CloudShareID);
  out->set_cloudparentfileid(task.CloudParentFileID);
  out->set_cloudfileid(task.CloudFileID);
  out->set_cloudrevisionid(task.CloudRevisionID);
  out->set_cloudfilename(task.CloudFileName);
  out->set_state(StateName(task.State));
  out->set_ispaused(task.Paused > 0);
  out->set_error(task.FailReason);
  std::int64_t transmitted = 0;
  for (const auto& part : task.CompletedPartList) {
    if (part) transmitted += part->Size;
  }
  out->set_transmittedsize(transmitted);
}

void TaskProgressToEvent(const model::TaskProgress& p, runtime::SysTime now, proto::EventInfo* out) {
  if (!p.Task) return;
  const model::TransferTask& t = *p.Task;
  out->set_action(ActionWord(static_cast<int>(t.Action)));
  out->set_state(t.Paused > 0 ? std::string("Paused") : StateName(t.State));
  out->set_localabspath(t.LocalPath);
  out->set_filename(LastElement(t.LocalPath));
  out->set_filesize(t.Size);
  out->set_starttime(UnixSeconds(t.StartTime));
  out->set_endtime(UnixSeconds(t.EndTime));
  out->set_taskid(t.TaskID);
  out->set_cloudfileid(t.CloudFileID);
  out->set_clouddriveid(t.CloudDriveID);
  out->set_cloudparentfileid(t.CloudParentFileID);
  out->set_traceid(t.TraceID);
  // A stop the host asked for is no failure to show.
  if (t.Error && !t.Error.Is(model::ErrUploadStop) && !t.Error.Is(model::ErrDownloadStop)) {
    out->set_error(t.Error.Text());
  }
  const bool moving = now > t.StartTime && t.Paused <= 0 && t.State == model::TaskState::kProcessing;
  out->set_transspeed(moving ? p.Speed : 0);
  const std::int64_t transmitted = t.LastCompletedSize + t.TransferredSize.load();
  out->set_transmittedsize(transmitted);
  std::int64_t progress = 0;
  if (t.Size > 0) {
    progress = t.State == model::TaskState::kCheckSum ? t.ChecksumProgressSize.load() * 100 / t.Size
                                                      : transmitted * 100 / t.Size;
  }
  out->set_progress(progress);
  out->set_israpidupload(t.RapidUpload);
}

TransferTaskController::TransferTaskController(TransferTaskControllerOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = runtime::SystemClock();
  if (!o_.hasClient) o_.hasClient = grpcmiddleware::HasRegisteredClient;
}

clienterror::Error TransferTaskController::PauseTransferTask(const runtime::Context& ctx,
                                                             const proto::PauseTransferTaskRequest& req,
                                                             proto::PauseTransferTaskResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "PauseTransferTask");
  TaskSpanGuard end{span};
  auto logger = RequestLogger(sctx, req.domainid(), req.userid(), req.syncmappingid())
                    .With(log::Bool("PauseAll", req.pauseall()), log::String("PauseAllAction", req.pauseallaction()));
  SYLVANE_TRY(auto tm,
              FindTaskManager(sctx, *o_.services, req.domainid(), req.userid(), req.syncmappingid(), logger, false));
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_syncmappingid(req.syncmappingid());
  if (req.pauseall()) {
    if (auto err = tm->PauseAllTransferTask(sctx, DirectionOf(req.pauseallaction()))) {
      logger.Errorf("PauseAllTransferTaskErr", log::Error(err));
      return err;
    }
    resp->set_pauseall(true);
    resp->set_pauseallaction(req.pauseallaction());
    return {};
  }
  for (const auto& item : req.tasklist()) {
    auto* info = resp->add_tasklist();
    info->set_taskid(item.taskid());
    if (auto err = tm->PauseTransferTask(sctx, DirectionOf(item.action()), item.taskid())) {
      info->set_error(err.Text());
      logger.Errorf("PauseTransferTaskErr", log::String("TaskID", item.taskid()), log::String("Action", item.action()),
                    log::Error(err));
    }
  }
  return {};
}

clienterror::Error TransferTaskController::ResumeTransferTask(const runtime::Context& ctx,
                                                              const proto::ResumeTransferTaskRequest& req,
                                                              proto::ResumeTransferTaskResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "ResumeTransferTask");
  TaskSpanGuard end{span};
  auto logger =
      RequestLogger(sctx, req.domainid(), req.userid(), req.syncmappingid())
          .With(log::Bool("ResumeAll", req.resumeall()), log::String("ResumeAllAction", req.resumeallaction()));
  SYLVANE_TRY(auto tm,
              FindTaskManager(sctx, *o_.services, req.domainid(), req.userid(), req.syncmappingid(), logger, false));
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_syncmappingid(req.syncmappingid());
  if (req.resumeall()) {
    if (auto err = tm->ResumeAllTransferTask(sctx, DirectionOf(req.resumeallaction()))) {
      logger.Errorf("ResumeAllTransferTaskErr", log::Error(err));
      return err;
    }
    resp->set_resumeall(true);
    return {};
  }
  for (const auto& item : req.tasklist()) {
    auto* info = resp->add_tasklist();
    info->set_taskid(item.taskid());
    if (auto err = tm->ResumeTransferTask(sctx, DirectionOf(item.action()), item.taskid())) info->set_error(err.Text());
  }
  return {};
}

clienterror::Error TransferTaskController::ResolveFailedTask(const runtime::Context& ctx,
                                                             const proto::ResolveFailedTaskRequest& req,
                                                             proto::ResolveFailedTaskResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "ResolveFailedTask");
  TaskSpanGuard end{span};
  auto logger =
      RequestLogger(sctx, req.domainid(), req.userid(), req.syncmappingid())
          .With(log::Bool("ResolveAll", req.resolveall()), log::String("ResolveAllAction", req.resolveallaction()));
  SYLVANE_TRY(auto tm,
              FindTaskManager(sctx, *o_.services, req.domainid(), req.userid(), req.syncmappingid(), logger, false));
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_syncmappingid(req.syncmappingid());
  if (req.resolveall()) {
    if (auto err = tm->ResolveAllFailedTask(sctx, DirectionOf(req.resolveallaction()))) return err;
    resp->set_resolveall(true);
    resp->set_resolveallaction(req.resolveallaction());
    return {};
  }
  for (const auto& item : req.tasklist()) {
    auto* info = resp->add_tasklist();
    info->set_taskid(item.taskid());
    if (auto err = tm->ResolveFailedTask(sctx, DirectionOf(item.action()), item.taskid())) info->set_error(err.Text());
  }
  return {};
}

clienterror::Error TransferTaskController::ListTransferTask(const runtime::Context& ctx,
                                                            const proto::ListTransferTaskRequest& req,
                                                            proto::ListTransferTaskResponse* resp) const {
  const std::int64_t limit = req.limit() < 1 ? kDefaultListLimit : req.limit();
  auto [sctx, span] = utils::Start(ctx, "ListTransferTask");
  TaskSpanGuard end{span};
  auto logger = RequestLogger(sctx, req.domainid(), req.userid(), req.syncmappingid())
                    .With(log::String("State", req.state()), log::String("Action", req.action()),
                          log::Int64("Limit", limit), log::Int64("Offset", req.offset()),
                          log::String("OrderBy", req.orderby()), log::String("Query", req.query()));
  SYLVANE_TRY(auto tm,
              FindTaskManager(sctx, *o_.services, req.domainid(), req.userid(), req.syncmappingid(), logger, true));
  const int direction = req.action() == "download" ? factory::kDirectionDownload : factory::kDirectionUpload;
  dao::ListTaskOption opt;
  if (!req.state().empty()) opt.SetState({StateByName(req.state())});
  opt.Base.Offset = req.offset();
  opt.Base.Limit = limit;
  std::vector<dao::OrderTerm> order{{"create_time", dao::SortDirection::kAsc}};
  if (!req.orderby().empty()) {
    // Only columns of the task table ever reach the query; anything else
    // lists in the default order.
    if (auto parsed = dao::ParseOrderBy(req.orderby(), dao::TaskOrderColumns())) {
      order = std::move(*parsed);
    } else {
      logger.Warnf("InvalidOrderBy", log::Error(parsed.error()));
    }
  }
  opt.Base.SetOrderBy(std::move(order));
  SYLVANE_TRY(auto listed, tm->ListTransferTask(sctx, direction, opt));
  auto& [tasks, stats] = listed;
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_syncmappingid(req.syncmappingid());
  for (auto& t : tasks) {
    if (t) TaskToListItem(*t, resp->add_tasklist());
  }
  resp->set_totalcount(stats.TaskCount);
  resp->set_totalprogress(stats.GetProgress());
  resp->set_failedcount(stats.FailedTaskCount);
  return {};
}

clienterror::Error TransferTaskController::TransferTaskProgress(const proto::TransferTaskProgressRequest& req,
                                                                TransferTaskProgressStream& stream) const {
  auto [sctx, span] = utils::Start(runtime::Context::Background(o_.clock), "TransferTaskProgress");
  TaskSpanGuard end{span};
  if (!o_.hasClient(req.domainid(), req.userid())) return grpcerror::NoCredential;
  auto logger = log::WithContext(sctx).With(
      log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
      log::String("SyncMappingID", req.syncmappingid()), log::Uint32("MaxAggDuration", req.maxaggduration()),
      log::Uint32("MaxAggCount", req.maxaggcount()), log::String("Action", req.action()));
  logger.Infof("TransferTaskProgressCreate");
  auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceErr", log::Error(svc.error()));
    return svc.error();
  }
  SYLVANE_TRY(auto tm,
              FindTaskManager(sctx, *o_.services, req.domainid(), req.userid(), req.syncmappingid(), logger, false));

  // The callbacks own their queues too, so one that runs after the stream
  // ended finds a closed queue, never a released one.
  auto up = std::make_shared<ProgressBatchQueue>(o_.queueCapacity);
  auto down = std::make_shared<ProgressBatchQueue>(o_.queueCapacity);
  const runtime::Duration interval = std::chrono::milliseconds(req.maxaggduration());
  const auto upID = tm->SubscribeTaskProgress(factory::kDirectionUpload, interval, [up](const model::Progress& p) {
    log::Debugf("TaskManagerUploadCallbackTaskProgress", log::Int64("Size", static_cast<std::int64_t>(p.Tasks.size())));
    (void)up->Offer(p);
  });
  const auto downID =
      tm->SubscribeTaskProgress(factory::kDirectionDownload, interval, [down](const model::Progress& p) {
        log::Debugf("TaskManagerDownloadCallbackTaskProgress",
                    log::Int64("Size", static_cast<std::int64_t>(p.Tasks.size())));
        (void)down->Offer(p);
      });
  runtime::Ticker poll(o_.clock, o_.cancelPoll);
  struct Unsubscribe {
    factory::TransferTaskManager& tm;
    std::uint64_t upID, downID;
    ProgressBatchQueue &up, &down;
    runtime::Ticker& poll;
    ~Unsubscribe() {
      poll.Stop();
      tm.UnsubscribeTaskProgress(factory::kDirectionUpload, upID);
      tm.UnsubscribeTaskProgress(factory::kDirectionDownload, downID);
      up.Close();
      down.Close();
    }
  } unsubscribe{*tm, upID, downID, *up, *down, poll};

  const auto send = [&](int direction, const model::Progress& batch) {
    auto plog = log::GetDefaultLogger().With(
        log::String("SyncMappingID", req.syncmappingid()), log::String("Action", ActionWord(direction)),
        log::Int64("TotalSpeed", batch.TotalSpeed), log::Int64("Size", static_cast<std::int64_t>(batch.Tasks.size())));
    proto::TransferTaskProgressResponse msg;
    const auto now = o_.clock->Now();
    for (const auto& p : batch.Tasks) {
      if (p) TaskProgressToEvent(*p, now, msg.add_eventlist());
    }
    const auto stats = tm->GetStatistics(direction);
    msg.set_totalprogress(stats.GetProgress());
    msg.set_totalcount(stats.TaskCount == 0 ? msg.eventlist_size() : stats.TaskCount);
    msg.set_failedcount(stats.FailedTaskCount);
    msg.set_totalspeed(batch.TotalSpeed);
    msg.set_action(ActionWord(direction));
    msg.set_domainid(req.domainid());
    msg.set_userid(req.userid());
    msg.set_syncmappingid(req.syncmappingid());
    if (auto count = (*svc)->GetSyncHistoryCount(sctx, req.syncmappingid())) {
      msg.set_historycount(*count);
    } else {
      plog.Warnf("GetSyncHistoryCountErr", log::Error(count.error()));
    }
    if (!stream.Write(msg)) {
      plog.Errorf("SendTaskProgressErr", log::Error(clienterror::Plain("the progress stream is gone")));
    }
  };

  while (!stream.IsCancelled()) {
    runtime::Select sel;
    sel.Receive(up->Ready(), nullptr).Receive(down->Ready(), nullptr).Receive(poll.C(), nullptr);
    sel.Wait();
    while (!stream.IsCancelled()) {
      auto d = down->Take();
      auto u = up->Take();
      if (!d && !u) break;
      if (d) send(factory::kDirectionDownload, *d);
      if (u) send(factory::kDirectionUpload, *u);
    }
  }
  logger.Infof("TransferTaskProgressStreamExit");
  return {};
}

}  // namespace sylvane::app::gprccontroller
