// The task store: insert, delete, get, list, the conditional update that
// claims a task, the bulk writes and the cached counters.

#include "sylvane/common/datatransfer/dao/task_dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/models.h"
#include "sylvane/common/datatransfer/dao/task_log.h"
#include "sylvane/common/sqlite/records.h"

namespace sylvane::datatransfer::dao {
namespace {

using model::TaskState;
using model::TransferAction;
using model::TransferTask;
using namespace std::chrono_literals;

// Runs a task store in the fixture's directory and checks each operation by reading rows, parts,
// log entries or counters back. Tests usually insert through the fixture, change the row through
// the store and read it again; some reopen the store on the same files to stand for a restart. A
// task's ID follows from its contents, so a row deleted and inserted again has the same ID, and
// CreateTime tells the two apart. That is why tests advance the fixture's clock between such
// inserts. Write calls return an error that is true on failure, while reads return a result that
// is true on success.
class TaskDaoTest : public daotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Open();
  }
  // Releases the old store before making the next on the same directory, so a second call acts as
  // a restart. A failed ASSERT returns from this helper alone and leaves dao_ null.
  void Open() {
    dao_.reset();
    auto d = FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
    ASSERT_TRUE(d) << d.error().Verbose();
    dao_ = std::move(*d);
  }
  // Hands back the task object that was inserted, with the CreateTime the store stamped on it;
  // claims and deletes compare that value later. The check is an EXPECT because gtest's ASSERT
  // macros need a function returning void.
  model::TransferTaskPtr Insert(const std::string& path, std::int64_t size = 100) {
    auto t = Upload(path, size);
    EXPECT_FALSE(dao_->InsertTransferTask(ctx_, *t));
    return t;
  }
  // Returns local paths, not task IDs, in the order the store listed them, so callers can compare
  // order as well as content. A failed list is recorded as a test failure and gives an empty
  // vector.
  std::vector<std::string> Ids(const ListTaskOption& opt) {
    auto r = dao_->ListTransferTask(ctx_, opt);
    EXPECT_TRUE(r) << r.error().Verbose();
    std::vector<std::string> out;
    if (r)
      for (const auto& t : *r) out.push_back(t->LocalPath);
    return out;
  }
  // The claim a worker makes.
  static UpdateTaskOption Claim(const TransferTask& t) {
    // The conditions must hold together for the update to hit the row: same creation, not paused,
    // and in one of the two listed states. A vector value matches any of its entries, a single
    // value just itself.
    return UpdateTaskOption{}
        .SetState(TaskState::kProcessing)
        .AddCondition("create_time", t.CreateTime)
        .AddCondition("paused", std::int64_t{0})
        .AddCondition("state", std::vector<TaskState>{TaskState::kWaiting, TaskState::kRetry});
  }
  // If the read fails, kCanceled is returned so the caller has a value to compare; the failed read
  // is already recorded.
  TaskState StateOf(const std::string& id) {
    auto t = dao_->GetTransferTask(ctx_, id);
    EXPECT_TRUE(t);
    return t ? (*t)->State : TaskState::kCanceled;
  }

  std::unique_ptr<FileTransferTaskDao> dao_;
};

TEST_F(TaskDaoTest, InsertStampsAndRoundTripsEveryStoredField) {
  auto t = Upload("/home/a/b->txt", 4096);
  t->ParentTaskID = "p";
  t->ActionID = "act";
  // All 64 bits are set, which is above the range of SQLite's signed integers, so this checks that
  // the bit pattern survives storage.
  t->Ino = ~0ULL;
  // The five nanoseconds would be lost if times were stored to the second, millisecond or
  // microsecond.
  t->LocalModifyAt = runtime::SysTime{1700000001s} + 5ns;
  t->IsDir = true;
  t->Group = "staff";
  t->NextRetryTime = runtime::SysTime{1700000100s};
  t->Type = model::TaskType::kParallelUpload;
  t->SeqID = idgenerator::SequenceID{3, 17};
  t->TraceInfo = R"({"TraceID":"00"})";
  t->Offset = 7;
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *t));
  // The ID is a hash over the task's own fields, so the same upload gets the same ID at any time.
  // The tests on second inserts, replacement and rows created again depend on this.
  EXPECT_EQ(t->TaskID, "u-" + model::Md5Hex("/home/a/b->txt-drive1--root-b->txt-1"));
  EXPECT_EQ(t->CreateTime, clock_->Now());
  EXPECT_EQ(t->CreateID, 1);

  auto got = dao_->GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(got) << got.error().Verbose();
  const TransferTask& g = **got;
  EXPECT_EQ(g.CreateTime, t->CreateTime);
  EXPECT_EQ(g.LocalModifyAt, t->LocalModifyAt);
  EXPECT_EQ(g.NextRetryTime, t->NextRetryTime);
  // A time that was never set must come back as the default value, not as some date taken from its
  // stored text.
  EXPECT_EQ(g.StartTime, runtime::SysTime{});
  EXPECT_EQ(g.Ino, ~0ULL);
  EXPECT_TRUE(g.IsDir);
  EXPECT_EQ(g.Group, "staff");
  EXPECT_EQ(g.Type, model::TaskType::kParallelUpload);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(g.SeqID, (idgenerator::SequenceID{3, 17}));
  EXPECT_EQ(g.TraceInfo, t->TraceInfo);
  EXPECT_EQ(g.Offset, 7);
  EXPECT_EQ(g.Action, TransferAction::kUpload);
  EXPECT_EQ(g.Size, 4096);

  auto second = Upload("/home/a/c->txt");
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *second));
  EXPECT_EQ(second->CreateID, 2);
}

