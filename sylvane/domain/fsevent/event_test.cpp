/*
 * Pins down how events are built, named and copied. Most tests are tables or field checks on a
 * fresh event; values outside the enums are made by casts, as a stored row could hold them. The
 * retry tests use a fixed time where they can, and one brackets the system clock instead. The last
 * tests check that a clone is separate from its source and that a scan pair is told apart from the
 * end marker.
 */
#include "sylvane/domain/fsevent/event.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sylvane::fsevent {
namespace {

// The first rows pass the opposite action to the one wanted, so they fail if the given action is
// simply kept. With an empty source path the parents differ, and the result is Move.
TEST(NewLocalNotifyEvent, RenameOrMoveDecidedByParentFolder) {
  struct Case {
    const char* path;
    const char* from;
    EventAction given;
    EventAction want;
  };
  const Case cases[] = {
      {"/r/a/x", "/r/a/y", EventAction::Move, EventAction::Rename},
      {"/r/b/x", "/r/a/x", EventAction::Rename, EventAction::Move},
      {"/r/a/x", "/r/a//./y", EventAction::Move, EventAction::Rename},  // cleaned parent
      {"/r/a/x", "/r/a/b/../y", EventAction::Move, EventAction::Rename},
      {"/r/a/x", "", EventAction::Rename, EventAction::Move},
      {"/r/a/x", "/r/b/y", EventAction::Create, EventAction::Create},  // other actions kept
      {"/r/a/x", "/r/b/y", EventAction::Delete, EventAction::Delete},
  };
  for (const auto& c : cases) {
    auto e = NewLocalNotifyEvent(c.path, c.from, c.given, false);
    EXPECT_EQ(e->Action, c.want) << c.path << " <- " << c.from;
    // The source path is stored as given: cleaning serves only the comparison of parents, so
    // "/r/a//./y" comes back unchanged.
    EXPECT_EQ(e->MoveFromPath, c.from);
  }
}

TEST(NewLocalNotifyEvent, FillsLocalNotifyFields) {
  auto e = NewLocalNotifyEvent("/r/a/x", "", EventAction::Create, true);
  EXPECT_EQ(e->Action, EventAction::Create);
  EXPECT_EQ(e->Type, EventFileType::Dir);
  EXPECT_EQ(e->Name, "x");
  EXPECT_EQ(e->Path, "/r/a/x");
  EXPECT_EQ(e->EventSource, EventSource::Local);
  EXPECT_EQ(e->EventType, EventType::NotifyEvent);
  // The factory hands out no sequence id; until the caller sets one, GetEventID would build its
  // text from the default id.
  EXPECT_EQ(e->ID, SequenceID{});
  EXPECT_TRUE(e->LocalModifyTime.IsZero());
  EXPECT_TRUE(e->NextRetryTime.IsZero());

  // A trailing slash must not lead to an empty name.
  EXPECT_EQ(NewLocalNotifyEvent("/r/a/x/", "", EventAction::Modify, false)->Name, "x");
  EXPECT_EQ(NewLocalNotifyEvent("/r/a/x", "", EventAction::Modify, false)->Type, EventFileType::File);
}

TEST(NewCloudNotifyEvent, Fields) {
  auto e = NewCloudNotifyEvent("n", "fid", "pid", EventAction::Modify, false);
  EXPECT_EQ(e->Name, "n");
  EXPECT_EQ(e->FileID, "fid");
  EXPECT_EQ(e->ParentFileID, "pid");
  EXPECT_EQ(e->Action, EventAction::Modify);
  EXPECT_EQ(e->EventSource, EventSource::Cloud);
  EXPECT_EQ(e->EventType, EventType::NotifyEvent);
  // A cloud event names its place by parent id, so no path is made up from the name.
  EXPECT_EQ(e->Path, "");
  EXPECT_EQ(e->MoveFromParentID, "");

  // The placeholder is the cloud event that does know its path, but has neither id.
  auto noop = NewNoOpCloudNotifyEvent("/root/a/b", true);
  EXPECT_EQ(noop->Name, "b");
  EXPECT_EQ(noop->Path, "/root/a/b");
  EXPECT_EQ(noop->Action, EventAction::NoOp);
  EXPECT_EQ(noop->FileID, "");
  EXPECT_EQ(noop->ParentFileID, "");
  EXPECT_TRUE(noop->IsDir());
  EXPECT_EQ(noop->EventSource, EventSource::Cloud);
}

// Source and kind are plain ints so that rows can hold values no enumerator has. Four different
// ways lead to "-3-42": kind 3 has an empty table entry, kind 7 fails the range check, and sources
// 2 and -1 match no case of the switch.
TEST(Event, IDPrefixBySourceAndKind) {
  struct Case {
    int source;
    int type;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, "ln-3-42"}, {1, 1, "ls-3-42"}, {1, 2, "lse-3-42"}, {1, 3, "-3-42"}, {1, 4, "lrt-3-42"},
      {0, 0, "rn-3-42"}, {0, 1, "rs-3-42"}, {0, 2, "rse-3-42"}, {0, 3, "-3-42"}, {0, 4, "rrt-3-42"},
      {2, 0, "-3-42"},   {1, 7, "-3-42"},   {-1, 4, "-3-42"},
  };
  for (const auto& c : cases) {
    Event e;
    e.ID = {3, 42};
    e.EventSource = static_cast<EventSource>(c.source);
    e.EventType = static_cast<EventType>(c.type);
    EXPECT_EQ(e.GetEventID(), c.want) << c.source << "/" << c.type;
  }
}

