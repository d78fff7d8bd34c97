#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/changedtree/change_tree_test_util.h"
#include "sylvane/domain/fseventprocessor/eventhandler/cloud_event_handler.h"
#include "sylvane/domain/fseventprocessor/eventhandler/eventhandler_test_util.h"
#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"

namespace sylvane::eventhandler {
namespace {

using namespace handlertest;  // NOLINT
using entity::TimeToUnixNano;

const runtime::Context ctx;
const runtime::Time kT0 = runtime::Time::FromUnix(1'700'000'000, 123'000'000);
const runtime::Time kT1 = runtime::Time::FromUnix(1'700'000'100);

struct LocalSide {
  sylvane::testutil::ScopedLogCapture logs;
  SnapWithRepo<LocalSnapshotEntry> s{"root"};
  LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
  RecordingTree tree;
};

struct RemoteSide {
  sylvane::testutil::ScopedLogCapture logs;
  SnapWithRepo<RemoteSnapshotEntry> s{"croot"};
  RemoteBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetRemoteEntry};
  RecordingTree tree;
};

// A Synced local file with size 3 and modification time kT0.
std::shared_ptr<LocalSnapshotEntry> PutFile(LocalSide& l, const std::string& path, const std::string& id,
                                            EntryState state = EntryState::Synced, SequenceID seq = {1, 5}) {
  auto e = l.s.Put(path, id, false, state, seq);
  e->Size = 3;
  e->LocalModify = TimeToUnixNano(kT0);
  e->RemoteFileID = "c-" + id;
  e->RemoteRevisionID = "rev-" + id;
  l.s.Update(path, e);
  return e;
}

struct Outcome {
  std::string replacement;  // action of the replacement, "" for none
  std::vector<std::string> tree;
};

Outcome RunCase(EventHandler& h, const EventPtr& evt, RecordingTree& tree) {
  auto res = HandleByAction(h, ctx, evt, tree);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
  Outcome o;
  if (res && *res) o.replacement = std::string(fsevent::String((*res)->Action));
  o.tree = tree.Lines();
  return o;
}

TEST(BaseEventHandler, LocalOutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(LocalSide&)> setup;
    std::function<EventPtr()> event;
    Outcome want;
  };
  auto fileEv = [](EventAction a, std::string path, std::string id, std::string from = "", SequenceID seq = {1, 10}) {
    return [=] {
      auto e = LocalEv(a, path, from, false, id, seq);
      e->Size = 3;
      e->LocalModifyTime = kT0;
      return e;
    };
  };
  const std::vector<Case> cases = {
      {"create over newer entry is dropped",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Synced, {1, 20});
       },
       fileEv(EventAction::Create, "/r/a", "11"),
       {"", {}}},
      {"create over equal entry becomes modify",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Synced, {1, 10});
       },
       fileEv(EventAction::Create, "/r/a", "11"),
       {"Modify", {}}},
      {"create of a known inode in the same folder becomes rename",
       [](LocalSide& l) {
         l.s.Put("/r/d", "10", true);
         PutFile(l, "/r/d/a", "11");
       },
       fileEv(EventAction::Create, "/r/d/b", "11"),
       {"Rename", {}}},
      {"create of a known inode elsewhere becomes move",
       [](LocalSide& l) {
         l.s.Put("/r/d", "10", true);
         l.s.Put("/r/e", "12", true);
         PutFile(l, "/r/e/a", "11");
       },
       fileEv(EventAction::Create, "/r/d/b", "11"),
       {"Move", {}}},
      // Nothing is on disk at the recorded paths below: the recorded item
      // is gone, so its delete comes with the new item's create.
      {"create of a known inode with another size is a new file on a reused inode",
       [](LocalSide& l) {
         l.s.Put("/r/d", "10", true);
         l.s.Put("/r/e", "12", true);
         PutFile(l, "/r/e/a", "11");
       },
       [] {
         auto e = LocalEv(EventAction::Create, "/r/d/b", "", false, "11");
         e->Size = 12;
         e->LocalModifyTime = kT0;
         return e;
       },
       {"", {"Delete /r/e/a", "Create /r/d/b"}}},
      {"create of a known inode with another time is a new file on a reused inode",
       [](LocalSide& l) {
         l.s.Put("/r/d", "10", true);
         PutFile(l, "/r/d/a", "11");
       },
       [] {
         auto e = LocalEv(EventAction::Create, "/r/d/b", "", false, "11");
         e->Size = 3;
         e->LocalModifyTime = kT1;
         return e;
       },
       {"", {"Delete /r/d/a", "Create /r/d/b"}}},
      {"create of a folder on the inode of a recorded file is a new folder",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       [] { return LocalEv(EventAction::Create, "/r/nd", "", true, "11"); },
       {"", {"Delete /r/a", "Create /r/nd"}}},
      {"create of a file on the inode of a recorded folder is a new file",
       [](LocalSide& l) { l.s.Put("/r/d", "10", true); },
       fileEv(EventAction::Create, "/r/f", "10"),
       {"", {"Delete /r/d", "Delete /r/d", "Create /r/f"}}},
      // At the recorded path itself: the other kind replaced the item.
      {"create of a folder at a recorded file's path and inode replaces the file",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       [] { return LocalEv(EventAction::Create, "/r/a", "", true, "11"); },
       {"", {"Delete /r/a", "Create /r/a"}}},
      {"create of a file at a recorded folder's path replaces the folder",
       [](LocalSide& l) { l.s.Put("/r/d", "10", true); },
       fileEv(EventAction::Create, "/r/d", "12"),
       {"", {"Delete /r/d", "Delete /r/d", "Create /r/d"}}},
      {"create of an unknown inode is applied",
       nullptr,
       fileEv(EventAction::Create, "/r/n", "20"),
       {"", {"Create /r/n"}}},
      {"create over a failed entry with an unknown inode replaces it",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Failed, {1, 20});
       },
       fileEv(EventAction::Create, "/r/a", "21"),
       {"", {"Create /r/a"}}},
      {"create whose inode is the failed entry at the path only reaches the tree",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Failed, {1, 20});
       },
       fileEv(EventAction::Create, "/r/a", "11"),
       {"", {"Create /r/a"}}},
      {"modify without entry becomes create", nullptr, fileEv(EventAction::Modify, "/r/a", "11"), {"Create", {}}},
      {"modify of a synced file with equal size and time is already processed",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       fileEv(EventAction::Modify, "/r/a", "11"),
       {"", {}}},
      {"modify with another size is applied",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       [] {
         auto e = LocalEv(EventAction::Modify, "/r/a", "", false, "11");
         e->Size = 4;
         e->LocalModifyTime = kT0;
         return e;
       },
       {"", {"Modify /r/a"}}},
      {"modify with another time is applied",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       [] {
         auto e = LocalEv(EventAction::Modify, "/r/a", "", false, "11");
         e->Size = 3;
         e->LocalModifyTime = kT1;
         return e;
       },
       {"", {"Modify /r/a"}}},
      {"modify of an older event is dropped",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Uploading, {1, 20});
       },
       fileEv(EventAction::Modify, "/r/a", "11", "", {1, 10}),
       {"", {}}},
      {"modify of a synced folder by a folder event is already processed",
       [](LocalSide& l) { l.s.Put("/r/d", "10", true); },
       [] { return LocalEv(EventAction::Modify, "/r/d", "", true, "10"); },
       {"", {}}},
      {"rename without source becomes create",
       nullptr,
       fileEv(EventAction::Rename, "/r/b", "11", "/r/a"),
       {"Create", {}}},
      {"create of a landed download at its name is skipped",
       [](LocalSide& l) { PutFile(l, "/r/x.d-0a1b.download", "11", EntryState::Downloading); },
       fileEv(EventAction::Create, "/r/x", "11"),
       {"", {}}},
      {"create of a landed download written to since is the user's",
       [](LocalSide& l) { PutFile(l, "/r/x.d-0a1b.download", "11", EntryState::Downloading); },
       [] {
         auto e = LocalEv(EventAction::Create, "/r/x", "", false, "11");
         e->Size = 9;
         e->LocalModifyTime = kT1;
         return e;
       },
       {"", {"Delete /r/x.d-0a1b.download", "Create /r/x"}}},
      {"rename of a finished download is skipped",
       [](LocalSide& l) { PutFile(l, "/r/x.t1.download", "11", EntryState::Downloading); },
       fileEv(EventAction::Rename, "/r/x", "11", "/r/x.t1.download"),
       {"", {}}},
      {"rename of a download file of another inode is applied",
       [](LocalSide& l) { PutFile(l, "/r/x.t1.download", "11", EntryState::Downloading); },
       fileEv(EventAction::Rename, "/r/x", "12", "/r/x.t1.download"),
       {"", {"Rename /r/x</r/x.t1.download"}}},
      {"rename of a short .download name is applied",
       [](LocalSide& l) { PutFile(l, "/r/.download", "11", EntryState::Downloading); },
       fileEv(EventAction::Rename, "/r/x", "11", "/r/.download"),
       {"", {"Rename /r/x</r/.download"}}},
      {"rename onto a taken name rewrites the target and leaves the tree alone",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11");
         PutFile(l, "/r/b", "12");
       },
       fileEv(EventAction::Rename, "/r/b", "11", "/r/a"),
       {"", {}}},
      {"move without source becomes create",
       [](LocalSide& l) { l.s.Put("/r/d", "10", true); },
       fileEv(EventAction::Move, "/r/d/a", "11", "/r/a"),
       {"Create", {}}},
      {"local move onto a taken target rewrites it and leaves the tree alone",
       [](LocalSide& l) {
         l.s.Put("/r/d", "10", true);
         PutFile(l, "/r/a", "11");
         PutFile(l, "/r/d/a", "12", EntryState::Uploading, {1, 2});
       },
       fileEv(EventAction::Move, "/r/d/a", "11", "/r/a"),
       {"", {}}},
      {"delete of an unknown path is dropped", nullptr, fileEv(EventAction::Delete, "/r/zz", ""), {"", {}}},
      {"local delete older than the entry is skipped",
       [](LocalSide& l) {
         PutFile(l, "/r/a", "11", EntryState::Synced, {1, 20});
       },
       fileEv(EventAction::Delete, "/r/a", ""),
       {"", {}}},
      {"local delete is applied",
       [](LocalSide& l) { PutFile(l, "/r/a", "11"); },
       fileEv(EventAction::Delete, "/r/a", ""),
       {"", {"Delete /r/a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSide l;
    if (c.setup) c.setup(l);
    auto evt = c.event();
    auto got = RunCase(l.h, evt, l.tree);
    EXPECT_EQ(got.replacement, c.want.replacement);
    EXPECT_EQ(got.tree, c.want.tree);
  }
}

TEST(BaseEventHandler, ReplacementsCopyTheEventAndChangeOnlyTheNamedFields) {
  LocalSide l;
  l.s.Put("/r/d", "10", true);
  l.s.Put("/r/e", "12", true);
  PutFile(l, "/r/d/a", "11");
  PutFile(l, "/r/e/x", "13", EntryState::Synced, {1, 10});

  auto create = LocalEv(EventAction::Create, "/r/e/x", "", false, "13");
  create->Size = 99;
  auto res = l.h.HandleCreateEvent(ctx, create, l.tree);
  ASSERT_TRUE(res && *res);
  EXPECT_NE(res->get(), create.get());
  auto back = (*res)->Clone();
  back->Action = EventAction::Create;
  EXPECT_EQ(*back, *create);
  EXPECT_EQ(create->Action, EventAction::Create);

  // A moved file keeps the size and time its record holds.
  auto movedFile = [](const std::string& path) {
    auto e = LocalEv(EventAction::Create, path, "", false, "11");
    e->Size = 3;
    e->LocalModifyTime = kT0;
    return e;
  };
  auto rename = l.h.HandleCreateEvent(ctx, movedFile("/r/d/b"), l.tree);
  ASSERT_TRUE(rename && *rename);
  EXPECT_EQ((*rename)->MoveFromPath, "/r/d/a");
  EXPECT_EQ((*rename)->Name, "b");
  auto move = l.h.HandleCreateEvent(ctx, movedFile("/r/e/b"), l.tree);
  ASSERT_TRUE(move && *move);
  EXPECT_EQ((*move)->Action, EventAction::Move);
  EXPECT_EQ((*move)->MoveFromPath, "/r/d/a");

  auto modify = LocalEv(EventAction::Modify, "/r/zz", "/r/old", false, "11");
  auto created = l.h.HandleModifyEvent(ctx, modify, l.tree);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->Action, EventAction::Create);
  EXPECT_EQ((*created)->MoveFromPath, "");
  EXPECT_TRUE(l.tree.events.empty());
}

