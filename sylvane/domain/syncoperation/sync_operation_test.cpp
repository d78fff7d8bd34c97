/*
 * Pins down how events become operations: the action mapping, the enum texts, the id format, the
 * end marker and the choice between a remote and a local event. The enum tests walk tables of raw
 * integers so that values outside the enums are covered too. The NewSyncOperation tests share two
 * sample events, Remote and Local, whose sequence ids and field values differ, so an assertion
 * shows which event a value came from.
 */
#include "sylvane/domain/syncoperation/sync_operation.h"

#include <gtest/gtest.h>

#include "sylvane/common/runtime/uuid.h"

namespace sylvane::syncoperation {
namespace {

using fsevent::EventAction;

TEST(OperationAction, FromEventAction) {
  struct Case {
    // Held as an int and cast at the call, which lets the table include numbers that no
    // EventAction has.
    int action;
    bool resolve;
    OperationAction want;
  };
  // Rename is the one action listed with two different results for the two flag values; the Move
  // pair shows the flag being ignored, and 6 and -1 show unknown values becoming NoOp.
  const Case cases[] = {
      {0, false, OperationAction::Create}, {1, false, OperationAction::Delete},
      {2, false, OperationAction::Rename}, {2, true, OperationAction::RenameToResolve},
      {3, false, OperationAction::Move},   {3, true, OperationAction::Move},
      {4, false, OperationAction::Modify}, {5, false, OperationAction::NoOp},
      {6, false, OperationAction::NoOp},   {-1, true, OperationAction::NoOp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionFromEvent(static_cast<EventAction>(c.action), c.resolve), c.want)
        << c.action << " resolve=" << c.resolve;
  }
}

TEST(OperationAction, Texts) {
  const std::pair<int, const char*> actions[] = {{0, "Create"}, {1, "Delete"}, {2, "Rename"},          {3, "Move"},
                                                 {4, "Modify"}, {5, "NoOp"},   {6, "RenameToResolve"}, {7, ""}};
  for (auto [v, text] : actions) {
    EXPECT_EQ(OperationActionToString(static_cast<OperationAction>(v)), text) << v;
  }
  const std::pair<int, const char*> states[] = {{0, "Waiting"},   {1, "CheckSum"}, {2, "Processing"}, {3, "Fail"},
                                                {4, "Completed"}, {5, "Retry"},    {6, "Canceled"},   {7, ""}};
  for (auto [v, text] : states) EXPECT_EQ(String(static_cast<OperationState>(v)), text) << v;
  // The value 5 belongs to no direction and still reads "Upload", unlike the action and state
  // texts, which are empty for an unknown value.
  const std::pair<int, const char*> dirs[] = {{0, "Upload"}, {1, "Download"}, {5, "Upload"}};
  for (auto [v, text] : dirs) EXPECT_EQ(String(static_cast<SyncDirection>(v)), text) << v;
}

TEST(GenOperationIDByEvent, TurnAndSequence) {
  fsevent::Event e;
  // A default event has the sequence id 0-0, which is text and not empty, so the random fallback
  // stays out of play.
  EXPECT_EQ(GenOperationIDByEvent(&e, 0), "op-0-0-0");
  e.ID = {3, 42};
  EXPECT_EQ(GenOperationIDByEvent(&e, 7), "op-7-3-42");
  // A negative turn keeps its sign, hence the two dashes in a row.
  EXPECT_EQ(GenOperationIDByEvent(&e, -1), "op--1-3-42");
  // The largest 64-bit epoch must print as an unsigned number; a signed conversion would turn it
  // into -1.
  e.ID = {UINT64_MAX, 1};
  EXPECT_EQ(GenOperationIDByEvent(&e, 12), "op-12-18446744073709551615-1");
}

TEST(GenOperationIDByEvent, WithoutEventUsesRandomUuid) {
  const std::string a = GenOperationIDByEvent(nullptr, 123);
  const std::string b = GenOperationIDByEvent(nullptr, 123);
  // 3 for "op-", 3 for "123", 1 for the dash and 36 for the UUID text, 43 in all. The ASSERT stops
  // the test here, before substr is used on an id of the wrong shape.
  ASSERT_EQ(a.size(), 3 + 3 + 1 + 36u) << a;
  ASSERT_EQ(a.rfind("op-123-", 0), 0u);
  // The prefix "op-123-" is 7 characters long, so the UUID starts at index 7.
  auto uuid = runtime::Uuid::Parse(a.substr(7));
  ASSERT_TRUE(uuid.has_value()) << a;
  EXPECT_EQ(uuid->Version(), 4);
  EXPECT_EQ(uuid->ToString(), a.substr(7));  // lower case
  EXPECT_NE(a, b);
}

TEST(SyncOperation, EndMarker) {
  auto end = NewEndSyncOperation();
  EXPECT_TRUE(end->IsEndOperation());
  EXPECT_EQ(end->ID, "");
  // The marker's action and direction are the same defaults a real Create upload has, so only
  // IsEndOperation tells the two apart.
  EXPECT_EQ(end->Action, OperationAction::Create);
  EXPECT_EQ(end->Direction, SyncDirection::Upload);
  EXPECT_FALSE(SyncOperation{}.IsEndOperation());
}

fsevent::Event Remote() {
  fsevent::Event e;
  e.ID = {1, 2};
  e.EventSource = fsevent::EventSource::Cloud;
  e.DriveID = "drive";
  e.FileID = "cf";
  e.ParentFileID = "cp";
  e.Path = "/r/x";
  e.RevisionID = "rev";
  e.MoveFromPath = "/r/y";
  e.Action = EventAction::Rename;
  e.Type = fsevent::EventFileType::Dir;
  e.Size = 10;
  // Filled on purpose, so that the download test can show that the hash is not carried over to the
  // operation.
  e.Hash = "hash";
  e.CloudModifyTime = Time::FromUnix(50);
  e.TotalRetryCnt = 3;
  e.RetriedCnt = 1;
  e.BaseDuration = 30;
  e.BackoffFactor = 2;
  return e;
}

fsevent::Event Local() {
  fsevent::Event e;
  e.ID = {1, 3};
  e.EventSource = fsevent::EventSource::Local;
  // The drive and parent ids hold a telltale text that would show up in the upload test if either
  // were copied.
  e.DriveID = "should-not-copy";
  e.ParentFileID = "should-not-copy";
  e.FileID = "inode";
  e.SyncFromFileID = "cf";
  e.Path = "/r/x";
  e.Action = EventAction::Modify;
  e.LocalModifyTime = Time::FromUnix(60);
  return e;
}

TEST(NewSyncOperation, RemoteEventMakesDownload) {
  const auto r = Remote();
  const auto l = Local();
  // Both events are passed, so each value checked below also proves that the remote one wins: the
  // id ends in 1-2, not in the local 1-3. With the flag set, its Rename becomes RenameToResolve.
  auto op = NewSyncOperation(&l, &r, "x", true, 7);
  EXPECT_EQ(op->Direction, SyncDirection::Download);
  EXPECT_EQ(op->ID, "op-7-1-2");
  EXPECT_EQ(op->EventID, "rn-1-2");
  EXPECT_EQ(op->SeqID, r.ID);
  EXPECT_EQ(op->Name, "x");
  EXPECT_EQ(op->LocalPath, "/r/x");
  EXPECT_EQ(op->DriveID, "drive");
  EXPECT_EQ(op->ParentID, "cp");
  EXPECT_EQ(op->FileID, "cf");
  EXPECT_EQ(op->RevisionID, "rev");
  EXPECT_EQ(op->MoveFromPath, "/r/y");
  EXPECT_EQ(op->Type, 1);
  EXPECT_EQ(op->Action, OperationAction::RenameToResolve);
  EXPECT_EQ(op->Size, 10);
  EXPECT_EQ(op->Hash, "");  // never filled by the turn loop
  EXPECT_TRUE(op->RemoteModify.Equal(Time::FromUnix(50)));
  EXPECT_EQ(op->RetryCount, 1);
  EXPECT_EQ(op->MaxRetryCnt, 3);
  EXPECT_EQ(op->BaseDuration, 30);
  EXPECT_EQ(op->BackOffFactor, 2);
  EXPECT_EQ(op->State, OperationState::Waiting);
  EXPECT_FALSE(op->IsEndOperation());
}

TEST(NewSyncOperation, LocalEventMakesUploadWithoutCloudIDs) {
  const auto l = Local();
  // With no remote event the local one drives the operation, and its Modify passes through
  // unchanged.
  auto op = NewSyncOperation(&l, nullptr, "x", false, 2);
  EXPECT_EQ(op->Direction, SyncDirection::Upload);
  EXPECT_EQ(op->ID, "op-2-1-3");
  EXPECT_EQ(op->EventID, "ln-1-3");
  EXPECT_EQ(op->DriveID, "");
  EXPECT_EQ(op->ParentID, "");
  // FileID is copied for uploads as well, so here it holds the local event's own id, while the
  // cloud's id travels in SyncFromFileID.
  EXPECT_EQ(op->FileID, "inode");
  EXPECT_EQ(op->SyncFromFileID, "cf");
  EXPECT_EQ(op->Action, OperationAction::Modify);
  EXPECT_TRUE(op->LocalModify.Equal(Time::FromUnix(60)));
}

TEST(NewSyncOperation, NoEventMakesBareNoOp) {
  auto op = NewSyncOperation(nullptr, nullptr, "dir", false, 4);
  EXPECT_EQ(op->Action, OperationAction::NoOp);
  // The name comes from the argument and not from an event, which is why it is there even in a
  // bare NoOp.
  EXPECT_EQ(op->Name, "dir");
  EXPECT_EQ(op->ID, "");
  EXPECT_EQ(op->EventID, "");
  EXPECT_EQ(op->LocalPath, "");
}

}  // namespace
}  // namespace sylvane::syncoperation