// These casts are well defined because the enums have a fixed underlying type. An unknown action
// or source gives an empty text, while an unknown kind or file type gives a word of its own.
TEST(Event, EnumTextsOutOfRange) {
  EXPECT_EQ(String(static_cast<EventAction>(6)), "");
  EXPECT_EQ(String(EventAction::NoOp), "NoOp");
  EXPECT_EQ(String(EventAction::Modify), "Modify");
  EXPECT_EQ(String(static_cast<EventType>(7)), "UnknownEvent");
  EXPECT_EQ(String(EventType::OpDoneEvent), "OpDoneEvent");
  EXPECT_EQ(String(static_cast<EventFileType>(2)), "unknown");
  EXPECT_EQ(String(EventFileType::Dir), "dir");
  EXPECT_EQ(String(static_cast<EventSource>(2)), "");
  EXPECT_EQ(String(EventSource::Cloud), "cloud");
}

TEST(Event, IsDirOnlyForTypeOne) {
  Event e;
  e.Type = EventFileType::Dir;
  EXPECT_TRUE(e.IsDir());
  // Only the exact value Dir counts as a folder; a test for "not File" would take 2 for one.
  e.Type = static_cast<EventFileType>(2);
  EXPECT_FALSE(e.IsDir());
}

// Leaves the kind at its default, NotifyEvent, which the retry tests rely on to see that only the
// copy changes kind. The Local source is what gives the "lrt" prefix.
Event Sample() {
  Event e;
  e.ID = {5, 9};
  e.EventSource = EventSource::Local;
  e.Path = "/r/a";
  e.MoveFromPath = "/r/b";
  e.FileID = "77";
  e.Hash = "h";
  return e;
}

TEST(NewRetryEvent, DueAfterBaseWhateverCountAndFactor) {
  const Time now = Time::FromUnix(1700000000, 5);
  // With a back-off, 9 retries at factor 10 would push the time far out; each row must still come
  // due exactly 30 s after `now`.
  const std::pair<int, int> cases[] = {{0, 1}, {2, 2}, {9, 10}};
  for (auto [retried, factor] : cases) {
    auto r = NewRetryEvent(Sample(), 3, retried, 30, factor, now);
    EXPECT_TRUE(r->NextRetryTime.Equal(now.Add(std::chrono::seconds(30)))) << retried << "/" << factor;
    EXPECT_EQ(r->GetNextRetryTime(), r->NextRetryTime);
    EXPECT_EQ(r->EventType, EventType::RetryEvent);
    EXPECT_EQ(r->TotalRetryCnt, 3);
    EXPECT_EQ(r->RetriedCnt, retried);
    EXPECT_EQ(r->BaseDuration, 30);
    EXPECT_EQ(r->BackoffFactor, factor);
  }
}

// Covers both directions: what the copy takes over, and that later changes to the copy do not
// reach back.
TEST(NewRetryEvent, CopyKeepsIdentityAndIsIndependent) {
  Event orig = Sample();
  auto r = NewRetryEvent(orig, 3, 1, 30, 2, Time::FromUnix(0));
  EXPECT_EQ(r->ID, orig.ID);
  EXPECT_EQ(r->EventSource, EventSource::Local);
  EXPECT_EQ(r->Path, "/r/a");
  EXPECT_EQ(r->MoveFromPath, "/r/b");
  EXPECT_EQ(r->GetEventID(), "lrt-5-9");
  r->Path = "/changed";
  r->ID.Num = 10;
  EXPECT_EQ(orig.Path, "/r/a");
  EXPECT_EQ(orig.ID.Num, 9u);
  // The change of kind to RetryEvent is made on the clone, never on the event passed in.
  EXPECT_EQ(orig.EventType, EventType::NotifyEvent);
}

// The clock cannot be set here, so the due time is held between two readings: not before the first
// plus 30 s, not after the second plus 30 s.
TEST(NewRetryEvent, DefaultUsesCurrentTime) {
  const auto before = std::chrono::system_clock::now();
  auto r = NewRetryEvent(Sample(), 3, 0, 30, 2);
  const auto after = std::chrono::system_clock::now();
  const auto due = r->NextRetryTime.ToSys();
  EXPECT_GE(due, before + std::chrono::seconds(30));
  EXPECT_LE(due, after + std::chrono::seconds(30));
}

TEST(Event, CloneIsEqualAndIndependent) {
  Event e = Sample();
  e.LocalModifyTime = Time::FromUnix(100, 1);
  auto c = e.Clone();
  // Compares every field through the defaulted operator==, so a field added to Event is covered
  // without a change here.
  EXPECT_EQ(*c, e);
  c->Hash = "other";
  EXPECT_EQ(e.Hash, "h");
}

TEST(CombineScanEvent, PairsAndEndMarker) {
  auto l = NewLocalNotifyEvent("/r/x", "", EventAction::Create, false);
  auto pair = NewCombineScanEvent(l, nullptr);
  // Compares pointers: the pair shares the event it was given and makes no copy.
  EXPECT_EQ(pair->LocalEvent(), l);
  EXPECT_EQ(pair->RemoteEvent(), nullptr);
  EXPECT_FALSE(pair->FullScanEnd);

  auto end = NewCombineScanEndEvent();
  EXPECT_TRUE(end->FullScanEnd);
  EXPECT_EQ(end->LocalEvent(), nullptr);
  EXPECT_EQ(end->RemoteEvent(), nullptr);
}

}  // namespace
}  // namespace sylvane::fsevent
