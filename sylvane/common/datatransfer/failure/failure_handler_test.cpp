/*
 * Checks which handler each failure reaches and what it writes, without a database. Failed builds
 * a task with recognisable values, ProcessFailedTask runs on it, and RowSink stands in for the
 * store and the scheduler by recording updates and wakes. Most tests then compare both the
 * recorded update and the task in memory, since a handler must change the two together. Times are
 * fixed constants, so retry times can be compared exactly.
 */
#include "sylvane/common/datatransfer/failure/failure_handler.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::failure {
namespace {

using namespace std::chrono_literals;
using model::TaskState;
using model::TaskType;
using model::TransferAction;
using model::TransferTask;
namespace ve = vesk::veskerror;

// An error in none of the tables and no cloud refusal, so it reaches the default retry.
SYLVANE_ERROR_CODE(ErrSomethingElse);

// Far from kCreated, so a handler that mixed up the failure time and the create time would be
// caught.
const runtime::SysTime kNow = runtime::SysTime(std::chrono::seconds(1'700'000'000));
const runtime::SysTime kCreated = runtime::SysTime(std::chrono::seconds(1'600'000'000));

// One stored row: an update lands only while its create_time matches.
class RowSink final : public FailedTaskSink {
 public:
  // Keeps each attempt in `updates` and only the matching ones in `applied`, so a test can tell an
  // update that was never sent from one that missed its row.
  clienterror::Error UpdateTask(const runtime::Context&, const std::string& taskID,
                                const TaskRowUpdate& update) override {
    updates.push_back(update);
    ids.push_back(taskID);
    // An update without a condition is refused too, because an unset optional never equals a
    // value. A handler that forgot the condition would therefore leave `applied` empty.
    if (update.WhereCreateTime != rowCreateTime) return clienterror::Plain("ErrorTaskNotFound");
    applied.push_back(update);
    return {};
  }
  void WakeFileScheduler(const model::TransferTaskPtr&) override { ++wakes; }

  runtime::SysTime rowCreateTime = kCreated;
  std::vector<TaskRowUpdate> updates;
  std::vector<TaskRowUpdate> applied;
  std::vector<std::string> ids;
  int wakes = 0;
};

// The strings are non-empty, so that clearing one is visible, and the facts are distinct, so that
// a value written to the wrong column shows. State keeps its default, which the stop test relies
// on.
model::TransferTaskPtr Failed(TransferAction action, clienterror::Error err, int retried = 0, int max = 3) {
  auto t = std::make_shared<TransferTask>();
  t->TaskID = action == TransferAction::kUpload ? "u-1" : "d-1";
  t->Action = action;
  t->Error = std::move(err);
  t->RetriedCount = retried;
  t->MaxRetryCount = max;
  t->CreateTime = kCreated;
  t->ActionID = "attempt";
  t->CloudFileID = "file";
  t->Size = 42;
  t->CloudCrc64 = "123";
  t->CloudSha1 = "ABC";
  t->LocalModifyAt = kCreated + 5s;
  return t;
}

// A repeated error in a table list is dropped when the map is built, so a count below the number
// of entries reveals it. Adding or removing an entry means changing the number here.
TEST(FailureTablesTest, HoldTheirEntries) {
  EXPECT_EQ(CommonHandlerMap().size(), 12u);
  EXPECT_EQ(UploadHandlerMap().size(), 13u);
  EXPECT_EQ(DownloadHandlerMap().size(), 21u);
}

// The outcome of one failure, as stored.
struct Outcome {
  // In the optional fields, unset means the handler must not write the column at all, while an
  // empty string means it must write it as empty. A lost temp file, for example, expects an empty
  // actionID and an unset cloudFileID.
  TaskState state;
  std::optional<std::string> failReason;
  std::optional<int> retried;
  bool retryTime;  // next_retry_time = now + 10 s written
  std::optional<std::string> actionID;
  std::optional<std::string> cloudFileID;
  std::optional<TaskType> type;
  std::optional<std::string> retryReason;
};

struct Case {
  const char* name;
  TransferAction action;
  clienterror::Error err;
  // Retries counted before this failure; the limit is the 3 that Failed sets by default. The CRC
  // case starts at 2 and is still allowed a retry that brings it to 3, while the cases starting at
  // 3 fail.
  int retried;
  Outcome want;
};

// Runs one failure per case on a fresh sink and task. The cases cover the order of the lookup as
// well as the tables: the refused parallel upload appears with one retry used, where it turns
// sequential, and with three used, where the limit wins. The full disk is wrapped in another error
// to show that it is still recognised, while the wrapped size error shows that table entries are
// not matched through a wrapper.
TEST(FailureDispatchTest, ErrorsMoveTheRowAsTheirTablesSay) {
  const std::string none;
  // clang-format off
  const Case cases[] = {
      {"unknown error retries", TransferAction::kUpload, ErrSomethingElse, 0,
       {TaskState::kRetry, {}, 1, true, {}, {}, {}, {}}},
      {"budget used up fails", TransferAction::kUpload, ErrSomethingElse, 3,
       {TaskState::kFail, "ErrSomethingElse", {}, false, {}, {}, {}, {}}},
      {"common table fails at once", TransferAction::kUpload, ve::ErrFileSizeExceedUploadLimit, 0,
       {TaskState::kFail, "FileSizeExceedUploadLimit", {}, false, {}, {}, {}, {}}},
      {"parallel refused: sequential now", TransferAction::kUpload, ve::ErrParallelUploadNotSupported, 1,
       {TaskState::kWaiting, {}, {}, false, {}, {}, TaskType::kSequentialUpload,
        "InvalidParameterNotSupported.ParallelUpload"}},
      {"parallel refused with no retry left fails", TransferAction::kUpload, ve::ErrParallelUploadNotSupported, 3,
       {TaskState::kFail, "InvalidParameterNotSupported.ParallelUpload", {}, false, {}, {}, {}, {}}},
      {"upload of a vanished cloud file starts over", TransferAction::kUpload, ve::ErrFileNotFound, 0,
       {TaskState::kRetry, {}, 1, true, none, none, {}, {}}},
      {"download of a vanished cloud file fails", TransferAction::kDownload, ve::ErrFileNotFound, 0,
       {TaskState::kFail, "ErrFileNotFound", {}, false, {}, {}, {}, {}}},
      {"download of a revision the cloud took back fails", TransferAction::kDownload,
       model::ErrCloudRevisionGone, 0,
       {TaskState::kFail, "ErrCloudRevisionGone", {}, false, {}, {}, {}, {}}},
      {"lost temp file fails without check point", TransferAction::kDownload, model::ErrTempFileNotExist, 0,
       {TaskState::kFail, "ErrTempFileNotExist", {}, false, none, {}, {}, {}}},
      {"refused folder fails without check point", TransferAction::kDownload, model::ErrLocalFolderRefused, 0,
       {TaskState::kFail, "ErrLocalFolderRefused", {}, false, none, {}, {}, {}}},
      {"refused target fails without check point", TransferAction::kDownload, model::ErrLocalTargetRefused, 0,
       {TaskState::kFail, "ErrLocalTargetRefused", {}, false, none, {}, {}, {}}},
      {"crc mismatch retries from scratch", TransferAction::kDownload, model::ErrCRCNotMatch, 2,
       {TaskState::kRetry, {}, 3, true, none, {}, {}, {}}},
      {"wrapped table error gets the default", TransferAction::kUpload,
       clienterror::Wrap(ErrSomethingElse, ve::ErrFileSizeExceedUploadLimit, "create"), 0,
       {TaskState::kRetry, {}, 1, true, {}, {}, {}, {}}},
      {"upload over a revision the cloud replaced meanwhile fails", TransferAction::kUpload,
       ve::ErrPreconditionFailed, 0, {TaskState::kFail, "PreconditionFailed", {}, false, {}, {}, {}, {}}},
      {"local file gone fails", TransferAction::kUpload, model::ErrLocalFileNotExist, 0,
       {TaskState::kFail, "LocalFileNotExist", {}, false, {}, {}, {}, {}}},
      {"full disk fails at once, its part kept", TransferAction::kDownload,
       clienterror::Wrap(ErrSomethingElse, localfile::ErrnoError(ENOSPC, "write", "/d/a.download"), "part"), 0,
       {TaskState::kFail, "ErrNoSpace", {}, false, {}, {}, {}, {}}},
      {"disk quota fails at once", TransferAction::kUpload, localfile::ErrnoError(EDQUOT, "write", "/u"), 1,
       {TaskState::kFail, "ErrNoSpace", {}, false, {}, {}, {}, {}}},
      {"other file-system failure retries", TransferAction::kDownload, localfile::ErrnoError(EIO, "write", "/d"), 0,
       {TaskState::kRetry, {}, 1, true, {}, {}, {}, {}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSink sink;
    auto task = Failed(c.action, c.err, c.retried);
    // The limit is checked inside this call, so the same error gives different outcomes depending
    // on the count the task carries in.
    ProcessFailedTask(runtime::Context::Background(), task, c.action, sink, kNow);
    // Also proves that the condition matched; without this check, reading the first element below
    // could run past an empty vector.
    ASSERT_EQ(sink.applied.size(), 1u);
    EXPECT_EQ(sink.wakes, 1);
    EXPECT_EQ(sink.ids[0], task->TaskID);
    const TaskRowUpdate& u = sink.applied[0];
    EXPECT_EQ(u.State, c.want.state);
    EXPECT_EQ(task->State, c.want.state);
    EXPECT_EQ(u.FailReason, c.want.failReason);
    EXPECT_EQ(u.RetriedCount, c.want.retried);
    // Where no new count is expected, the task must keep the one it came with: the switch to a
    // sequential upload starts at 1 and stays at 1.
    EXPECT_EQ(task->RetriedCount, c.want.retried.value_or(c.retried));
    EXPECT_EQ(u.NextRetryTime.has_value(), c.want.retryTime);
    if (c.want.retryTime) {
      EXPECT_EQ(*u.NextRetryTime, kNow + 10s);
      EXPECT_EQ(task->NextRetryTime, kNow + 10s);
    }
    EXPECT_EQ(u.ActionID, c.want.actionID);
    // Memory must follow the row: the ID is emptied exactly where the update empties it, else it
    // stays "attempt".
    EXPECT_EQ(task->ActionID, c.want.actionID ? "" : "attempt");
    EXPECT_EQ(u.CloudFileID, c.want.cloudFileID);
    EXPECT_EQ(u.Type, c.want.type);
    EXPECT_EQ(u.RetryReason, c.want.retryReason);
    // Checked for every case, since without the condition a late failure could overwrite a row
    // created again under the same ID.
    EXPECT_EQ(u.WhereCreateTime, kCreated);
  }
}

// Parts sent before the file changed are worth nothing: the next attempt
// sends the whole file, into a new cloud file when the old one was this
// upload's own (the uploader removed it), else into the same one.
TEST(FailureDispatchTest, StoredBytesThatDifferFromTheFileStartTheUploadOver) {
  // Failed leaves LastRevisionID empty, so IsOverwritten alone decides here whether the cloud file
  // is kept.
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "a new revision of a file" : "a file made by this upload");
    RowSink sink;
    auto task = Failed(TransferAction::kUpload, model::ErrSha1NotMatch, 0);
    task->IsOverwritten = overwrite;
    task->LocalSha1 = "OLD";
    ProcessFailedTask(runtime::Context::Background(), task, TransferAction::kUpload, sink, kNow);
    ASSERT_EQ(sink.applied.size(), 1u);
    const TaskRowUpdate& u = sink.applied[0];
    EXPECT_EQ(u.State, TaskState::kRetry);
    EXPECT_EQ(u.RetriedCount, 1);
    EXPECT_EQ(u.ActionID, "") << "no part of the old attempt is kept";
    EXPECT_EQ(u.LocalSha1, "") << "hashed anew";
    EXPECT_EQ(u.Size, 42);
    if (overwrite) {
      // Unset and not empty: the row's file ID must not be touched, so the new revision goes to
      // the same file.
      EXPECT_FALSE(u.CloudFileID.has_value());
      EXPECT_EQ(task->CloudFileID, "file");
    } else {
      EXPECT_EQ(u.CloudFileID, "");
    }
  }
}

// Follows one task through its whole budget. The count goes from 0 to 1, 2 and 3 over the first
// three failures; the fourth finds 3 >= 3 and fails the task.
TEST(FailureDispatchTest, ThreeRetriesThenFail) {
  RowSink sink;
  auto task = Failed(TransferAction::kUpload, ErrSomethingElse, 0, 3);
  // The same task object is passed each time, so the count carries over from one round to the
  // next. Each failure comes a minute after the last.
  for (int i = 1; i <= 4; ++i) {
    task->Error = ErrSomethingElse;
    ProcessFailedTask(runtime::Context::Background(), task, TransferAction::kUpload, sink, kNow + i * 1min);
  }
  ASSERT_EQ(sink.applied.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.applied[i].State, TaskState::kRetry);
    EXPECT_EQ(sink.applied[i].RetriedCount, i + 1);
    // The delay runs from each failure's own time: the first, at kNow + 1 min, may run again at
    // kNow + 70 s.
    EXPECT_EQ(sink.applied[i].NextRetryTime, kNow + (i + 1) * 1min + 10s);
  }
  EXPECT_EQ(sink.applied[3].State, TaskState::kFail);
  EXPECT_EQ(sink.applied[3].FailReason, "ErrSomethingElse");
}

// The next try comes after the longer of the usual 10 s and the wait the answer names: 20 s and 90
// s are followed as they are, while 2 s is raised to 10 s. The task starts with one retry used, so
// the count must become 2.
TEST(FailureDispatchTest, RefusedTaskIsTriedAgainNoSoonerThanTheCloudAsked) {
  struct Case {
    const char* name;
    clienterror::Error err;
    TransferAction action;
    runtime::Duration wait;  // from the failure to the next try
  } cases[] = {
      {"503, asked 20 s", ve::WithRetryAfter(ve::ErrServiceUnavailable, 20s), TransferAction::kUpload, 20s},
      {"429, asked 90 s", ve::WithRetryAfter(ve::ErrTooManyRequests, 90s), TransferAction::kDownload, 90s},
      {"asked less than the usual wait", ve::WithRetryAfter(ve::ErrCloudBusy, 2s), TransferAction::kUpload, 10s},
      {"asked nothing", ve::ErrCloudFlowControl, TransferAction::kUpload, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSink sink;
    auto task = Failed(c.action, c.err, 1, 3);
    ProcessFailedTask(runtime::Context::Background(), task, c.action, sink, kNow);
    ASSERT_EQ(sink.applied.size(), 1u);
    EXPECT_EQ(sink.applied[0].State, TaskState::kRetry);
    EXPECT_EQ(sink.applied[0].RetriedCount, 2);
    EXPECT_EQ(sink.applied[0].NextRetryTime, kNow + c.wait);
    EXPECT_EQ(task->NextRetryTime, kNow + c.wait);
    // The parts done so far are kept.
    EXPECT_FALSE(sink.applied[0].ActionID);
    // The row's ID is unset in the update and the task's is unchanged, so both still name the same
    // attempt.
    EXPECT_EQ(task->ActionID, "attempt");
  }
  // Past the budget a refusal fails the task with its name; the owner of
  // the task takes it from there.
  RowSink sink;
  // Three of three retries are used, so the limit is met before the refusal is looked at and the
  // 20 s wait plays no part.
  auto task = Failed(TransferAction::kUpload, ve::WithRetryAfter(ve::ErrServiceUnavailable, 20s), 3, 3);
  ProcessFailedTask(runtime::Context::Background(), task, TransferAction::kUpload, sink, kNow);
  ASSERT_EQ(sink.applied.size(), 1u);
  EXPECT_EQ(sink.applied[0].State, TaskState::kFail);
  EXPECT_EQ(sink.applied[0].FailReason, "ServiceUnavailable");
}

// Both handlers copy facts from the task into the row, so the expected values are the ones Failed
// put there. The upload must empty the stored hash; the download must leave that column alone.
TEST(FailureDispatchTest, FactHandlersStoreTheChangedFacts) {
  {
    RowSink sink;
    auto task = Failed(TransferAction::kUpload, model::ErrLocalFileModified);
    task->LocalSha1 = "OLD";
    ProcessFailedTask(runtime::Context::Background(), task, TransferAction::kUpload, sink, kNow);
    ASSERT_EQ(sink.applied.size(), 1u);
    const auto& u = sink.applied[0];
    EXPECT_EQ(u.State, TaskState::kRetry);
    EXPECT_EQ(u.ActionID, "");
    EXPECT_EQ(u.LocalSha1, "");
    EXPECT_EQ(u.Size, 42);
    // The modification time Failed sets, which differs from both the create time and the failure
    // time.
    EXPECT_EQ(u.LocalModifyAt, kCreated + 5s);
  }
  {
    RowSink sink;
    auto task = Failed(TransferAction::kDownload, model::ErrCloudFileSizeChanged);
    ProcessFailedTask(runtime::Context::Background(), task, TransferAction::kDownload, sink, kNow);
    ASSERT_EQ(sink.applied.size(), 1u);
    const auto& u = sink.applied[0];
    EXPECT_EQ(u.ActionID, "");
    EXPECT_EQ(u.Size, 42);
    EXPECT_EQ(u.CloudCrc64, "123");
    EXPECT_EQ(u.CloudSha1, "ABC");
    // The local hash belongs to uploads, so a download must not write it.
    EXPECT_FALSE(u.LocalSha1.has_value());
  }
}

TEST(FailureDispatchTest, StopErrorsLeaveTheRowAlone) {
  struct StopCase {
    TransferAction direction;
    clienterror::Error err;
    // The error the task should carry afterwards. An upload's stop stays as it was, wrapper
    // included, while a download's generic stop is replaced by ErrDownloadStop.
    clienterror::Error after;
  };
  // The stop sits inside another error, as when a single part reports it; it must be found there,
  // or a pause would be counted as a failure.
  const clienterror::Error wrappedStop =
      clienterror::Wrap(ErrSomethingElse, parttransfer::ErrTransferStopped, "part 3");
  const StopCase cases[] = {
      {TransferAction::kUpload, model::ErrUploadStop, model::ErrUploadStop},
      {TransferAction::kUpload, wrappedStop, wrappedStop},
      {TransferAction::kDownload, parttransfer::ErrTransferStopped, model::ErrDownloadStop},
      {TransferAction::kDownload, model::ErrDownloadStop, model::ErrDownloadStop},
  };
  for (const auto& c : cases) {
    RowSink sink;
    auto task = Failed(c.direction, c.err);
    ProcessFailedTask(runtime::Context::Background(), task, c.direction, sink, kNow);
    // Looks at `updates` and not `applied`, so even an attempt that missed the row would fail the
    // test.
    EXPECT_TRUE(sink.updates.empty());
    EXPECT_EQ(sink.wakes, 0);
    EXPECT_EQ(task->Error, c.after);
    // The state a new task has by default, which shows that no handler ran.
    EXPECT_EQ(task->State, TaskState::kWaiting);
  }
  // An upload stop is no stop for a download.
  RowSink sink;
  // With no table entry for it, the error takes the default retry and so sends one update.
  ProcessFailedTask(runtime::Context::Background(), Failed(TransferAction::kDownload, model::ErrUploadStop),
                    TransferAction::kDownload, sink, kNow);
  EXPECT_EQ(sink.updates.size(), 1u);
  // No error: nothing at all.
  auto clean = Failed(TransferAction::kUpload, {});
  // Uses the same sink as the check before, so a count still at 1 means this call added nothing.
  ProcessFailedTask(runtime::Context::Background(), clean, TransferAction::kUpload, sink, kNow);
  EXPECT_EQ(sink.updates.size(), 1u);
}

TEST(FailureDispatchTest, ARowCreatedAgainIsNotTouchedButTheSchedulerWakes) {
  RowSink sink;
  // The task still carries kCreated, so its update no longer matches the row.
  sink.rowCreateTime = kCreated + 1h;  // deleted and created anew meanwhile
  ProcessFailedTask(runtime::Context::Background(), Failed(TransferAction::kUpload, ErrSomethingElse),
                    TransferAction::kUpload, sink, kNow);
  EXPECT_EQ(sink.updates.size(), 1u);
  EXPECT_TRUE(sink.applied.empty());
  // The wake does not depend on the update landing, so the scheduler still gets to look at the new
  // row.
  EXPECT_EQ(sink.wakes, 1);
}

}  // namespace
}  // namespace sylvane::datatransfer::failure