TEST_F(TaskDaoTest, SecondInsertOfAnIdIsRefusedAndCountsStay) {
  // Reading the counters before the first insert means they already exist when the writes come and
  // have to follow them.
  ASSERT_TRUE(dao_->GetStatistics(ctx_));
  Insert("/a", 100);
  // The path gives the same ID although the size differs. A refused insert must leave the total at
  // 100, not 105.
  auto again = Upload("/a", 5);
  EXPECT_EQ(dao_->InsertTransferTask(ctx_, *again), ErrorTaskAlreadyExisted);
  EXPECT_TRUE(Logged("FailToInsertTransferTask"));
  auto s = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TaskCount, 1);
  EXPECT_EQ(s->TotalSize, 100);
}

TEST_F(TaskDaoTest, ReplaceTakesTheRowOfTheIdAndDropsItsParts) {
  ASSERT_TRUE(dao_->GetStatistics(ctx_));
  auto old = Upload("/a", 100);
  old->ActionID = "upload-1";
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *old));
  Insert("/b", 10);
  PartDao parts(dao_->Db(), logger_);
  model::TransferPart p;
  p.ActionID = "upload-1";
  p.PartNumber = 1;
  ASSERT_FALSE(parts.InsertPart(ctx_, p));
  // Without this step both rows would carry the same CreateTime, and the check that the new one is
  // later would fail.
  clock_->Advance(1s);
  auto fresh = Upload("/a", 7);
  fresh->CheckNameMode = "overwrite";
  ASSERT_FALSE(dao_->ReplaceTransferTask(ctx_, *fresh));
  auto row = dao_->GetTransferTask(ctx_, old->TaskID);
  ASSERT_TRUE(row) << row.error().Verbose();
  EXPECT_EQ((*row)->CheckNameMode, "overwrite");
  EXPECT_EQ((*row)->Size, 7);
  EXPECT_EQ((*row)->CreateTime, fresh->CreateTime);
  EXPECT_GT(fresh->CreateTime, old->CreateTime);
  // The part was stored under the old row's action, so replacing the row has to clear parts by the
  // action it held before.
  EXPECT_TRUE(parts.ListPart(ctx_, "upload-1")->empty());
  auto s = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(s);
  // The replaced row counts once: /a now has 7 bytes and /b has 10, so two tasks and 17 bytes, not
  // three tasks or 117 bytes.
  EXPECT_EQ(s->TaskCount, 2);
  EXPECT_EQ(s->TotalSize, 17);
  // With no row of the id it is an insert.
  ASSERT_FALSE(dao_->ReplaceTransferTask(ctx_, *Upload("/c", 3)));
  // /c had no row to replace, so it adds one task and 3 bytes: 17 + 3 = 20.
  EXPECT_EQ(dao_->GetStatistics(ctx_)->TaskCount, 3);
  EXPECT_EQ(dao_->GetStatistics(ctx_)->TotalSize, 20);
}

// A replace that cannot write the new row leaves the old one: an engine
// stopped at that moment still finds a task of the upload at its start.
TEST_F(TaskDaoTest, ReplaceThatCannotStoreTheNewRowKeepsTheOld) {
  auto old = Insert("/a", 100);
  // The trigger refuses inserts into the table but lets deletes through. The old row therefore
  // survives only if a replace whose insert fails leaves no deletion behind. It is created after
  // the first insert, which has to succeed.
  ASSERT_TRUE(dao_->Db().DB->ExecScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON task BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto fresh = Upload("/a", 7);
  // A true value here is an error, so this line expects the replace to fail.
  EXPECT_TRUE(dao_->ReplaceTransferTask(ctx_, *fresh));
  EXPECT_TRUE(Logged("FailToReplaceTransferTask"));
  auto row = dao_->GetTransferTask(ctx_, old->TaskID);
  ASSERT_TRUE(row) << row.error().Verbose();
  EXPECT_EQ((*row)->Size, 100);
  EXPECT_EQ((*row)->CreateTime, old->CreateTime);
}

TEST_F(TaskDaoTest, CreateIdsKeepGrowingAcrossReopening) {
  Insert("/a");
  auto b = Insert("/b");
  Open();
  auto c = Upload("/c");
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *c));
  // Numbering must go on above what the file already holds; a counter starting at 1 again would
  // give /c a number not above that of /b. Greater-than leaves room for gaps.
  EXPECT_GT(c->CreateID, b->CreateID);
}