// The watcher saw a file written whose size and time stayed those of its
// record (the time set back): its bytes decide. A write of the same bytes
// is still nothing to do; a scan's report is judged by size and time alone.
TEST(BaseEventHandler, WatchedEditThatKeptSizeAndTimeIsAChange) {
  const auto dir = std::filesystem::temp_directory_path() / ("handler-edit-" + runtime::NewUuidString());
  std::filesystem::create_directories(dir);
  const std::string root = dir.string();
  const std::string path = root + "/f";
  const struct {
    const char* name;
    const char* bytes;
    fsevent::EventType type;
    bool change;
  } cases[] = {{"other bytes", "new", fsevent::EventType::NotifyEvent, true},
               {"same bytes", "old", fsevent::EventType::NotifyEvent, false},
               {"scan report", "new", fsevent::EventType::FullScanEvent, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sylvane::testutil::ScopedLogCapture logs;
    SnapWithRepo<LocalSnapshotEntry> s{"root", root};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    RecordingTree tree;
    std::ofstream(path, std::ios::trunc) << "old";
    auto e = s.Put(path, "11");
    e->Size = 3;
    e->Hash = *fs::GetSha1(path);
    e->LocalModify = TimeToUnixNano(kT0);
    s.Update(path, e);
    std::ofstream(path, std::ios::trunc) << c.bytes;
    auto evt = LocalEv(EventAction::Modify, path, "", false, "11", {1, 30});
    evt->EventType = c.type;
    evt->Size = 3;
    evt->LocalModifyTime = kT0;
    ASSERT_TRUE(h.HandleModifyEvent(ctx, evt, tree));
    EXPECT_EQ(tree.Lines(), c.change ? std::vector<std::string>{"Modify " + path} : std::vector<std::string>{});
  }
  std::filesystem::remove_all(dir);
}

// A scan's report of a file whose size and time are its record's: the bytes
// are read only when the inode's change time moved since the record's (an
// edit with its time set back, made while the mapping was paused), so a
// start does not read every file again. The record then takes the change
// time seen; a record of an older database (no change time) takes it
// without a read.
TEST(BaseEventHandler, ScannedFileIsReadOnlyWhenItsChangeTimeMoved) {
  const auto dir = std::filesystem::temp_directory_path() / ("handler-ctime-" + runtime::NewUuidString());
  std::filesystem::create_directories(dir);
  const std::string root = dir.string();
  const std::string path = root + "/f";
  constexpr std::int64_t kRecorded = 1'000, kSeen = 2'000;
  const struct {
    const char* name;
    const char* bytes;
    std::int64_t recorded;  // the record's change time
    bool change;
    std::int64_t after;  // the record's change time once handled
  } cases[] = {{"change time as recorded: not read", "new", kSeen, false, kSeen},
               {"moved, other bytes", "new", kRecorded, true, kRecorded},
               {"moved, same bytes", "old", kRecorded, false, kSeen},
               {"never recorded: taken without a read", "new", 0, false, kSeen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapWithRepo<LocalSnapshotEntry> s{"root", root};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    RecordingTree tree;
    std::ofstream(path, std::ios::trunc) << "old";
    auto e = s.Put(path, "11");
    e->Size = 3;
    e->Hash = *fs::GetSha1(path);
    e->LocalModify = TimeToUnixNano(kT0);
    e->ChangeNanos = c.recorded;
    s.Update(path, e);
    std::ofstream(path, std::ios::trunc) << c.bytes;
    auto evt = LocalEv(EventAction::Modify, path, "", false, "11", {1, 30});
    evt->EventType = fsevent::EventType::FullScanEvent;
    evt->Size = 3;
    evt->LocalModifyTime = kT0;
    evt->ChangeNanos = kSeen;
    ASSERT_TRUE(h.HandleModifyEvent(ctx, evt, tree));
    EXPECT_EQ(tree.Lines(), c.change ? std::vector<std::string>{"Modify " + path} : std::vector<std::string>{});
    if (!c.change) {
      EXPECT_EQ(s.Get(path)->ChangeNanos, c.after);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(BaseEventHandler, AppliedCreateWritesAnUploadingEntryUnderTheParent) {
  LocalSide l;
  l.s.Put("/r/d", "10", true);
  auto evt = LocalEv(EventAction::Create, "/r/d/n", "", false, "20", {2, 1});
  evt->ParentFileID = "10";
  evt->Size = 7;
  evt->LocalModifyTime = kT1;
  ASSERT_TRUE(l.h.HandleCreateEvent(ctx, evt, l.tree));
  auto e = l.s.Get("/r/d/n");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, "20");
  EXPECT_EQ(e->State, EntryState::Uploading);
  EXPECT_EQ(e->Size, 7);
  EXPECT_EQ(e->SeqID, (SequenceID{2, 1}));
  EXPECT_EQ(e->LocalModify, TimeToUnixNano(kT1));
  EXPECT_EQ(e->RemoteFileID, "");

  // A failed entry at the path is written over by the new inode.
  PutFile(l, "/r/f", "30", EntryState::Failed, {1, 50});
  ASSERT_TRUE(l.h.HandleCreateEvent(ctx, LocalEv(EventAction::Create, "/r/f", "", false, "31"), l.tree));
  ASSERT_NE(l.s.Get("/r/f"), nullptr);
  EXPECT_EQ(l.s.Get("/r/f")->ID, "31");
  EXPECT_EQ(l.s.Get("/r/f")->State, EntryState::Uploading);
}

TEST(BaseEventHandler, LocalModifyOfAnotherInodeKeepsTheCloudLink) {
  LocalSide l;
  PutFile(l, "/r/a", "11");
  auto evt = LocalEv(EventAction::Modify, "/r/a", "", false, "21", {1, 30});
  ASSERT_TRUE(l.h.HandleModifyEvent(ctx, evt, l.tree));
  auto e = l.s.Get("/r/a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, "21");
  EXPECT_EQ(e->RemoteFileID, "c-11");
  EXPECT_EQ(e->RemoteRevisionID, "rev-11");
  EXPECT_EQ(l.tree.Lines(), (std::vector<std::string>{"Modify /r/a"}));
  EXPECT_EQ(evt->ParentFileID, "root");
}

TEST(BaseEventHandler, LocalModifyOfAnInodeKnownElsewhereDeletesTheOtherRecordFirst) {
  LocalSide l;
  PutFile(l, "/r/a", "11");
  PutFile(l, "/r/b", "21");
  auto evt = LocalEv(EventAction::Modify, "/r/a", "", false, "21", {1, 30});
  ASSERT_TRUE(l.h.HandleModifyEvent(ctx, evt, l.tree));
  EXPECT_EQ(l.tree.Lines(), (std::vector<std::string>{"Delete /r/b", "Modify /r/a"}));
  const auto& del = l.tree.events[0];
  EXPECT_EQ(del->ID, evt->ID);
  EXPECT_EQ(del->FileID, "21");
  EXPECT_EQ(del->SyncFromFileID, "c-21");
  EXPECT_EQ(del->RevisionID, "rev-21");
  EXPECT_EQ(del->Size, 3);
  EXPECT_EQ(del->EventSource, fsevent::EventSource::Local);
  EXPECT_EQ(l.s.Get("/r/b"), nullptr);
  ASSERT_NE(l.s.Get("/r/a"), nullptr);
  EXPECT_EQ(l.s.Get("/r/a")->ID, "21");
}

// A folder removed, and its freed number given to a file written over a
// (its own removal report not read yet): the folder went with what it
// held, and each of its items gets its delete, deepest first, before the
// edit. The folder's delete alone would leave its items to the cloud.
TEST(BaseEventHandler, LocalModifyOfAFolderNumberDeletesWhatTheFolderHeld) {
  LocalSide l;
  PutFile(l, "/r/a", "11");
  auto d = l.s.Put("/r/d", "21", true);
  d->RemoteFileID = "c-21";
  l.s.Update("/r/d", d);
  l.s.Put("/r/d/e", "22", true);
  PutFile(l, "/r/d/e/f", "23");
  PutFile(l, "/r/d/g", "24");
  auto evt = LocalEv(EventAction::Modify, "/r/a", "", false, "21", {1, 30});
  ASSERT_TRUE(l.h.HandleModifyEvent(ctx, evt, l.tree));
  const auto lines = l.tree.Lines();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_LT(at("Delete /r/d/e/f"), at("Delete /r/d/e"));
  EXPECT_LT(at("Delete /r/d/e"), 4);
  EXPECT_LT(at("Delete /r/d/g"), 4);
  EXPECT_EQ((std::vector<std::string>(lines.begin() + 3, lines.end())),
            (std::vector<std::string>{"Delete /r/d", "Delete /r/d", "Modify /r/a"}));
  for (const auto& del : l.tree.events) {
    if (del->Action != EventAction::Delete) continue;
    EXPECT_EQ(del->ID, evt->ID) << del->Path;
    EXPECT_EQ(del->EventSource, fsevent::EventSource::Local) << del->Path;
  }
  EXPECT_EQ(l.tree.events[at("Delete /r/d/g")]->SyncFromFileID, "c-24");
  EXPECT_EQ(l.tree.events[4]->SyncFromFileID, "c-21");
  EXPECT_EQ(l.tree.events[4]->Type, fsevent::EventFileType::Dir);
  for (const char* gone : {"/r/d", "/r/d/e", "/r/d/e/f", "/r/d/g"}) EXPECT_EQ(l.s.Get(gone), nullptr) << gone;
  ASSERT_NE(l.s.Get("/r/a"), nullptr);
  EXPECT_EQ(l.s.Get("/r/a")->ID, "21");
  EXPECT_EQ(l.s.Get("/r/a")->RemoteFileID, "c-11");
}

// b renamed over a: the record at a follows the file that is there now.
// A synced b brings its cloud link (the cloud's a is not these bytes'); a
// b never synced (an editor's working copy), or a file that only took b's
// freed number (written at another time), is an edit of a.
TEST(BaseEventHandler, LocalModifyOfAnInodeKnownElsewhereLinksTheRecordToThatFile) {
  struct Case {
    const char* name;
    std::string otherLink;  // b's cloud file, "" never synced
    runtime::Time written;  // the file's time at a
    std::string link;       // a's record's cloud file after the report
    std::string revision;
  };
  for (const Case& c : {Case{"synced file over it", "c-21", kT0, "c-21", "rev-21"},
                        Case{"working copy over it", "", kT0, "c-11", "rev-11"},
                        Case{"new file on a freed number", "c-21", kT1, "c-11", "rev-11"}}) {
    SCOPED_TRACE(c.name);
    LocalSide l;
    PutFile(l, "/r/a", "11");
    auto b = PutFile(l, "/r/b", "21", EntryState::Uploading);
    if (c.otherLink.empty()) {
      b->RemoteFileID.clear();
      b->RemoteRevisionID.clear();
      l.s.Update("/r/b", b);
    }
    auto evt = LocalEv(EventAction::Modify, "/r/a", "", false, "21", {1, 30});
    evt->Size = 3;
    evt->LocalModifyTime = c.written;
    ASSERT_TRUE(l.h.HandleModifyEvent(ctx, evt, l.tree));
    EXPECT_EQ(l.tree.Lines(), (std::vector<std::string>{"Delete /r/b", "Modify /r/a"}));
    auto e = l.s.Get("/r/a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ID, "21");
    EXPECT_EQ(e->RemoteFileID, c.link);
    EXPECT_EQ(e->RemoteRevisionID, c.revision);
    EXPECT_EQ(e->State, EntryState::Uploading);
  }
}

// A file renamed from b to a earlier in the pass is reported at a again
// (the watcher reads both halves of a rename as the file at its name): the
// rename holds it already. Anything that tells of a change since, or a
// record the pass did not move, is handled as usual (an edit).
TEST(BaseEventHandler, ASecondReportOfAFileRenamedInThePassIsDropped) {
  struct Case {
    const char* name;
    EventAction inTree;  // the pass's change at a
    EntryState state;    // a's record
    std::int64_t size;   // the report's
    std::string want;    // the replacement's action, "" when dropped
  };
  const std::vector<Case> cases = {
      {"unchanged since the rename", EventAction::Rename, EntryState::Uploading, 3, ""},
      {"unchanged since a move", EventAction::Move, EntryState::Uploading, 3, ""},
      {"written since", EventAction::Rename, EntryState::Uploading, 4, "Modify"},
      {"made in the pass", EventAction::Create, EntryState::Uploading, 3, "Modify"},
      {"record the pass left alone", EventAction::Rename, EntryState::Synced, 3, "Modify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSide l;
    PutFile(l, "/r/a", "21", c.state, {1, 20});
    auto moved = LocalEv(c.inTree, "/r/a", c.inTree == EventAction::Create ? "" : "/r/b", false, "21", {1, 20});
    moved->Size = 3;
    moved->LocalModifyTime = kT0;
    l.tree.events.push_back(moved);
    auto evt = LocalEv(EventAction::Create, "/r/a", "", false, "21", {1, 30});
    evt->Size = c.size;
    evt->LocalModifyTime = kT0;
    const Outcome got = RunCase(l.h, evt, l.tree);
    EXPECT_EQ(got.replacement, c.want);
    EXPECT_EQ(got.tree.size(), 1u);
  }
}

class OnDisk : public testutil::TempDirTest {
 protected:
  OnDisk() : TempDirTest("evh_ondisk", true) {}
  std::string Write(const std::string& name) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << name;
    return path;
  }
  static std::string Inode(const std::string& path) { return std::to_string(*fs::GetInode(path)); }
  // Records the folder `dir`/d and the file at `from` as synced, with the
  // file's number, size, time and cloud link "c-x"; the file's status.
  static clienterror::Result<fs::FileInfo> RecordSynced(SnapWithRepo<LocalSnapshotEntry>& s, const std::string& dir,
                                                        const std::string& from) {
    s.Put(dir + "/d", Inode(dir + "/d"), true);
    auto rec = s.Put(from, Inode(from));
    auto st = fs::Lstat(from);
    rec->Size = st->Size;
    rec->LocalModify = TimeToUnixNano(st->ModTime);
    rec->RemoteFileID = "c-x";
    s.Update(from, rec);
    return st;
  }
};

// A start's scan listed two files, then the engine's own downloads replaced
// both before the listing was handled, the second landing on the number the
// first one freed. Each report names a number its path no longer holds
// while the path holds its recorded file. Taken over, the records would
// follow the numbers, and the second landing's own report would then read
// as a move of the first file, deleting its path in the cloud.
TEST_F(OnDisk, ReportsOfNumbersThePathsNoLongerHoldChangeNothing) {
  const std::string a = Write("a"), b = Write("b");
  struct Report {
    EventAction action;
    std::string path, number;
  };
  const std::vector<Report> reports = {
      {EventAction::Create, b, "999999999"},  // b's number before, free now
      {EventAction::Create, a, Inode(b)},     // a's number before, b's now
      {EventAction::Create, b, Inode(b)},     // b's landing, reported late
      {EventAction::Modify, a, "999999998"},
  };
  SnapWithRepo<LocalSnapshotEntry> s{"root", dir_.string()};
  LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
  RecordingTree tree;
  // Recorded as the downloads left them.
  for (const auto& path : {a, b}) {
    auto rec = s.Put(path, Inode(path));
    const auto st = fs::Lstat(path);
    rec->Size = st->Size;
    rec->LocalModify = TimeToUnixNano(st->ModTime);
    s.Update(path, rec);
  }
  std::uint64_t seq = 30;
  for (const auto& r : reports) {
    SCOPED_TRACE(r.path + " " + r.number);
    EventPtr evt = LocalEv(r.action, r.path, "", false, r.number, {2, seq++});
    evt->Size = fs::Lstat(r.path)->Size;
    evt->LocalModifyTime = r.number == Inode(r.path) ? fs::Lstat(r.path)->ModTime : kT0;
    for (int hops = 0; evt && hops < 3; ++hops) {
      auto res = HandleByAction(h, ctx, evt, tree);
      ASSERT_TRUE(res) << res.error().Text();
      evt = *res;
    }
    EXPECT_EQ(tree.Lines(), std::vector<std::string>{});
    ASSERT_NE(s.Get(a), nullptr);
    EXPECT_EQ(s.Get(a)->ID, Inode(a));
    ASSERT_NE(s.Get(b), nullptr);
    EXPECT_EQ(s.Get(b)->ID, Inode(b));
  }
}

// A report at a whose record names the number of the file now at b: the
// recorded file was renamed to b only when b keeps its record's size and
// time, and the report still names what a holds. Then the record steps
// aside under its spare name (b's own report moves it on) and a's file is
// new; otherwise the report is an edit of a, as before.
TEST_F(OnDisk, ARecordWhoseFileStandsBesideStepsAsideForTheFileAtItsName) {
  struct Case {
    const char* name;
    std::function<void(LocalSnapshotEntry&)> record;  // a's record, on b's number
    bool reportStale;                                 // names a number a no longer holds
    bool asides;
  };
  const std::vector<Case> cases = {
      {"renamed beside", [](LocalSnapshotEntry&) {}, false, true},
      {"another size there", [](LocalSnapshotEntry& e) { e.Size += 1; }, false, false},
      {"another time there", [](LocalSnapshotEntry& e) { e.LocalModify -= 1'000'000'000; }, false, false},
      {"number nowhere beside", [](LocalSnapshotEntry& e) { e.ID = "999999997"; }, false, false},
      {"download under way", [](LocalSnapshotEntry& e) { e.State = EntryState::Downloading; }, false, false},
      {"stale report", [](LocalSnapshotEntry&) {}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (dir_ / std::to_string(++n)).string();
    std::filesystem::create_directories(dir);
    const std::string a = dir + "/a", b = dir + "/b";
    std::ofstream(a) << "a's bytes";
    std::ofstream(b) << "b";
    SnapWithRepo<LocalSnapshotEntry> s{"root", dir};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    RecordingTree tree;
    auto rec = s.Put(a, Inode(b));
    const auto st = fs::Lstat(b);
    rec->Size = st->Size;
    rec->LocalModify = TimeToUnixNano(st->ModTime);
    rec->RemoteFileID = "c-a";
    c.record(*rec);
    s.Update(a, rec);
    const std::string recordID = rec->ID;
    EventPtr evt = LocalEv(EventAction::Create, a, "", false, c.reportStale ? "999999998" : Inode(a), {2, 30});
    evt->Size = fs::Lstat(a)->Size;
    evt->LocalModifyTime = fs::Lstat(a)->ModTime;
    for (int hops = 0; evt && hops < 4; ++hops) {
      auto res = HandleByAction(h, ctx, evt, tree);
      ASSERT_TRUE(res) << res.error().Text();
      evt = *res;
    }
    const std::string spare = dir + "/" + CycleSpareName("a", recordID);
    if (c.asides) {
      EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Move " + spare + "<" + a, "Create " + a}));
      ASSERT_NE(s.Get(spare), nullptr);
      EXPECT_EQ(s.Get(spare)->ID, recordID);
      EXPECT_EQ(s.Get(spare)->RemoteFileID, "c-a");
      ASSERT_NE(s.Get(a), nullptr);
      EXPECT_EQ(s.Get(a)->RemoteFileID, "");
    } else {
      EXPECT_EQ(tree.Lines(), std::vector<std::string>{"Modify " + a});
      EXPECT_EQ(s.Get(spare), nullptr);
      ASSERT_NE(s.Get(a), nullptr);
      EXPECT_EQ(s.Get(a)->RemoteFileID, "c-a");
    }
  }
}

// A file moved into a folder where a cloud file of its name then came
// down: the download set the moved file aside and its completion wrote the
// arriving file's record over the moved one. The file's report at its
// aside name carries the move on, with the move's cloud item; made anew, it
// would go up a second time beside its own move. A second link at the
// aside name, with the file still at the move's name, is a file of its own,
// and so is one of another size on the number.
TEST_F(OnDisk, AFileSetAsideAfterItsMoveCarriesTheMoveOn) {
  struct Case {
    const char* name;
    bool link;       // the aside name is another link; the file stays at the move's name
    int sizeChange;  // the report's size against the moved file's
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"set aside", false, 0, {"d/a(1).txt:Move<@/a.txt"}},
      {"another link", true, 0, {"d/a(1).txt:Create", "d/a.txt:Move<@/a.txt"}},
      {"another size", false, 1, {"d/a(1).txt:Create", "d/a.txt:Move<@/a.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (dir_ / std::to_string(++n)).string();
    std::filesystem::create_directories(dir + "/d");
    const std::string from = dir + "/a.txt", moved = dir + "/d/a.txt", aside = dir + "/d/a(1).txt";
    std::ofstream(from) << "x";
    SnapWithRepo<LocalSnapshotEntry> s{"root", dir};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    auto tree = changedtree::NewLocalChangeTree(dir, "root", log::GetDefaultLogger());
    s.Put(dir + "/d", Inode(dir + "/d"), true);
    auto rec = s.Put(from, Inode(from));
    const auto st = fs::Lstat(from);
    rec->Size = st->Size;
    rec->LocalModify = TimeToUnixNano(st->ModTime);
    rec->RemoteFileID = "c-x";
    rec->RemoteRevisionID = "rev-x";
    s.Update(from, rec);
    const std::string number = rec->ID;
    auto report = [&](const std::string& path, std::uint64_t seq, int sizeChange = 0) {
      EventPtr evt = LocalEv(EventAction::Create, path, "", false, number, {2, seq});
      evt->Size = st->Size + sizeChange;
      evt->LocalModifyTime = st->ModTime;
      for (int hops = 0; evt && hops < 3; ++hops) {
        // The local handler names the cloud item a move takes along.
        if (evt->Action == EventAction::Move && evt->SyncFromFileID.empty()) evt->SyncFromFileID = "c-x";
        auto res = HandleByAction(h, ctx, evt, *tree);
        ASSERT_TRUE(res) << res.error().Text();
        evt = *res;
      }
    };
    std::filesystem::rename(from, moved);
    report(moved, 30);
    ASSERT_EQ(changedtree::testutil::Flat(*tree, dir), std::vector<std::string>{"d/a.txt:Move<" + from});
    if (c.link) {
      std::filesystem::create_hard_link(moved, aside);
    } else {
      std::filesystem::rename(moved, aside);
      std::ofstream(moved) << "h";
    }
    auto landed = s.Get(moved);
    ASSERT_NE(landed, nullptr);
    landed->ID = c.link ? "999999990" : Inode(moved);
    landed->RemoteFileID = "c-h";
    s.Update(moved, landed);
    report(aside, 31, c.sizeChange);
    std::vector<std::string> want;
    for (std::string line : c.tree) {
      if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, dir);
      want.push_back(line);
    }
    EXPECT_EQ(changedtree::testutil::Flat(*tree, dir), want);
    ASSERT_NE(s.Get(aside), nullptr);
    EXPECT_EQ(s.Get(aside)->ID, number);
    if (c.tree.size() == 1) {
      auto carried = tree->EventAt(ctx, aside);
      ASSERT_NE(carried, nullptr);
      EXPECT_EQ(carried->SyncFromFileID, "c-x");
    }
  }
}

// A file's move or rename read as the name it went to was taken meanwhile:
// a cloud file of that name came down, set the moved file aside and
// recorded itself there. The change parks under the moved file's spare name
// beside it, so the landed file keeps its record and the report from where
// the moved file went carries the change on. A file moved over the name
// (the path holds the moved file) takes the record, as before.
TEST_F(OnDisk, AMoveOntoANameTakenMeanwhileParksBesideIt) {
  struct Case {
    const char* name;
    EventAction action;
    std::string to, aside;  // below the case's folder
    bool landed;            // a download took the name and set the moved file aside
  };
  const std::vector<Case> cases = {
      {"moved, set aside", EventAction::Move, "d/a.txt", "d/a(1).txt", true},
      {"renamed, set aside", EventAction::Rename, "b.txt", "b(1).txt", true},
      {"moved over the name", EventAction::Move, "d/a.txt", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (dir_ / ("park" + std::to_string(++n))).string();
    std::filesystem::create_directories(dir + "/d");
    const std::string from = dir + "/a.txt", to = dir + "/" + c.to, aside = dir + "/" + c.aside;
    std::ofstream(from) << "x";
    SnapWithRepo<LocalSnapshotEntry> s{"root", dir};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    auto tree = changedtree::NewLocalChangeTree(dir, "root", log::GetDefaultLogger());
    const auto st = RecordSynced(s, dir, from);
    const std::string number = Inode(from);
    if (c.landed) {
      std::filesystem::rename(from, aside);
      std::ofstream(to) << "h";
    } else {
      std::ofstream(to) << "h";
      std::filesystem::rename(from, to);
    }
    // The other file's record at the name, written while the change waited.
    auto other = s.Put(to, c.landed ? Inode(to) : "999999991");
    other->RemoteFileID = "c-h";
    s.Update(to, other);
    auto move = LocalEv(c.action, to, from, false, number, {2, 30});
    move->Size = st->Size;
    move->LocalModifyTime = st->ModTime;
    move->SyncFromFileID = "c-x";
    auto res = HandleByAction(h, ctx, move, *tree);
    ASSERT_TRUE(res) << res.error().Text();
    if (!c.landed) {
      EXPECT_EQ(changedtree::testutil::Flat(*tree, dir), std::vector<std::string>{});
      ASSERT_NE(s.Get(to), nullptr);
      EXPECT_EQ(s.Get(to)->ID, number);
      continue;
    }
    const std::string spare = runtime::JoinPath(runtime::DirPath(to), CycleSpareName(runtime::BaseName(to), number));
    ASSERT_NE(s.Get(spare), nullptr);
    EXPECT_EQ(s.Get(spare)->RemoteFileID, "c-x");
    ASSERT_NE(s.Get(to), nullptr);
    EXPECT_EQ(s.Get(to)->ID, Inode(to));
    EXPECT_EQ(s.Get(to)->RemoteFileID, "c-h");
    // The report from where the moved file went.
    EventPtr evt = LocalEv(EventAction::Create, aside, "", false, number, {2, 31});
    evt->Size = st->Size;
    evt->LocalModifyTime = st->ModTime;
    for (int hops = 0; evt && hops < 3; ++hops) {
      auto next = HandleByAction(h, ctx, evt, *tree);
      ASSERT_TRUE(next) << next.error().Text();
      evt = *next;
    }
    const std::string carried = c.aside + ":" + std::string(fsevent::String(c.action)) + "<" + from;
    EXPECT_EQ(changedtree::testutil::Flat(*tree, dir), std::vector<std::string>{carried});
    ASSERT_NE(s.Get(aside), nullptr);
    EXPECT_EQ(s.Get(aside)->ID, number);
    EXPECT_EQ(s.Get(aside)->RemoteFileID, "c-x");
    EXPECT_EQ(s.Get(spare), nullptr);
  }
}

// A file's move or rename read only after a cloud file of the new name came
// down and set the moved file aside beside it, before the landed file was
// recorded: the change goes to where the file stands, with its cloud item,
// and the file's own report from there changes nothing more. Recorded at
// the name it left, the record would be the landed file's to take and the
// file would go up again from its aside name. A file gone on elsewhere is
// judged as before.
TEST_F(OnDisk, AMoveReadAfterTheFileWasSetAsideGoesWhereItStands) {
  struct Case {
    const char* name;
    std::string to, aside;  // below the case's folder; no aside: moved on out of the folder
    std::string want;
  };
  const std::vector<Case> cases = {
      {"moved, set aside", "d/a.txt", "d/a(vm).txt", "d/a(vm).txt:Move<@/a.txt"},
      {"renamed, set aside", "b.txt", "b(vm).txt", "b(vm).txt:Rename<@/a.txt"},
      {"moved on out of the folder", "d/a.txt", "", "d/a.txt:Move<@/a.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (dir_ / ("aside" + std::to_string(++n))).string();
    std::filesystem::create_directories(dir + "/d");
    const std::string from = dir + "/a.txt", to = dir + "/" + c.to;
    const std::string aside = c.aside.empty() ? dir + "/elsewhere.txt" : dir + "/" + c.aside;
    std::ofstream(from) << "x";
    SnapWithRepo<LocalSnapshotEntry> s{"root", dir};
    LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
    auto tree = changedtree::NewLocalChangeTree(dir, "root", log::GetDefaultLogger());
    const auto st = RecordSynced(s, dir, from);
    const std::string number = Inode(from);
    std::filesystem::rename(from, aside);
    std::ofstream(to) << "h";
    auto report = [&](const std::string& path, std::uint64_t seq) {
      EventPtr evt = LocalEv(EventAction::Create, path, "", false, number, {2, seq});
      evt->Size = st->Size;
      evt->LocalModifyTime = st->ModTime;
      for (int hops = 0; evt && hops < 3; ++hops) {
        auto res = HandleByAction(h, ctx, evt, *tree);
        ASSERT_TRUE(res) << res.error().Text();
        evt = *res;
      }
    };
    report(to, 30);
    std::string want = c.want;
    want.replace(want.find('@'), 1, dir);
    EXPECT_EQ(changedtree::testutil::Flat(*tree, dir), std::vector<std::string>{want});
    if (c.aside.empty()) continue;
    ASSERT_NE(s.Get(aside), nullptr);
    EXPECT_EQ(s.Get(aside)->ID, number);
    EXPECT_EQ(s.Get(aside)->RemoteFileID, "c-x");
    EXPECT_EQ(s.Get(to), nullptr) << "the landed file's name is left to its own record";
    // The file's own report from its aside name: the move holds it already.
    report(aside, 31);
    EXPECT_EQ(changedtree::testutil::Flat(*tree, dir), std::vector<std::string>{want});
    ASSERT_NE(s.Get(aside), nullptr);
    EXPECT_EQ(s.Get(aside)->RemoteFileID, "c-x");
  }
}

TEST_F(OnDisk, ReportOfTheFileThatReplacedTheRecordedOneTakesTheRecordOver) {
  const std::string a = Write("a");
  SnapWithRepo<LocalSnapshotEntry> s{"root", dir_.string()};
  LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
  RecordingTree tree;
  auto rec = s.Put(a, "1");  // a number the path held before the file was replaced
  rec->RemoteFileID = "c-1";
  s.Update(a, rec);
  auto evt = LocalEv(EventAction::Modify, a, "", false, Inode(a), {2, 30});
  ASSERT_TRUE(h.HandleModifyEvent(ctx, evt, tree));
  EXPECT_EQ(tree.Lines(), std::vector<std::string>{"Modify " + a});
  ASSERT_NE(s.Get(a), nullptr);
  EXPECT_EQ(s.Get(a)->ID, Inode(a));
  EXPECT_EQ(s.Get(a)->RemoteFileID, "c-1");
}

// `mv x y` while a download of the cloud's edit of y was landing: the
// download set the moved file aside as y(vm) and put its own at y, but its
// record of y could not be written, so y's record is still of the file the
// move replaced. The move's report, handled late, names x's number at y,
// which holds neither that number nor the recorded one. Taken over, y's
// record would follow x's number with x's cloud file trashed, and the
// bytes at y would then bind it to the cloud's y: the aside's rename would
// carry the cloud's y to y(vm) and x's version would live nowhere there.
TEST_F(OnDisk, ReportOfANumberMovedOnFromAPathHoldingAnotherChangesNothing) {
  const std::string x = (dir_ / "x").string(), y = Write("y"), aside = Write("y(vm)");
  SnapWithRepo<LocalSnapshotEntry> s{"root", dir_.string()};
  LocalBaseEventHandler h{s.snap, log::GetDefaultLogger(), &GetLocalEntry};
  RecordingTree tree;
  for (const auto& [path, number, cloud] :
       {std::tuple{x, Inode(aside), "c-x"}, std::tuple{y, std::string("999999999"), "c-y"}}) {
    auto rec = s.Put(path, number);
    rec->RemoteFileID = cloud;
    // Synced: x's record keeps the size and time its file has at y(vm).
    rec->Size = fs::Lstat(aside)->Size;
    rec->LocalModify = TimeToUnixNano(fs::Lstat(aside)->ModTime);
    s.Update(path, rec);
  }
  for (const auto action : {EventAction::Create, EventAction::Modify}) {
    SCOPED_TRACE(fsevent::String(action));
    EventPtr evt = LocalEv(action, y, "", false, Inode(aside), {2, 30});
    evt->Size = fs::Lstat(aside)->Size;
    evt->LocalModifyTime = fs::Lstat(aside)->ModTime;
    for (int hops = 0; evt && hops < 3; ++hops) {
      auto res = HandleByAction(h, ctx, evt, tree);
      ASSERT_TRUE(res) << res.error().Text();
      evt = *res;
    }
    EXPECT_EQ(tree.Lines(), std::vector<std::string>{});
    ASSERT_NE(s.Get(x), nullptr);
    EXPECT_EQ(s.Get(x)->ID, Inode(aside));
    EXPECT_EQ(s.Get(x)->RemoteFileID, "c-x");
    ASSERT_NE(s.Get(y), nullptr);
    EXPECT_EQ(s.Get(y)->ID, "999999999");
    EXPECT_EQ(s.Get(y)->RemoteFileID, "c-y");
  }
  // The aside's own report moves x's cloud file to it; the cloud's y stays.
  EventPtr evt = LocalEv(EventAction::Create, aside, "", false, Inode(aside), {2, 31});
  evt->Size = fs::Lstat(aside)->Size;
  evt->LocalModifyTime = fs::Lstat(aside)->ModTime;
  for (int hops = 0; evt && hops < 3; ++hops) {
    auto res = HandleByAction(h, ctx, evt, tree);
    ASSERT_TRUE(res) << res.error().Text();
    evt = *res;
  }
  EXPECT_EQ(tree.Lines(), std::vector<std::string>{"Rename " + aside + "<" + x});
  ASSERT_NE(s.Get(aside), nullptr);
  EXPECT_EQ(s.Get(aside)->RemoteFileID, "c-x");
  EXPECT_EQ(s.Get(y)->RemoteFileID, "c-y");
}

TEST(BaseEventHandler, MoveWithNewNameRenamesThenMovesAndMarksTheSide) {
  {
    LocalSide l;
    l.s.Put("/r/d", "10", true);
    PutFile(l, "/r/a", "11");
    auto evt = LocalEv(EventAction::Move, "/r/d/b", "/r/a", false, "11");
    evt->LocalModifyTime = kT1;
    ASSERT_TRUE(l.h.HandleMoveEvent(ctx, evt, l.tree));
    auto e = l.s.Get("/r/d/b");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ID, "11");
    EXPECT_EQ(e->State, EntryState::Uploading);
    EXPECT_EQ(e->LocalModify, TimeToUnixNano(kT1));
    EXPECT_EQ(l.s.Get("/r/a"), nullptr);
    EXPECT_EQ(l.tree.Lines(), (std::vector<std::string>{"Move /r/d/b</r/a"}));
  }
  {
    RemoteSide r;
    r.s.Put("/r/d", "D", true);
    r.s.Put("/r/a", "A");
    auto evt = CloudEv(EventAction::Move, "b", "A", "D");
    evt->Path = "/r/d/b";
    evt->MoveFromPath = "/r/a";
    evt->CloudModifyTime = kT1;
    ASSERT_TRUE(r.h.HandleMoveEvent(ctx, evt, r.tree));
    auto e = r.s.Get("/r/d/b");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->State, EntryState::Downloading);
    EXPECT_EQ(e->RemoteModify, TimeToUnixNano(kT1));
  }
}

TEST(BaseEventHandler, RenameOntoATakenNameRewritesTheTargetAndRemovesTheSource) {
  LocalSide l;
  PutFile(l, "/r/a", "11");
  PutFile(l, "/r/b", "12");
  ASSERT_TRUE(l.h.HandleRenameEvent(ctx, LocalEv(EventAction::Rename, "/r/b", "/r/a", false, "11"), l.tree));
  EXPECT_EQ(l.s.Get("/r/a"), nullptr);
  ASSERT_NE(l.s.Get("/r/b"), nullptr);
  EXPECT_EQ(l.s.Get("/r/b")->ID, "11");
  EXPECT_TRUE(l.tree.events.empty());
}

TEST(BaseEventHandler, DeleteOfAFolderAddsTheSubtreeDeepestFirst) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "cloud");
    auto check = [&](auto& side, const EventPtr& evt) {
      side.s.Put("/r/d", "D", true);
      side.s.Put("/r/d/a", "A", true);
      side.s.Put("/r/d/a/f", "F");
      side.s.Put("/r/d/n", "N", false, EntryState::Synced, {1, 99});  // newer than the delete
      auto res = side.h.HandleDeleteEvent(ctx, evt, side.tree);
      ASSERT_TRUE(res && *res == nullptr);
      EXPECT_EQ(side.tree.Lines(),
                (std::vector<std::string>{"Delete /r/d/a/f", "Delete /r/d/a", "Delete /r/d", "Delete /r/d"}));
      ASSERT_EQ(side.tree.events.size(), 4u);
      EXPECT_EQ(side.tree.events.back().get(), evt.get());
      EXPECT_EQ(evt->FileID, "D");
      EXPECT_EQ(evt->Type, fsevent::EventFileType::Dir);
      const auto& f = side.tree.events[0];
      EXPECT_EQ(f->ID, evt->ID);
      EXPECT_EQ(f->FileID, "F");
      EXPECT_EQ(f->ParentFileID, "A");
      EXPECT_EQ(f->EventSource, evt->EventSource);
      EXPECT_EQ(f->Type, fsevent::EventFileType::File);
      EXPECT_EQ(side.s.Get("/r/d"), nullptr);
      EXPECT_EQ(side.s.Get("/r/d/n"), nullptr);
    };
    if (local) {
      LocalSide l;
      check(l, LocalEv(EventAction::Delete, "/r/d", "", false, "", {1, 50}));
    } else {
      RemoteSide r;
      auto evt = CloudEv(EventAction::Delete, "d", "D", "croot", false, {1, 50});
      evt->Path = "/r/d";
      evt->CloudModifyTime = kT1;
      check(r, evt);
    }
  }
}

TEST(BaseEventHandler, CloudOutcomeTable) {
  struct Case {
    const char* name;
    std::function<EventPtr()> event;
    Outcome want;
  };
  auto ev = [](EventAction a, std::string rev, runtime::Time t, std::string id = "A") {
    return [=] {
      auto e = CloudEv(a, "a", id, "croot");
      e->Path = "/r/a";
      e->RevisionID = rev;
      e->CloudModifyTime = t;
      return e;
    };
  };
  const std::vector<Case> cases = {
      {"modify with the same revision is already processed", ev(EventAction::Modify, "r1", kT1), {"", {}}},
      {"modify with another revision and a later time is applied",
       ev(EventAction::Modify, "r2", kT1),
       {"", {"Modify /r/a"}}},
      {"modify with another revision and the same time is already processed",
       ev(EventAction::Modify, "r2", kT0),
       {"", {}}},
      {"modify of another file id leaves the snapshot and reaches the tree",
       ev(EventAction::Modify, "r2", kT1, "B"),
       {"", {"Modify /r/a"}}},
      {"delete without revision before the entry's time is skipped",
       ev(EventAction::Delete, "", runtime::Time::FromUnix(1)),
       {"", {}}},
      {"delete without revision at the entry's time is applied",
       ev(EventAction::Delete, "", kT0),
       {"", {"Delete /r/a"}}},
      {"delete with another revision is skipped", ev(EventAction::Delete, "r9", kT1), {"", {}}},
      {"delete with the same revision is applied", ev(EventAction::Delete, "r1", kT1), {"", {"Delete /r/a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSide r;
    auto e = r.s.Put("/r/a", "A");
    e->RevisionID = "r1";
    e->RemoteModify = TimeToUnixNano(kT0);
    r.s.Update("/r/a", e);
    auto got = RunCase(r.h, c.event(), r.tree);
    EXPECT_EQ(got.replacement, c.want.replacement);
    EXPECT_EQ(got.tree, c.want.tree);
    if (std::string(c.name).find("another file id") != std::string::npos) {
      EXPECT_EQ(r.s.Get("/r/a")->ID, "A");
      EXPECT_EQ(r.s.Get("/r/a")->RevisionID, "r1");
    }
    if (std::string(c.name) == "delete with another revision is skipped") {
      bool sawSkip = false;
      for (const auto& rec : r.logs.sink().Records())
        if (rec.value("Message", "") == "SkipDelete")
          sawSkip = rec.value("oldRevId", "") == "r1" && rec.value("State", "") == "Synced";
      EXPECT_TRUE(sawSkip);
    }
  }
}

// A folder has no content revision to compare: the cloud may give its
// trash record one that the folder's entry never held.
TEST(BaseEventHandler, CloudFolderDeleteIsAppliedWhateverItsRevision) {
  RemoteSide r;
  auto d = r.s.Put("/r/d", "D", true);
  d->RemoteModify = TimeToUnixNano(kT0);
  r.s.Update("/r/d", d);
  auto del = CloudEv(EventAction::Delete, "d", "D", "croot");
  del->Path = "/r/d";
  del->Type = fsevent::EventFileType::Dir;
  del->RevisionID = "r7";
  del->CloudModifyTime = kT1;
  auto got = RunCase(r.h, del, r.tree);
  ASSERT_FALSE(got.tree.empty()) << "skipped";
  for (const auto& line : got.tree) EXPECT_EQ(line, "Delete /r/d");
  EXPECT_EQ(r.s.Get("/r/d"), nullptr);
}

// A folder this engine made has no revision in its record (the answer to
// its creation names none): the cloud's delete of it, which names one,
// must still reach the tree, or uploads go on into the recycle bin.
TEST(BaseEventHandler, CloudDeleteOfARecordWithoutRevisionGoesByTime) {
  struct Case {
    const char* name;
    runtime::Time at;
    bool applied;
  };
  const Case cases[] = {
      {"a delete at the record's time or later", kT1, true},
      {"a delete before the record's time", runtime::Time::FromUnix(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSide r;
    auto e = r.s.Put("/r/a", "A");
    e->RevisionID = "";
    e->RemoteModify = TimeToUnixNano(kT0);
    r.s.Update("/r/a", e);
    auto del = CloudEv(EventAction::Delete, "a", "A", "croot");
    del->Path = "/r/a";
    del->RevisionID = "r9";
    del->CloudModifyTime = c.at;
    auto got = RunCase(r.h, del, r.tree);
    EXPECT_EQ(got.tree, c.applied ? std::vector<std::string>{"Delete /r/a"} : std::vector<std::string>{});
  }
}

TEST(BaseEventHandler, EventsWithoutAFileIdAreRefusedExceptDeletes) {
  LocalSide l;
  PutFile(l, "/r/a", "11");
  for (auto action : {EventAction::Create, EventAction::Modify, EventAction::Rename, EventAction::Move}) {
    auto res = HandleByAction(l.h, ctx, LocalEv(action, "/r/a", "/r/b"), l.tree);
    ASSERT_FALSE(res) << fsevent::String(action);
    EXPECT_TRUE(res.error().Is(ErrEventWithoutFileID));
  }
  EXPECT_TRUE(l.tree.events.empty());
  EXPECT_EQ(l.s.Get("/r/a")->ID, "11");
  ASSERT_TRUE(HandleByAction(l.h, ctx, LocalEv(EventAction::Delete, "/r/a"), l.tree));
  EXPECT_EQ(l.tree.Lines(), (std::vector<std::string>{"Delete /r/a"}));
}

TEST(BaseEventHandler, PreHandlerFillsALocalDeleteFromTheSnapshot) {
  LocalSide l;
  l.s.Put("/r/d", "10", true);
  PutFile(l, "/r/d/a", "11");
  auto del = LocalEv(EventAction::Delete, "/r/d/a");
  l.h.PreHandlerEvent(ctx, del);
  EXPECT_EQ(del->FileID, "11");
  EXPECT_EQ(del->ParentFileID, "10");
  EXPECT_EQ(del->Size, 3);
  auto create = LocalEv(EventAction::Create, "/r/d/a");
  l.h.PreHandlerEvent(ctx, create);
  EXPECT_EQ(create->FileID, "");
  auto unknown = LocalEv(EventAction::Delete, "/r/nope");
  l.h.PreHandlerEvent(ctx, unknown);
  EXPECT_EQ(unknown->FileID, "");
}

// Runs the call on its own thread and reports whether it returned before
// the fake clock moved.
template <class F>
void ExpectWaitsFor(const std::shared_ptr<runtime::FakeClock>& clock, runtime::Duration d, F call) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(d - std::chrono::milliseconds(1));
  EXPECT_FALSE(done.load());
  clock->Advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(BaseEventHandler, WaitsBeforeModifyOverADownloadAndBeforeRenameToCreate) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto fctx = runtime::Context::Background(clock);
  LocalSide l;
  PutFile(l, "/r/a", "11", EntryState::Downloading);
  HandleResult got;
  ExpectWaitsFor(clock, std::chrono::milliseconds(20), [&] {
    got = l.h.HandleCreateEvent(fctx, LocalEv(EventAction::Create, "/r/a", "", false, "11"), l.tree);
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Action, EventAction::Modify);

  ExpectWaitsFor(clock, std::chrono::milliseconds(10), [&] {
    got = l.h.HandleRenameEvent(fctx, LocalEv(EventAction::Rename, "/r/y", "/r/x", false, "12"), l.tree);
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Action, EventAction::Create);
}

}  // namespace
}  // namespace sylvane::eventhandler
