#include "sylvane/app/gprccontroller/transfer_task_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/app/gprccontroller/controller_fakes_test_util.h"
#include "sylvane/app/gprccontroller/stream_fakes_test_util.h"
#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/proto/transfer_task.pb.h"

namespace sylvane::app::gprccontroller {
namespace {

namespace model = datatransfer::model;
namespace dao = datatransfer::dao;

model::TransferTaskPtr Task(std::string id, model::TaskState state = model::TaskState::kProcessing) {
  auto t = std::make_shared<model::TransferTask>();
  t->TaskID = std::move(id);
  t->LocalPath = "/data/dir/file.bin";
  t->Size = 1000;
  t->State = state;
  t->Action = model::TransferAction::kUpload;
  return t;
}

model::Progress Batch(std::vector<model::TransferTaskPtr> tasks, std::int64_t speed = 0) {
  model::Progress p;
  for (auto& t : tasks) {
    auto tp = std::make_shared<model::TaskProgress>();
    tp->Task = std::move(t);
    tp->Speed = 77;
    p.Tasks.push_back(std::move(tp));
  }
  p.TotalSpeed = speed;
  return p;
}

class TransferTaskControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<factory::FakeMappingService>();
    services_.service = svc_;
    engine_->tasks = tm_;
    svc_->onEngine = [this](const std::string&) -> clienterror::Result<factory::SyncEngineViewPtr> {
      if (engineFailure_) return std::unexpected(engineFailure_);
      return engine_;
    };
    svc_->onHistoryCount = [](const std::string&) -> clienterror::Result<std::int64_t> { return 12; };
    TransferTaskControllerOptions o;
    o.services = &services_;
    o.clock = clock_;
    o.hasClient = [this](const std::string&, const std::string&) { return signedIn_; };
    ctl_ = std::make_unique<TransferTaskController>(o);
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<factory::FakeMappingService> svc_;
  factory::FakeServiceFactory services_;
  std::shared_ptr<FakeEngineView> engine_ = std::make_shared<FakeEngineView>();
  std::shared_ptr<FakeTaskManager> tm_ = std::make_shared<FakeTaskManager>();
  std::unique_ptr<TransferTaskController> ctl_;
  clienterror::Error engineFailure_;
  bool signedIn_ = true;
  runtime::Context ctx_ = runtime::Context::Background();
};

TEST_F(TransferTaskControllerTest, PauseAllMapsTheDirectionWordAndIgnoresTheList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"upload", "pauseAll 1"}, {"download", "pauseAll 2"}, {"UPLOAD", "pauseAll 0"}, {"", "pauseAll 0"}};
  for (const auto& [word, call] : cases) {
    proto::PauseTransferTaskRequest req;
    req.set_syncmappingid("se-1");
    req.set_pauseall(true);
    req.set_pauseallaction(word);
    auto* item = req.add_tasklist();
    item->set_taskid("t1");
    item->set_action("upload");
    proto::PauseTransferTaskResponse resp;
    ASSERT_FALSE(ctl_->PauseTransferTask(ctx_, req, &resp)) << word;
    EXPECT_EQ(tm_->Calls().back(), call);
    EXPECT_TRUE(resp.pauseall());
    EXPECT_EQ(resp.pauseallaction(), word);
    EXPECT_EQ(resp.tasklist_size(), 0);
    EXPECT_EQ(resp.syncmappingid(), "se-1");
  }
  tm_->allFailure = clienterror::Plain("ErrStore");
  proto::PauseTransferTaskRequest req;
  req.set_pauseall(true);
  proto::PauseTransferTaskResponse resp;
  auto err = ctl_->PauseTransferTask(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrStore");
}

TEST_F(TransferTaskControllerTest, ItemFailuresTravelInTheResponse) {
  tm_->missing = {"gone"};
  proto::ResumeTransferTaskRequest req;
  for (auto [id, action] : {std::pair{"t1", "upload"}, std::pair{"gone", "download"}}) {
    auto* item = req.add_tasklist();
    item->set_taskid(id);
    item->set_action(action);
  }
  proto::ResumeTransferTaskResponse resp;
  ASSERT_FALSE(ctl_->ResumeTransferTask(ctx_, req, &resp));
  ASSERT_EQ(resp.tasklist_size(), 2);
  EXPECT_EQ(resp.tasklist(0).taskid(), "t1");
  EXPECT_EQ(resp.tasklist(0).error(), "");
  EXPECT_EQ(resp.tasklist(1).taskid(), "gone");
  EXPECT_EQ(resp.tasklist(1).error(), "ErrTaskNotFound");
  EXPECT_FALSE(resp.resumeall());
  EXPECT_EQ(tm_->Calls(), (std::vector<std::string>{"resume 1 t1", "resume 2 gone"}));

  proto::ResolveFailedTaskRequest all;
  all.set_resolveall(true);
  all.set_resolveallaction("download");
  proto::ResolveFailedTaskResponse allResp;
  ASSERT_FALSE(ctl_->ResolveFailedTask(ctx_, all, &allResp));
  EXPECT_TRUE(allResp.resolveall());
  EXPECT_EQ(allResp.resolveallaction(), "download");
  EXPECT_EQ(tm_->Calls().back(), "resolveAll 2");
}