TEST_F(TaskDaoTest, ClaimWinsOnceAndRefusesPausedFailedAndClaimedTasks) {
  auto t = Insert("/a");
  EXPECT_FALSE(dao_->UpdateTask(ctx_, t->TaskID, Claim(*t)));
  // The first claim moved the row to kProcessing, which is not among the states the claim accepts.
  // No row matches, so ErrorTaskNotFound here means that the claim was lost, not that the ID is
  // unknown.
  EXPECT_EQ(dao_->UpdateTask(ctx_, t->TaskID, Claim(*t)), ErrorTaskNotFound);
  // A worker that holds the task as Processing from an earlier run may take it.
  auto again = UpdateTaskOption{}
                   .SetState(TaskState::kProcessing)
                   .AddCondition("create_time", t->CreateTime)
                   .AddCondition("paused", std::int64_t{0})
                   .AddCondition("state", std::vector<TaskState>{TaskState::kProcessing});
  EXPECT_FALSE(dao_->UpdateTask(ctx_, t->TaskID, again));

  auto paused = Insert("/p");
  // Pausing sets the paused flag and not the state, so it is the paused condition that turns this
  // claim down.
  ASSERT_FALSE(dao_->PauseTask(ctx_, *paused));
  EXPECT_EQ(dao_->UpdateTask(ctx_, paused->TaskID, Claim(*paused)), ErrorTaskNotFound);

  auto failed = Insert("/f");
  // An option without conditions applies to whatever row has the ID, in whichever state it is.
  ASSERT_FALSE(dao_->UpdateTask(ctx_, failed->TaskID, UpdateTaskOption{}.SetState(TaskState::kFail)));
  EXPECT_EQ(dao_->UpdateTask(ctx_, failed->TaskID, Claim(*failed)), ErrorTaskNotFound);
}

TEST_F(TaskDaoTest, ARowCreatedAgainIsNotTouchedByTheOldTask) {
  auto old = Insert("/a");
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *old));
  // One millisecond is enough to give the second row another CreateTime, the one thing that tells
  // it from the first, since the ID is the same.
  clock_->Advance(1ms);
  auto fresh = Insert("/a");
  ASSERT_EQ(fresh->TaskID, old->TaskID);
  ASSERT_NE(fresh->CreateTime, old->CreateTime);

  // Stands for a late result of the old task. The ID finds the new row, but the old create_time
  // does not match, so the failure isn't written to it.
  auto fail = UpdateTaskOption{}.SetState(TaskState::kFail).AddCondition("create_time", old->CreateTime);
  EXPECT_EQ(dao_->UpdateTask(ctx_, old->TaskID, fail), ErrorTaskNotFound);
  EXPECT_EQ(dao_->UpdateTask(ctx_, old->TaskID, Claim(*old)), ErrorTaskNotFound);
  // The old task's delete leaves the new row too.
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *old));
  // Still Waiting shows that neither the stale update, the stale claim nor the stale delete
  // reached the new row; its own claim then succeeds.
  EXPECT_EQ(StateOf(fresh->TaskID), TaskState::kWaiting);
  EXPECT_FALSE(dao_->UpdateTask(ctx_, fresh->TaskID, Claim(*fresh)));
}

TEST_F(TaskDaoTest, UpdateWithNothingSetIsTaskNotFound) {
  auto t = Insert("/a");
  // The row exists, yet an option that sets nothing gives the same error as an unknown ID, so
  // callers can't tell these two cases apart by it.
  EXPECT_EQ(dao_->UpdateTask(ctx_, t->TaskID, UpdateTaskOption{}), ErrorTaskNotFound);
  EXPECT_EQ(dao_->UpdateTask(ctx_, "u-missing", UpdateTaskOption{}.SetPriority(1)), ErrorTaskNotFound);
  EXPECT_TRUE(Logged("FailToUpdateTask"));
}

TEST_F(TaskDaoTest, UpdateConditionOnAnUnknownColumnIsRefused) {
  auto t = Insert("/a");
  // The column name of a condition becomes part of the statement and can't be bound as a value, so
  // a name outside the known columns has to be refused. Priority 3 is set along with it to show
  // that nothing of the update is carried out.
  auto opt = UpdateTaskOption{}.SetPriority(3).AddCondition("state=0 OR 1=1 --", std::int64_t{0});
  EXPECT_TRUE(dao_->UpdateTask(ctx_, t->TaskID, opt).Is(ErrInvalidListOption));
  auto got = dao_->GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Priority, 0);
}

