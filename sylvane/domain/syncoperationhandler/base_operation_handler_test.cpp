#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncoperationhandler/base_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
using handlertest::BaseHandlerTest;
using handlertest::Op;
using syncoperation::NewEndSyncOperation;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;

TEST_F(BaseHandlerTest, FailedOperationsRetryOrReachTheHistory) {
  struct Case {
    std::string name;
    OperationAction action;
    SyncDirection dir;
    int retryCount, maxRetry, baseDuration;
    clienterror::Error err;
    bool retried;
    int wantMax, wantBase, wantFactor;
    std::chrono::seconds wantDelay;  // retried cases
    std::string historyError;        // others: "" means no row
  };
  const auto kDown = SyncDirection::Download;
  const auto kUp = SyncDirection::Upload;
  const auto kCreate = OperationAction::Create;
  const std::vector<Case> cases = {
      {"fresh server error", kCreate, kDown, 0, 0, 0, vesk::veskerror::ErrServerSideTimeOut, true, 3, 3, 2,
       std::chrono::seconds(24), ""},
      {"third try", kCreate, kDown, 2, 3, 3, vesk::veskerror::ErrCloudBusy, true, 3, 3, 0, std::chrono::seconds(24),
       ""},
      {"lower policy keeps the carried base", kCreate, kUp, 0, 3, 30, fs::NewPathError("open", "/x", EACCES), true, 3,
       30, 0, std::chrono::seconds(240), ""},
      {"flow control", kCreate, kDown, 0, 0, 0, vesk::veskerror::ErrTooManyRequests, true, 5, 5, 2,
       std::chrono::seconds(160), ""},
      {"retries used up",
       kCreate,
       kDown,
       3,
       3,
       3,
       vesk::veskerror::ErrCloudBusy,
       false,
       3,
       3,
       0,
       {},
       "ErrVESKServerError"},
      {"not retryable",
       OperationAction::Delete,
       kDown,
       0,
       0,
       0,
       clienterror::New(oe::ErrSkipOperation, "m"),
       false,
       0,
       0,
       0,
       {},
       "ErrSkipOperation"},
      {"not-exist is not retried",
       OperationAction::Rename,
       kDown,
       0,
       0,
       0,
       fs::NewPathError("stat", "/x", ENOENT),
       false,
       0,
       0,
       0,
       {},
       "ErrLocalFileNotExist"},
      {"failed NoOp leaves no row",
       OperationAction::NoOp,
       kDown,
       0,
       0,
       0,
       clienterror::New(oe::ErrSkipOperation, ""),
       false,
       0,
       0,
       0,
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto retry = std::make_shared<handlertest::RecordingQueue>();
    auto history = std::make_shared<handlertest::FakeHistoryRepo>();
    auto parts = Parts();
    parts.retryQueue = retry;
    BaseOperationHandler h(parts, [](const SyncOperationPtr&) {});
    h.SetHistoryRepo(history);
    auto op = Op("op", c.action, c.dir);
    op->RetryCount = c.retryCount;
    op->MaxRetryCnt = c.maxRetry;
    op->BaseDuration = c.baseDuration;
    const auto now = runtime::Time::Now(*clock_);
    h.HandleFailedOperation(h.Context(), op, c.err);
    EXPECT_EQ(op->MaxRetryCnt, c.wantMax);
    EXPECT_EQ(op->BaseDuration, c.wantBase);
    EXPECT_EQ(op->BackOffFactor, c.wantFactor);
    const auto events = retry->Events();
    if (c.retried) {
      ASSERT_EQ(events.size(), 1u);
      const auto& e = *events[0];
      EXPECT_EQ(e.NextRetryTime.Sub(now), c.wantDelay);
      EXPECT_EQ(e.RetriedCnt, c.retryCount + 1);
      EXPECT_EQ(e.TotalRetryCnt, c.wantMax);
      EXPECT_EQ(e.EventType, fsevent::EventType::RetryEvent);
      EXPECT_EQ(e.EventSource, c.dir == kUp ? fsevent::EventSource::Local : fsevent::EventSource::Cloud);
      EXPECT_EQ(e.ID, op->SeqID);
      EXPECT_EQ(e.Path, op->LocalPath);
      EXPECT_EQ(e.ParentFileID, c.dir == kUp ? "" : "p1");
      EXPECT_TRUE(history->Rows().empty());
    } else {
      EXPECT_TRUE(events.empty());
      const auto rows = history->Rows();
      if (c.historyError.empty()) {
        EXPECT_TRUE(rows.empty());
      } else {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Error, c.historyError);
        EXPECT_EQ(op->Error, c.historyError);
      }
    }
  }
}