TEST_F(TransferTaskControllerTest, ListAppliesItsDefaultsAndTypedOrder) {
  struct Case {
    std::string state, action, orderBy;
    std::int64_t limit;
    std::vector<model::TaskState> wantStates;
    int wantDirection;
    std::int64_t wantLimit;
    std::vector<dao::OrderTerm> wantOrder;
  };
  const dao::OrderTerm byCreate{"create_time", dao::SortDirection::kAsc};
  const std::vector<Case> cases = {
      {"", "", "", 0, {}, 1, 100, {byCreate}},
      {"Completed", "download", "", -3, {model::TaskState::kCompleted}, 2, 100, {byCreate}},
      {"completed", "Download", "", 5, {model::TaskState::kWaiting}, 1, 5, {byCreate}},
      {"Paused", "upload", "size desc", 1, {model::TaskState::kWaiting}, 1, 1, {{"size", dao::SortDirection::kDesc}}},
      {"Fail", "", "size; DROP TABLE task", 10, {model::TaskState::kFail}, 1, 10, {byCreate}},
  };
  for (const auto& c : cases) {
    proto::ListTransferTaskRequest req;
    req.set_state(c.state);
    req.set_action(c.action);
    req.set_orderby(c.orderBy);
    req.set_limit(c.limit);
    req.set_offset(4);
    proto::ListTransferTaskResponse resp;
    ASSERT_FALSE(ctl_->ListTransferTask(ctx_, req, &resp)) << c.state;
    EXPECT_EQ(tm_->lastList.States, c.wantStates) << c.state;
    EXPECT_EQ(tm_->lastListDirection, c.wantDirection) << c.state;
    EXPECT_EQ(tm_->lastList.Base.Limit, c.wantLimit) << c.state;
    EXPECT_EQ(tm_->lastList.Base.Offset, 4) << c.state;
    EXPECT_EQ(tm_->lastList.Base.OrderBy, c.wantOrder) << c.state;
    EXPECT_EQ(resp.limit(), 0);
  }
}

TEST_F(TransferTaskControllerTest, ListReportsTasksAndDirectionTotals) {
  auto paused = Task("t1", model::TaskState::kWaiting);
  paused->Paused = 1;
  paused->FailReason = "earlier failure";
  for (std::int64_t size : {100, 250}) {
    auto part = std::make_shared<model::TransferPart>();
    part->Size = size;
    paused->CompletedPartList.push_back(part);
  }
  auto badId = Task(std::string("t\xFF"));
  tm_->listed = {paused, badId};
  tm_->stats.TaskCount = 30;
  tm_->stats.FailedTaskCount = 2;
  tm_->stats.TotalSize = 200;
  tm_->stats.TransferredSize = 50;
  proto::ListTransferTaskRequest req;
  req.set_domainid("dom");
  proto::ListTransferTaskResponse resp;
  ASSERT_FALSE(ctl_->ListTransferTask(ctx_, req, &resp));
  ASSERT_EQ(resp.tasklist_size(), 2);
  const auto& item = resp.tasklist(0);
  EXPECT_EQ(item.taskid(), "t1");
  EXPECT_EQ(item.state(), "Waiting");
  EXPECT_TRUE(item.ispaused());
  EXPECT_EQ(item.localfilename(), "file.bin");
  EXPECT_EQ(item.filetype(), "file");
  EXPECT_EQ(item.error(), "earlier failure");
  EXPECT_EQ(item.transmittedsize(), 350);
  EXPECT_EQ(item.action(), "");
  EXPECT_EQ(resp.tasklist(1).taskid(), "");
  EXPECT_EQ(resp.totalcount(), 30);
  EXPECT_EQ(resp.totalprogress(), 25);
  EXPECT_EQ(resp.failedcount(), 2);
  EXPECT_EQ(resp.domainid(), "dom");

  engineFailure_ = service::ErrSyncEngineStopped;
  auto err = ctl_->ListTransferTask(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrSyncEngineStopped");
}

TEST(TransferTaskEventTest, EventFieldsFollowTheTaskState) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2000));
  struct Case {
    const char* name;
    std::function<void(model::TransferTask&)> set;
    std::string state, error;
    std::int64_t speed, progress;
  };
  const std::vector<Case> cases = {
      {"processing", [](auto& t) { t.TransferredSize = 300; }, "Processing", "", 77, 30},
      {"paused", [](auto& t) { t.Paused = 1; }, "Paused", "", 0, 0},
      {"checksum",
       [](auto& t) {
         t.State = model::TaskState::kCheckSum;
         t.ChecksumProgressSize = 500;
         t.TransferredSize = 100;
       },
       "CheckSum", "", 0, 50},
      {"stopped upload", [](auto& t) { t.Error = model::ErrUploadStop; }, "Processing", "", 77, 0},
      {"stopped download", [](auto& t) { t.Error = model::ErrDownloadStop; }, "Processing", "", 77, 0},
      {"failed",
       [](auto& t) {
         t.State = model::TaskState::kFail;
         t.Error = clienterror::Plain("disk full");
       },
       "Fail", "disk full", 0, 0},
      {"completed",
       [](auto& t) {
         t.State = model::TaskState::kCompleted;
         t.LastCompletedSize = 1000;
         t.EndTime = std::chrono::system_clock::time_point(std::chrono::seconds(1900));
       },
       "Completed", "", 0, 100},
      {"not started yet",
       [](auto& t) { t.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(3000)); }, "Processing",
       "", 0, 0},
      {"empty file", [](auto& t) { t.Size = 0; }, "Processing", "", 77, 0},
  };
  for (const auto& c : cases) {
    auto t = Task("t1");
    t->StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    c.set(*t);
    auto batch = Batch({t});
    proto::EventInfo e;
    TaskProgressToEvent(*batch.Tasks[0], now, &e);
    EXPECT_EQ(e.state(), c.state) << c.name;
    EXPECT_EQ(e.error(), c.error) << c.name;
    EXPECT_EQ(e.transspeed(), c.speed) << c.name;
    EXPECT_EQ(e.progress(), c.progress) << c.name;
    EXPECT_EQ(e.action(), "upload") << c.name;
    EXPECT_EQ(e.filename(), "file.bin") << c.name;
  }
  auto done = Task("t2", model::TaskState::kCompleted);
  done->EndTime = std::chrono::system_clock::time_point(std::chrono::seconds(1900));
  proto::EventInfo e;
  TaskProgressToEvent(*Batch({done}).Tasks[0], now, &e);
  EXPECT_EQ(e.endtime(), 1900);
}