TEST_F(TaskDaoTest, UpdateWritesEveryEntryOfTheOption) {
  auto t = Insert("/a");
  const runtime::SysTime when{1700000500s};
  // Each entry set here has its own check after the read. An entry added to the chain needs one
  // too, or a column left out of the statement would go unnoticed in this test.
  auto opt = UpdateTaskOption{}
                 .SetState(TaskState::kRetry)
                 .SetFileID("f9")
                 .SetActionID("act9")
                 .SetNextRetryTime(when)
                 .SetRetriedCount(2)
                 .SetRetryReason("why")
                 .SetTaskType(model::TaskType::kSequentialUpload)
                 .SetFailReason("bad")
                 .SetLocalSha1("SHA")
                 .SetPriority(4)
                 .SetLocalModifyAt(when)
                 .SetFileSize(77)
                 .SetCloudCrc64("123")
                 .SetCloudSha1("CS");
  ASSERT_FALSE(dao_->UpdateTask(ctx_, t->TaskID, opt));
  auto got = dao_->GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(got);
  const TransferTask& g = **got;
  EXPECT_EQ(g.State, TaskState::kRetry);
  EXPECT_EQ(g.CloudFileID, "f9");
  EXPECT_EQ(g.ActionID, "act9");
  EXPECT_EQ(g.NextRetryTime, when);
  EXPECT_EQ(g.RetriedCount, 2);
  EXPECT_EQ(g.RetryReason, "why");
  EXPECT_EQ(g.Type, model::TaskType::kSequentialUpload);
  EXPECT_EQ(g.FailReason, "bad");
  EXPECT_EQ(g.LocalSha1, "SHA");
  EXPECT_EQ(g.Priority, 4);
  EXPECT_EQ(g.LocalModifyAt, when);
  EXPECT_EQ(g.Size, 77);
  EXPECT_EQ(g.CloudCrc64, "123");
  EXPECT_EQ(g.CloudSha1, "CS");
}

TEST_F(TaskDaoTest, ListFiltersPagesAndOrders) {
  for (int i = 0; i < 6; ++i) Insert("/t" + std::to_string(i));
  auto all = dao_->ListTransferTask(ctx_, ListTaskOption{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  // Maps i to the task /t followed by i. This relies on a list without an order returning rows as
  // they were inserted, since the updates below are picked by this index.
  auto id = [&](int i) { return (*all)[static_cast<std::size_t>(i)]->TaskID; };
  ASSERT_FALSE(dao_->UpdateTask(ctx_, id(1), UpdateTaskOption{}.SetState(TaskState::kRetry)));
  ASSERT_FALSE(dao_->UpdateTask(ctx_, id(2), UpdateTaskOption{}.SetState(TaskState::kFail)));
  ASSERT_FALSE(dao_->UpdateTask(ctx_, id(3), UpdateTaskOption{}.SetIsPaused(true)));
  ASSERT_FALSE(dao_->UpdateTask(ctx_, id(4),
                                UpdateTaskOption{}.SetState(TaskState::kRetry).SetNextRetryTime(clock_->Now() + 1h)));

  const std::vector<OrderTerm> asc{{"create_id", SortDirection::kAsc}};
  const std::vector<OrderTerm> desc{{"create_id", SortDirection::kDesc}};
  struct Case {
    const char* what;
    ListTaskOption opt;
    std::vector<std::string> want;
  };
  ListTaskOption runnable;
  // Leaves /t0 and /t5, which are waiting, and /t1, which is due for retry. /t2 has failed, /t3 is
  // paused, and /t4 may retry only an hour from now.
  runnable.SetState({TaskState::kWaiting, TaskState::kRetry}).SetPaused(false).SetNextRetryTime(clock_->Now());
  runnable.Base.OrderBy = asc;
  ListTaskOption oneState;
  oneState.SetState({TaskState::kFail});
  ListTaskOption page;
  // In descending order the rows are /t5 to /t0; skipping two and taking two gives /t3 and /t2.
  page.Base.Limit = 2;
  page.Base.Offset = 2;
  page.Base.OrderBy = desc;
  ListTaskOption limitZero;
  // Zero has to list all six rows; taken literally as an SQL limit it would return none.
  limitZero.Base.Limit = 0;
  limitZero.Base.OrderBy = asc;
  ListTaskOption byUser;
  byUser.SetDomainID("dom").SetUserID("nobody");
  ListTaskOption byAction;
  byAction.SetAction(TransferAction::kUpload).SetShareID("").SetPaused(true);
  const Case cases[] = {
      {"runnable", runnable, {"/t0", "/t1", "/t5"}},
      {"one state", oneState, {"/t2"}},
      {"page", page, {"/t3", "/t2"}},
      {"limit 0 is no limit", limitZero, {"/t0", "/t1", "/t2", "/t3", "/t4", "/t5"}},
      {"by user", byUser, {}},
      {"by action and share", byAction, {"/t3"}},
  };
  // The vectors are compared with their order, so cases expecting several rows set OrderBy.
  for (const auto& c : cases) EXPECT_EQ(Ids(c.opt), c.want) << c.what;
}

TEST_F(TaskDaoTest, OrderTextOutsideTheListIsRefused) {
  // One row is enough to show at the end that the table and its content outlived the refused
  // texts.
  Insert("/a");
  for (const char* text :
       {"create_id; drop table task", "create_id asc, (select 1)", "fail_reason", "create_id up", "", "create_id,"}) {
    // The list covers a second statement, a subquery, a column not offered for sorting, an unknown
    // direction, no text at all and a trailing comma. Each must fail as a whole; the valid first
    // term in some of them is not kept.
    auto parsed = ParseOrderBy(text, TaskOrderColumns());
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().Is(ErrInvalidListOption)) << text;
    }
  }
  // Spaces around terms are ignored, the direction may be in capitals, and a term without one
  // sorts ascending.
  auto ok = ParseOrderBy(" priority DESC , create_id", TaskOrderColumns());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<OrderTerm>{{"priority", SortDirection::kDesc}, {"create_id", SortDirection::kAsc}}));

  ListTaskOption bad;
  // Terms can be put into the option without going through ParseOrderBy, so the list call has to
  // check column names itself.
  bad.Base.OrderBy = {{"task_id`; drop table task; --", SortDirection::kAsc}};
  auto r = dao_->ListTransferTask(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidListOption));
  EXPECT_EQ(Ids(ListTaskOption{}).size(), 1u);
}