// The cloud refusing for now is no failure of the operation: its retry is
// due no sooner than the answer asked, and once its retries are used up the
// engine stops with the refusal as its reason, to plan the work again when
// started anew, instead of giving the operation up.
TEST_F(BaseHandlerTest, CloudRefusalsWaitAsAskedAndStopTheEngineOnceRetriesAreUsedUp) {
  namespace ve = vesk::veskerror;
  struct Case {
    std::string name;
    clienterror::Error err;
    int retryCount;
    std::optional<std::chrono::seconds> wantDelay;  // none: not retried
    std::string stopReason;                         // "" : none
  };
  const std::vector<Case> cases = {
      {"asked longer than the policy", ve::WithRetryAfter(ve::ErrServiceUnavailable, std::chrono::seconds(90)), 0,
       std::chrono::seconds(90), ""},
      {"asked less than the policy", ve::WithRetryAfter(ve::ErrServiceUnavailable, std::chrono::seconds(2)), 0,
       std::chrono::seconds(24), ""},
      {"busy past its retries", ve::WithRetryAfter(ve::ErrServiceUnavailable, std::chrono::seconds(2)), 3, std::nullopt,
       "ErrCloudBusy"},
      {"throttled past its retries", ve::ErrTooManyRequests, 5, std::nullopt, "ErrCloudFlowControl"},
      {"a server time-out past its retries is a failure", ve::ErrServerSideTimeOut, 3, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto retry = std::make_shared<handlertest::RecordingQueue>();
    auto history = std::make_shared<handlertest::FakeHistoryRepo>();
    auto parts = Parts();
    parts.retryQueue = retry;
    BaseOperationHandler h(parts, [](const SyncOperationPtr&) {});
    h.SetHistoryRepo(history);
    std::vector<std::string> stops;
    h.SetAbnormalStopCallback([&](const clienterror::Error& e) { stops.push_back(e.Text()); });
    auto op = Op("op", OperationAction::Create, SyncDirection::Upload);
    op->RetryCount = c.retryCount;
    const auto now = runtime::Time::Now(*clock_);
    h.HandleFailedOperation(h.Context(), op, c.err);
    const auto events = retry->Events();
    if (c.wantDelay) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]->NextRetryTime.Sub(now), *c.wantDelay);
      EXPECT_TRUE(stops.empty());
      continue;
    }
    EXPECT_TRUE(events.empty());
    if (c.stopReason.empty()) {
      EXPECT_TRUE(stops.empty());
      EXPECT_EQ(history->Rows().size(), 1u);
    } else {
      EXPECT_EQ(stops, std::vector<std::string>{c.stopReason});
      EXPECT_TRUE(history->Rows().empty());
      EXPECT_TRUE(op->Error.empty());
    }
  }
}

TEST_F(BaseHandlerTest, RetryEventOfAConflictRenameIsANoOp) {
  BaseOperationHandler h(Parts(), [](const SyncOperationPtr&) {});
  auto op = Op("r", OperationAction::RenameToResolve);
  op->Type = 1;
  h.HandleFailedOperation(h.Context(), op, vesk::veskerror::ErrCloudBusy);
  ASSERT_EQ(retry_->Events().size(), 1u);
  EXPECT_EQ(retry_->Events()[0]->Action, fsevent::EventAction::NoOp);
  EXPECT_EQ(retry_->Events()[0]->Type, fsevent::EventFileType::Dir);
}

TEST_F(BaseHandlerTest, FailedRetryPushIsLoggedAndNothingRecorded) {
  retry_->fail = fseventqueue::ErrQueueClosed;
  BaseOperationHandler h(Parts(), [](const SyncOperationPtr&) {});
  h.SetHistoryRepo(history_);
  h.HandleFailedOperation(h.Context(), Op("x"), vesk::veskerror::ErrCloudBusy);
  EXPECT_TRUE(history_->Rows().empty());
  const auto msgs = logs_.sink().Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "PushRetryEventFailed"), msgs.end());
}

TEST_F(BaseHandlerTest, HistoryRowsOfBothDirections) {
  BaseOperationHandler h(Parts(), [](const SyncOperationPtr&) {});
  const auto start = runtime::Time::Now(*clock_);
  clock_->Advance(std::chrono::seconds(5));
  auto down = Op("d", OperationAction::Move, SyncDirection::Download);
  down->Type = 1;
  auto row = h.HistoryEntryFromOperation(down, start);
  EXPECT_EQ(row.Direction, "download");
  EXPECT_EQ(row.CloudFileID, "f1");
  EXPECT_EQ(row.CloudParentFileID, "p1");
  EXPECT_EQ(row.FileType, "dir");
  EXPECT_EQ(row.Action, "Move");
  EXPECT_EQ(row.FileName, "c.txt");
  EXPECT_EQ(row.FileSize, 12);
  EXPECT_EQ(row.EndTime.Sub(row.StartTime), std::chrono::seconds(5));
  auto up = Op("u", OperationAction::Modify, SyncDirection::Upload);
  row = h.HistoryEntryFromOperation(up, start);
  EXPECT_EQ(row.Direction, "upload");
  EXPECT_EQ(row.CloudFileID, "rf1");
  EXPECT_EQ(row.CloudParentFileID, "rp1");
  EXPECT_EQ(row.FileType, "file");
  // No repository: nothing written, no failure.
  EXPECT_FALSE(h.SaveHistoryByOperation(up, start));
  h.SetHistoryRepo(history_);
  history_->fail = clienterror::New(oe::ErrSkipOperation, "db gone");
  EXPECT_TRUE(h.SaveHistoryByOperation(up, start));
}

TEST(BaseHandlerTaskHistory, RowOfAFinishedTaskNamesItsFile) {
  TransferReport task;
  task.Action = 1;
  task.LocalPath = "/a/b/c.txt";
  task.CloudShareID = "s1";
  auto row = BaseOperationHandler::HistoryEntryFromTask(task);
  EXPECT_EQ(row.FileName, "c.txt");
  EXPECT_EQ(row.FileType, "file");
  EXPECT_EQ(row.Direction, "upload");
  EXPECT_EQ(row.ShareLinkID, "s1");
  task.Action = 2;
  task.CloudFileName = "cloud name.txt";
  task.IsOverwritten = true;
  row = BaseOperationHandler::HistoryEntryFromTask(task);
  EXPECT_EQ(row.FileName, "cloud name.txt");
  EXPECT_EQ(row.Direction, "download");
  EXPECT_EQ(row.Action, "Modify");
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