TEST(ProgressBatchQueueTest, FullQueueMergesAndClosedQueueDrops) {
  ProgressBatchQueue q(2);
  ASSERT_TRUE(q.Offer(Batch({Task("a")}, 1)));
  ASSERT_TRUE(q.Offer(Batch({Task("b")}, 2)));
  // Full: later batches fold into the newest one, a task's newer record wins.
  for (int i = 0; i < 100; ++i) {
    auto c = Task("c");
    c->TransferredSize = i;
    ASSERT_TRUE(q.Offer(Batch({c}, 100 + i)));
  }
  auto done = Task("b", model::TaskState::kCompleted);
  ASSERT_TRUE(q.Offer(Batch({done}, 9)));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Merged(), 101u);
  auto first = q.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TotalSpeed, 1);
  auto second = q.Take();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Tasks.size(), 2u);
  EXPECT_EQ(second->Tasks[0]->Task->State, model::TaskState::kCompleted);
  EXPECT_EQ(second->Tasks[1]->Task->TransferredSize.load(), 99);
  EXPECT_EQ(second->TotalSpeed, 9);
  EXPECT_FALSE(q.Take());

  q.Close();
  EXPECT_FALSE(q.Offer(Batch({Task("late")})));
  EXPECT_EQ(q.Size(), 0u);
}

TEST_F(TransferTaskControllerTest, ProgressStreamRefusesAUserWhoIsNotSignedIn) {
  signedIn_ = false;
  FakeServerStream<proto::TransferTaskProgressResponse> stream;
  auto err = ctl_->TransferTaskProgress(proto::TransferTaskProgressRequest{}, stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "NoCredential");
  EXPECT_EQ(tm_->Subscribers(), 0u);
}

TEST_F(TransferTaskControllerTest, ProgressStreamSendsEachBatchAndNothingAfterItsEnd) {
  FakeServerStream<proto::TransferTaskProgressResponse> stream;
  proto::TransferTaskProgressRequest req;
  req.set_domainid("dom");
  req.set_userid("user");
  req.set_syncmappingid("se-1");
  req.set_maxaggduration(1500);
  clienterror::Error result = clienterror::Plain("not ended");
  std::thread t([&] { result = ctl_->TransferTaskProgress(req, stream); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return tm_->Subscribers() == 2; }));
  EXPECT_EQ(tm_->Intervals(), (std::vector<runtime::Duration>(2, std::chrono::milliseconds(1500))));
  EXPECT_EQ(stream.Writes(), 0u);

  // No stored task and no size: the events count and 100 %.
  ASSERT_TRUE(tm_->Publish(2, Batch({Task("d1"), Task("d2")}, 40)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream.Writes() == 1; }));
  auto msg = stream.Written()[0];
  EXPECT_EQ(msg.action(), "download");
  EXPECT_EQ(msg.eventlist_size(), 2);
  EXPECT_EQ(msg.totalcount(), 2);
  EXPECT_EQ(msg.totalprogress(), 100);
  EXPECT_EQ(msg.totalspeed(), 40);
  EXPECT_EQ(msg.historycount(), 12);
  EXPECT_EQ(msg.syncmappingid(), "se-1");

  auto callbacks = tm_->Callbacks();
  stream.Cancel();
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(tm_->Subscribers(), 0u);
  EXPECT_EQ(tm_->Unsubscribed(), 2);
  // A callback the task manager had already started runs late: dropped.
  for (auto& f : callbacks) f(Batch({Task("late")}));
  EXPECT_EQ(stream.Writes(), 1u);
}

}  // namespace
}  // namespace sylvane::app::gprccontroller