TEST_F(TaskDaoTest, PartsComeWithTheirTaskAndGoWithIt) {
  auto t = Upload("/a");
  t->ActionID = "act1";
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *t));
  PartDao parts(dao_->Db(), logger_);
  for (int n : {1, 2}) {
    model::TransferPart p;
    p.ActionID = "act1";
    p.PartNumber = n;
    p.Size = 10 * n;
    p.Etag = "e";
    ASSERT_FALSE(parts.InsertPart(ctx_, p));
  }
  // Same action and number as the second part above, so it takes that row: the size goes from 20
  // to 99 and the list still has two entries.
  model::TransferPart over;
  over.ActionID = "act1";
  over.PartNumber = 2;
  over.Size = 99;
  over.Completed = true;
  over.Etag = "new";
  ASSERT_FALSE(parts.InsertPart(ctx_, over));  // writes over the row
  auto got = dao_->GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(got);
  auto list = (*got)->CompletedPartList;
  // Sorted by part number first, so that index 1 is part 2 whatever order the rows were read in.
  model::SortPartList(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->Size, 99);
  EXPECT_EQ(list[1]->Etag, "new");
  EXPECT_TRUE(list[1]->Completed.load());

  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *t));
  auto left = parts.ListPart(ctx_, "act1");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // After the delete the same lookup gives ErrorTaskNotFound, and the failed read is logged as
  // well.
  EXPECT_EQ(dao_->GetTransferTask(ctx_, t->TaskID).error(), ErrorTaskNotFound);
  EXPECT_TRUE(Logged("FailToGetTransferTask"));
}

// One part goes by its action and number; all of an action's parts by the
// action alone; another action's parts stay.
TEST_F(TaskDaoTest, PartsAreDeletedOneByNumberOrAllByAction) {
  PartDao parts(dao_->Db(), logger_);
  // Both actions get the same part numbers, so a delete that looked at the number alone would also
  // hit act2.
  for (const std::string action : {"act1", "act2"}) {
    for (int n : {1, 2, 3}) {
      model::TransferPart p;
      p.ActionID = action;
      p.PartNumber = n;
      p.Size = n;
      ASSERT_FALSE(parts.InsertPart(ctx_, p));
    }
  }
  // Sorts the numbers so that the checks do not depend on the order in which ListPart returns
  // rows.
  const auto numbers = [&](const std::string& action) {
    std::vector<int> out;
    auto listed = parts.ListPart(ctx_, action);
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& p : *listed) out.push_back(p->PartNumber);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Action and number are the only fields filled in; the stored size of 2 is not needed to find
  // the part.
  model::TransferPart second;
  second.ActionID = "act1";
  second.PartNumber = 2;
  ASSERT_FALSE(parts.DeletePart(ctx_, second));
  EXPECT_EQ(numbers("act1"), (std::vector<int>{1, 3}));
  EXPECT_EQ(numbers("act2"), (std::vector<int>{1, 2, 3}));
  ASSERT_FALSE(parts.DeletePart(ctx_, second)) << "a part already gone is no failure";
  ASSERT_FALSE(parts.DeletePartByActionID(ctx_, "act1"));
  EXPECT_TRUE(numbers("act1").empty());
  EXPECT_EQ(numbers("act2"), (std::vector<int>{1, 2, 3}));
  ASSERT_FALSE(parts.DeletePartByActionID(ctx_, "unknown"));
  // Deleting a part that is gone, or by an action that has none, must not be logged as a failure
  // either.
  EXPECT_FALSE(Logged("FailToDeletePart"));
}

TEST_F(TaskDaoTest, DeleteOfAnotherCreateTimeDeletesNothing) {
  ASSERT_TRUE(dao_->GetStatistics(ctx_));
  auto t = Upload("/a", 100);
  t->ActionID = "upload-1";
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *t));
  PartDao parts(dao_->Db(), logger_);
  model::TransferPart p;
  p.ActionID = "upload-1";
  p.PartNumber = 1;
  ASSERT_FALSE(parts.InsertPart(ctx_, p));
  // Shares the ID and the action with the stored row, so CreateTime, set one second earlier, is
  // the one thing that can stop the delete. The call still reports success, as there was nothing
  // of its own to remove.
  auto stale = Upload("/a");
  stale->TaskID = t->TaskID;
  stale->ActionID = t->ActionID;
  stale->CreateTime = t->CreateTime - 1s;
  EXPECT_FALSE(dao_->DeleteTransferTask(ctx_, *stale));
  // Nor the parts of the row that is not its own.
  EXPECT_EQ(parts.ListPart(ctx_, "upload-1")->size(), 1u);
  auto s = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TaskCount, 1);
  EXPECT_EQ(StateOf(t->TaskID), TaskState::kWaiting);
  // With the matching CreateTime the same call removes the row, and both counters return to zero.
  EXPECT_FALSE(dao_->DeleteTransferTask(ctx_, *t));
  s = dao_->GetStatistics(ctx_);
  EXPECT_EQ(s->TaskCount, 0);
  EXPECT_EQ(s->TotalSize, 0);
}

TEST_F(TaskDaoTest, StatisticsFollowWritesAndCountFailedTasksAfterARestart) {
  auto empty = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, StatisticInfo{});
  auto a = Insert("/a", 100);
  auto b = Insert("/b", 50);
  // Parts of a Processing task count as transferred.
  ASSERT_FALSE(dao_->UpdateTask(ctx_, a->TaskID, UpdateTaskOption{}.SetActionID("x").SetState(TaskState::kProcessing)));
  // The action x was set on /a just above, which ties this part to a Processing task.
  model::TransferPart p;
  p.ActionID = "x";
  p.PartNumber = 1;
  p.Size = 30;
  ASSERT_FALSE(PartDao(dao_->Db(), logger_).InsertPart(ctx_, p));
  ASSERT_FALSE(dao_->UpdateTask(ctx_, b->TaskID, UpdateTaskOption{}.SetState(TaskState::kFail)));
  auto s = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(s);
  // A failed task stays in the count and in the total: 100 + 50 = 150. It is counted as failed in
  // addition.
  EXPECT_EQ(s->TaskCount, 2);
  EXPECT_EQ(s->TotalSize, 150);
  EXPECT_EQ(s->FailedTaskCount, 1);

  // A fresh store over the same file knows the failed task at once.
  Open();
  s = dao_->GetStatistics(ctx_);
  ASSERT_TRUE(s);
  // The counters are now rebuilt from the file: two tasks, one of them failed, 30 bytes
  // transferred from the part of /a, and 150 bytes in total.
  EXPECT_EQ(*s, (StatisticInfo{2, 1, 30, 150}));

  ASSERT_FALSE(dao_->ResolveAllFailedTask(ctx_));
  s = dao_->GetStatistics(ctx_);
  // Resolving puts /b back to Waiting, so the failed counter has to drop along with the row's
  // state.
  EXPECT_EQ(s->FailedTaskCount, 0);
  EXPECT_EQ(StateOf(b->TaskID), TaskState::kWaiting);
}

// Whoever hears of a completed transfer reads the counters before the
// finished row is deleted: it must not count as work left, nor count twice.
TEST_F(TaskDaoTest, AFinishedRowCountsAsFinishedUntilItGoes) {
  ASSERT_TRUE(dao_->GetStatistics(ctx_));
  auto done = Insert("/done", 100);
  auto other = Insert("/other", 50);
  dao_->MarkFinished(*done);
  dao_->MarkFinished(*done);  // once is enough
  // The fifth value is the finished count. The marked row still stands in the task count and in
  // the 150 bytes, and the second mark doesn't raise the last value to 2.
  EXPECT_EQ(*dao_->GetStatistics(ctx_), (StatisticInfo{2, 0, 0, 150, 1}));
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *done));
  // Deleting the row takes away its mark too: one task and 50 bytes remain, and the finished count
  // is back at zero.
  EXPECT_EQ(*dao_->GetStatistics(ctx_), (StatisticInfo{1, 0, 0, 50, 0}));

  // A row that went before the mark (a cancel) is not marked, nor a row
  // made anew under the same id.
  dao_->MarkFinished(*done);
  EXPECT_EQ(dao_->GetStatistics(ctx_)->FinishedTaskCount, 0);
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *other));
  clock_->Advance(1s);
  auto fresh = Insert("/other", 50);
  ASSERT_EQ(fresh->TaskID, other->TaskID);
  // The object carries the old CreateTime while the row under its ID is a second younger, so the
  // mark must not stick.
  dao_->MarkFinished(*other);
  EXPECT_EQ(*dao_->GetStatistics(ctx_), (StatisticInfo{1, 0, 0, 50, 0}));
}

// The note of finished rows that could not go removes, at the next open,
// just the rows it names: not a row made anew under the same id, and a line
// cut short by a crash names nothing. Applied in full, the note goes.
TEST_F(TaskDaoTest, TheFinishedNoteRemovesItsRowsAtTheNextOpen) {
  auto noted = Insert("/noted", 10);
  auto remade = Insert("/remade", 20);
  auto kept = Insert("/kept", 30);
  ASSERT_FALSE(dao_->RecordFinished(*noted));
  ASSERT_FALSE(dao_->RecordFinished(*noted));  // once is enough
  ASSERT_FALSE(dao_->RecordFinished(*remade));
  EXPECT_TRUE(dao_->IsRecordedFinished(*noted));
  EXPECT_FALSE(dao_->IsRecordedFinished(*kept));
  // The note already names this row. Deleting it and inserting the path again a second later
  // leaves a note with the right ID but the old create time.
  ASSERT_FALSE(dao_->DeleteTransferTask(ctx_, *remade));
  clock_->Advance(1s);
  auto fresh = Insert("/remade", 20);
  ASSERT_EQ(fresh->TaskID, remade->TaskID);
  EXPECT_FALSE(dao_->IsRecordedFinished(*fresh));
  const auto note = dir_ / "task.finished";
  {
    // Opened for appending so the earlier notes stay. The inner scope closes the stream, which
    // puts the cut line in the file before the store writes its next note.
    std::ofstream cut(note, std::ios::app);
    cut << kept->TaskID;  // no create time: cut short
  }
  // A note written after the cut line is still read whole.
  auto late = Insert("/late", 40);
  // The cut line has no line end, so this note must not run on into it; otherwise /late would
  // still be there after reopening.
  ASSERT_FALSE(dao_->RecordFinished(*late));

  Open();
  EXPECT_TRUE(Logged("FinishedTaskRowRemoved"));
  auto left = Ids({});
  std::sort(left.begin(), left.end());
  // Of five inserts and one delete, five rows were left... /noted and /late go by their notes,
  // /kept stays because its line was cut, and /remade stays because its create time differs.
  EXPECT_EQ(left, (std::vector<std::string>{"/kept", "/remade"}));
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_EQ(dao_->GetStatistics(ctx_)->TaskCount, 2);
}

TEST_F(TaskDaoTest, PauseAndResumeAllByAction) {
  auto up = Insert("/u");
  auto down = Upload("/d");
  down->Action = TransferAction::kDownload;
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *down));
  // Failed with three retries used, so the test can show what pausing and resuming do to the state
  // and to the retry count.
  ASSERT_FALSE(dao_->UpdateTask(ctx_, up->TaskID, UpdateTaskOption{}.SetState(TaskState::kFail).SetRetriedCount(3)));

  ASSERT_FALSE(dao_->PauseAll(ctx_, TransferAction::kUpload));
  EXPECT_TRUE((*dao_->GetTransferTask(ctx_, up->TaskID))->IsPaused());
  EXPECT_FALSE((*dao_->GetTransferTask(ctx_, down->TaskID))->IsPaused());
  ASSERT_FALSE(dao_->PauseAll(ctx_));
  EXPECT_TRUE((*dao_->GetTransferTask(ctx_, down->TaskID))->IsPaused());

  // Pausing leaves the state at kFail, so the task still counts as failed while it is paused.
  EXPECT_EQ(dao_->GetStatistics(ctx_)->FailedTaskCount, 1);
  ASSERT_FALSE(dao_->ResumeAll(ctx_, TransferAction::kUpload));
  // The resumed failed task is no longer counted as failed.
  EXPECT_EQ(dao_->GetStatistics(ctx_)->FailedTaskCount, 0);
  auto u = *dao_->GetTransferTask(ctx_, up->TaskID);
  EXPECT_FALSE(u->IsPaused());
  EXPECT_EQ(u->State, TaskState::kWaiting);  // failed and paused: Waiting again
  // Resuming keeps the retry count, unlike ResolveFailedTask, which sets it to zero.
  EXPECT_EQ(u->RetriedCount, 3);
  // The download was paused too, and resuming uploads must not release it.
  EXPECT_TRUE((*dao_->GetTransferTask(ctx_, down->TaskID))->IsPaused());
  ASSERT_FALSE(dao_->ResumeTask(ctx_, *down));
  EXPECT_FALSE((*dao_->GetTransferTask(ctx_, down->TaskID))->IsPaused());
}

TEST_F(TaskDaoTest, ResolveFailedTaskResetsStateAndRetries) {
  auto t = Insert("/a");
  ASSERT_FALSE(dao_->UpdateTask(ctx_, t->TaskID, UpdateTaskOption{}.SetState(TaskState::kFail).SetRetriedCount(3)));
  // UpdateTask was given just the ID and changed the stored row, so the object is set to the same
  // state by hand. This lets the check below see that ResolveFailedTask also writes the new state
  // into the object it is given.
  t->State = TaskState::kFail;
  ASSERT_FALSE(dao_->ResolveFailedTask(ctx_, *t));
  EXPECT_EQ(t->State, TaskState::kWaiting);
  auto g = *dao_->GetTransferTask(ctx_, t->TaskID);
  EXPECT_EQ(g->State, TaskState::kWaiting);
  EXPECT_EQ(g->RetriedCount, 0);
}

TEST_F(TaskDaoTest, DeleteAllEmptiesAndRecounts) {
  Insert("/a");
  Insert("/b");
  ASSERT_TRUE(dao_->GetStatistics(ctx_));
  ASSERT_FALSE(dao_->DeleteAll(ctx_));
  EXPECT_TRUE(Ids(ListTaskOption{}).empty());
  EXPECT_EQ(*dao_->GetStatistics(ctx_), StatisticInfo{});
  Insert("/c", 7);
  // The counters go on from zero after the table was emptied, so the total is the 7 bytes of /c
  // alone.
  EXPECT_EQ(dao_->GetStatistics(ctx_)->TotalSize, 7);
}

TEST_F(TaskDaoTest, InMemoryStoreKeepsRunTimeFields) {
  const auto memDir = dir_ / "mem";
  auto mem = FileTransferTaskDao::New(memDir.string(), logger_, true, clock_);
  ASSERT_TRUE(mem) << mem.error().Verbose();
  auto t = Upload("/m");
  // A callback is a live object that a database column can't hold. The checks compare pointers, so
  // the in-memory store must return the very same object from both get and list.
  t->Callback = std::make_shared<model::TaskCallback>();
  ASSERT_FALSE((*mem)->InsertTransferTask(ctx_, *t));
  auto g = (*mem)->GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Callback, t->Callback);
  // The in-memory store must not leave a database file in the directory it was given.
  EXPECT_FALSE(std::filesystem::exists(memDir / "task"));
  auto listed = (*mem)->ListTransferTask(ctx_, ListTaskOption{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front()->Callback, t->Callback);
}

TEST_F(TaskDaoTest, TimesAndSequenceIdsAreStoredInTheirTextAndBlobForms) {
  auto t = Upload("/a");
  t->SeqID = idgenerator::SequenceID{3, 17};
  ASSERT_FALSE(dao_->InsertTransferTask(ctx_, *t));
  std::string created, retry, seq;
  ASSERT_TRUE(
      dao_->Db().DB->Query("select create_time, next_retry_time, hex(seq_id) from task", {}, [&](const sqlite::Row& r) {
        created = std::get<std::string>(r.Get(0));
        retry = std::get<std::string>(r.Get(1));
        seq = std::get<std::string>(r.Get(2));
        return false;
      }));
  EXPECT_EQ(created, "2023-11-14 22:13:20.123456789+00:00");
  // An unset time is stored as the first day of year 1, and a time without a fraction has no
  // decimal part in its text.
  EXPECT_EQ(retry, "0001-01-01 00:00:00+00:00");
  // Sixteen bytes, two 64-bit numbers with the high byte first: 3, then 17, which is 11 in hex.
  EXPECT_EQ(seq, "00000000000000030000000000000011");
}

TEST(TransferDbUriTest, FilesAndMemoryDatabasesOpenThroughEscapedUris) {
  // The space becomes %20 and the hash sign %23. Left as it is, the hash sign would start the
  // URI's fragment and cut the file path off at u.
  EXPECT_EQ(sqlite::Database::BuildUri("/data/d 1/u#2/upload/task"),
            "file:/data/d%201/u%232/upload/task?cache=shared&mode=rwc&_journal_mode=WAL");
  // With a shared cache, connections in the process that open the same memory name see one
  // database instead of an empty one each.
  EXPECT_EQ(sqlite::Database::BuildMemoryUri("/data/upload/task"),
            "file:/data/upload/task?cache=shared&mode=memory&_journal_mode=WAL");
}

TEST_F(TaskDaoTest, TaskLogObjectKeysFieldsByNameWithoutCallbacks) {
  auto t = Upload("/a/b.txt", 5);
  t->IsDir = true;
  t->Type = model::TaskType::kParallelUpload;
  t->Callback = std::make_shared<model::TaskCallback>();
  t->CompletedPartList.push_back(std::make_shared<model::TransferPart>());
  t->CompletedPartList.back()->PartNumber = 3;
  const auto j = TaskLogObject(*t);
  // TaskID comes first because the object keeps its keys in the order they were added; sorted by
  // name, CompletedPartList would come before it.
  EXPECT_EQ(j.begin().key(), "TaskID");
  EXPECT_EQ(j["LocalPath"], "/a/b.txt");
  EXPECT_EQ(j["IsDir"], true);
  EXPECT_EQ(j["TaskType"], 4);
  // The task was never inserted, so no CreateTime was stamped, and the log shows the same text
  // that the database uses for an unset time.
  EXPECT_EQ(j["CreateTime"], "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(j["CompletedPartList"][0]["PartNumber"], 3);
  EXPECT_FALSE(j.contains("Callback"));
  EXPECT_FALSE(j.contains("Reader"));
  EXPECT_FALSE(j.contains("Writer"));
}

}  // namespace
}  // namespace sylvane::datatransfer::dao
