#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/fseventprocessor/eventhandler/eventhandler_test_util.h"

namespace sylvane::eventhandler::local_test {
namespace {

using namespace handlertest;  // NOLINT
using fsevent::EventSource;
using fsevent::EventType;

const runtime::Context ctx;

// The engine's local scanner as the notify folder kind sees it.
class RecordingScanner final : public scanner::Scanner<fsevent::EventPtr> {
 public:
  clienterror::Error ScanAsync(scanner::ScanDirInfo<fsevent::EventPtr> info) override {
    std::lock_guard lock(mu);
    requests.push_back(info.rootPath);
    levels.push_back(info.maxScanLevel);
    return refuse;
  }
  void SetDefaultEvtHandleFunc(scanner::EventHandleFunc<fsevent::EventPtr>) override {}
  clienterror::Error Stop() override { return {}; }

  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::uint16_t> levels;
  clienterror::Error refuse;
};

struct LocalWorld {
  sylvane::testutil::ScopedLogCapture logs;
  SnapWithRepo<LocalSnapshotEntry> s{"root"};
  std::shared_ptr<RecordingScanner> scans = std::make_shared<RecordingScanner>();
  std::shared_ptr<idgenerator::IDGeneratorImpl> ids = std::make_shared<idgenerator::IDGeneratorImpl>("k", 7, 100);
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  runtime::Context fctx = runtime::Context::Background(clock);
  std::shared_ptr<LocalEventHandler> h = NewLocalEventHandler(kRoot, s.snap, log::GetDefaultLogger(), scans,
                                                              std::make_shared<watcher::StatIDGeneratorImpl>(ids));
  RecordingTree tree;

  LocalWorld() {
    s.Put("/r/d", "10", true);
    auto a = s.Put("/r/d/a", "11");
    a->RemoteFileID = "c11";
    a->RemoteRevisionID = "rv11";
    a->RemoteModifyAt = 42;
    s.Update("/r/d/a", a);
  }
  // On the system clock: some rules wait a few milliseconds.
  HandleResult Handle(const EventPtr& evt) { return HandleByAction(*h, ctx, evt, tree); }
};

struct LocalFixture : ::testing::Test, LocalWorld {};

EventPtr Kinded(EventType type, EventSource source, bool dir) {
  auto e = LocalEv(EventAction::Create, "/r/x", "", dir);
  e->EventType = type;
  e->EventSource = source;
  return e;
}

TEST_F(LocalFixture, KindIsChosenByKindSourceAndType) {
  struct Case {
    EventType type;
    EventSource source;
    bool dir;
    HandlerKind want;
  };
  const std::vector<Case> cases = {
      {EventType::RetryEvent, EventSource::Local, false, HandlerKind::LocalRetry},
      {EventType::RetryEvent, EventSource::Local, true, HandlerKind::LocalRetry},
      {EventType::RetryEvent, EventSource::Cloud, true, HandlerKind::CloudRetry},
      {EventType::NotifyEvent, EventSource::Local, true, HandlerKind::NotifyDir},
      {EventType::FullScanEvent, EventSource::Local, true, HandlerKind::FullScanDir},
      {EventType::OpDoneEvent, EventSource::Local, true, HandlerKind::FullScanDir},
      {EventType::NotifyEvent, EventSource::Local, false, HandlerKind::NotifyFile},
      {EventType::FullScanEvent, EventSource::Local, false, HandlerKind::FullScanFile},
      {EventType::FullScanEndEvent, EventSource::Cloud, false, HandlerKind::FullScanFile},
  };
  for (const auto& c : cases) {
    auto e = Kinded(c.type, c.source, c.dir);
    EXPECT_EQ(h->GetEventHandler(*e).Kind(), c.want)
        << fsevent::String(c.type) << " " << fsevent::String(c.source) << " dir=" << c.dir;
  }
}

TEST_F(LocalFixture, TheSyncRootIsGuardedExceptAgainstDelete) {
  for (auto action : {EventAction::Create, EventAction::Rename, EventAction::Move, EventAction::Modify}) {
    auto res = Handle(LocalEv(action, kRoot, "/r/zz", true, "root"));
    ASSERT_TRUE(res) << fsevent::String(action);
    EXPECT_EQ(*res, nullptr);
  }
  EXPECT_TRUE(tree.events.empty());
  EXPECT_TRUE(scans->requests.empty());
  // A delete of the root reaches the shared rules: its contents are handed
  // on as deletes; the snapshot keeps its root node and says so.
  auto del = LocalEv(EventAction::Delete, kRoot, "", true, "", {1, 50});
  auto res = Handle(del);
  EXPECT_FALSE(res);
  EXPECT_EQ(del->FileID, "root");
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Delete /r/d/a", "Delete /r/d", "Delete /r"}));
}

TEST_F(LocalFixture, RenameCarriesTheCloudIdsOfTheSnapshotEntry) {
  auto known = LocalEv(EventAction::Rename, "/r/d/b", "/r/d/a", false, "11");
  ASSERT_TRUE(Handle(known));
  EXPECT_EQ(known->SyncFromFileID, "c11");
  EXPECT_EQ(known->RevisionID, "rv11");
  auto unknown = LocalEv(EventAction::Rename, "/r/d/y", "/r/d/x", false, "77");
  unknown->SyncFromFileID = "keep";
  unknown->RevisionID = "keeprev";
  ASSERT_TRUE(h->HandleRenameEvent(ctx, unknown, tree));
  EXPECT_EQ(unknown->SyncFromFileID, "keep");
  EXPECT_EQ(unknown->RevisionID, "keeprev");
  // A delete is given them from the entry at its own path; a create is not.
  auto del = LocalEv(EventAction::Delete, "/r/d/b");
  ASSERT_TRUE(Handle(del));
  EXPECT_EQ(del->SyncFromFileID, "c11");
}

// The engine's own download lands at its name (a rename from its working
// file) before the download's completion moves the record there: the
// report of the name is that download, not a new file to send up as a copy.
// Another working name, a record no longer downloading, or a file written
// to since it landed (its size is no longer the download's) is left to the
// usual rules.
TEST(LocalDownloadLanding, ACreateOfADownloadsNameBeforeItsCompletionIsLeftToTheCompletion) {
  struct Case {
    const char* name;
    std::string working;
    EntryState state;
    std::int64_t size;  // the file's size as reported; the download's is 5
    bool left;
  };
  const Case cases[] = {
      {"its own working file", "/r/d/f.txt.d-1.download", EntryState::Downloading, 5, true},
      {"another name's working file", "/r/d/g.txt.d-1.download", EntryState::Downloading, 5, false},
      {"no longer downloading", "/r/d/f.txt.d-1.download", EntryState::Synced, 5, false},
      {"written to since it landed", "/r/d/f.txt.d-1.download", EntryState::Downloading, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalWorld w;
    auto working = w.s.Put(c.working, "12", false, c.state);
    working->Size = 5;
    w.s.Update(c.working, working);
    auto landed = LocalEv(EventAction::Create, "/r/d/f.txt", "", false, "12");
    landed->Size = c.size;
    ASSERT_TRUE(w.Handle(landed));
    EXPECT_EQ(w.tree.events.empty(), c.left) << ::testing::PrintToString(w.tree.Lines());
    if (!c.left) continue;
    EXPECT_EQ(w.s.Get("/r/d/f.txt"), nullptr);
    EXPECT_NE(w.s.Get(c.working), nullptr);
  }
}

TEST_F(LocalFixture, NotifyFolderEventsRescanNewFoldersAndMoveKnownOnes) {
  // Rename of a known folder: one rename of the folder, its items kept
  // below it, and no scan (its watches moved along with it).
  ASSERT_TRUE(Handle(LocalEv(EventAction::Rename, "/r/e", "/r/d", true, "10")));
  EXPECT_EQ(s.Get("/r/d"), nullptr);
  ASSERT_NE(s.Get("/r/e"), nullptr);
  ASSERT_NE(s.Get("/r/e/a"), nullptr);
  EXPECT_EQ(s.Get("/r/e/a")->RemoteFileID, "c11") << "the item keeps its cloud link";
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Rename /r/e</r/d"}));
  EXPECT_TRUE(scans->requests.empty());
  tree.events.clear();

  // Modify of a folder is ignored as a notify event...
  ASSERT_TRUE(Handle(LocalEv(EventAction::Modify, "/r/e", "", true, "10")));
  EXPECT_TRUE(tree.events.empty());
  // ...and goes through the shared rules as a full-scan event.
  auto fsModify = LocalEv(EventAction::Modify, "/r/e", "", true, "10", {1, 3});
  fsModify->EventType = EventType::FullScanEvent;
  auto s0 = s.Get("/r/e");
  s0->State = EntryState::Uploading;
  s.Update("/r/e", s0);
  auto older = Handle(fsModify);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, nullptr);

  // New folder: applied and scanned.
  ASSERT_TRUE(Handle(LocalEv(EventAction::Create, "/r/n", "", true, "30")));
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Create /r/n"}));
  EXPECT_NE(s.Get("/r/n"), nullptr);
  // Known at this path already: comes back as modify, not scanned, not handed on.
  auto again = Handle(LocalEv(EventAction::Create, "/r/n", "", true, "30", {1, 20}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
  // Inode known elsewhere: handed on as the move it is, not scanned.
  auto moved = Handle(LocalEv(EventAction::Create, "/r/e/m", "", true, "30", {1, 21}));
  ASSERT_TRUE(moved);
  ASSERT_NE(*moved, nullptr);
  EXPECT_EQ((*moved)->Action, EventAction::Move);
  EXPECT_EQ((*moved)->MoveFromPath, "/r/n");
  EXPECT_EQ(scans->requests, (std::vector<std::string>{"/r/n"}));
  EXPECT_EQ(scans->levels, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(tree.events.size(), 1u);
  // The move then moves the folder's record.
  ASSERT_TRUE(Handle(*moved));
  EXPECT_EQ(s.Get("/r/n"), nullptr);
  EXPECT_NE(s.Get("/r/e/m"), nullptr);
  EXPECT_TRUE(scans->requests.size() == 1u);
}

// An item made in a folder that moves on at once: the watcher's reports of
// it name the old place, find nothing there and come as deletes of an item
// nothing recorded; the folder's move carries no record for it. A move of
// that folder scans it at its new place, once, so the item still goes up;
// the moves of other folders scan nothing.
TEST_F(LocalFixture, AFolderMovedOnWithALostReportBelowIsScannedAtItsNewPlace) {
  s.Put("/r/d/sub", "12", true);
  s.Put("/r/k", "13", true);
  ASSERT_TRUE(Handle(LocalEv(EventAction::Delete, "/r/d/sub/new.txt")));
  EXPECT_TRUE(tree.events.empty());
  // A removal the watcher saw, and the delete of a recorded item, lose nothing.
  auto removed = LocalEv(EventAction::Delete, "/r/k/gone.txt");
  removed->Removal = true;
  ASSERT_TRUE(Handle(removed));
  // Nor the engine's own download landing from its working file (a scan of
  // a folder of 10,000 files at its next move, for nothing).
  for (const char* working : {"/r/k/f.txt.d-0123456789abcdef0123456789abcdef.download", "/r/k/d-0a1b.download"})
    ASSERT_TRUE(Handle(LocalEv(EventAction::Delete, working)));
  ASSERT_TRUE(Handle(LocalEv(EventAction::Delete, "/r/d/a")));
  ASSERT_TRUE(Handle(LocalEv(EventAction::Rename, "/r/l", "/r/k", true, "13")));
  EXPECT_TRUE(scans->requests.empty());

  ASSERT_TRUE(Handle(LocalEv(EventAction::Move, "/r/l/e", "/r/d", true, "10")));
  ASSERT_NE(s.Get("/r/l/e/sub"), nullptr);
  EXPECT_EQ(scans->requests, (std::vector<std::string>{"/r/l/e/sub"}));
  ASSERT_TRUE(Handle(LocalEv(EventAction::Rename, "/r/l/f", "/r/l/e", true, "10")));
  EXPECT_EQ(scans->requests.size(), 1u);
}

// The engine moved a folder on (its record too) before a report from inside
// it was read: the report's folder is neither recorded nor on disk at its
// path. The folder is scanned where its record went (its scan also tells of
// a removed item's record there), and the report itself records nothing; a
// report from a folder still recorded at its path is handled as before.
TEST_F(LocalFixture, AReportFromAFolderTheEngineMovedOnScansItsNewPlace) {
  ASSERT_FALSE(s.snap->RenameFileByPath(ctx, "/r/d", "e"));
  struct Case {
    const char* what;
    EventAction action;
    EventType type;
    bool removal;
    const char* path;
    bool scans;
  };
  const Case cases[] = {
      {"a watcher's create", EventAction::Create, EventType::NotifyEvent, false, "/r/d/new.txt", true},
      {"found gone by the watcher", EventAction::Delete, EventType::NotifyEvent, false, "/r/d/new.txt", true},
      {"a scan's create", EventAction::Create, EventType::FullScanEvent, false, "/r/d/new.txt", true},
      {"a new folder's create", EventAction::Create, EventType::NotifyEvent, false, "/r/d/sub", true},
      {"a removal", EventAction::Delete, EventType::NotifyEvent, true, "/r/d/a", true},
      {"from a recorded folder", EventAction::Create, EventType::NotifyEvent, false, "/r/e/other.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scans->requests.clear();
    tree.events.clear();
    const bool dir = std::string_view(c.path).ends_with("sub");
    auto evt = LocalEv(c.action, c.path, "", dir, c.action == EventAction::Create ? "77" : "");
    evt->EventType = c.type;
    evt->Removal = c.removal;
    auto res = Handle(evt);
    ASSERT_TRUE(res);
    if (c.scans) {
      EXPECT_EQ(*res, nullptr);
      EXPECT_EQ(scans->requests, (std::vector<std::string>{"/r/e"}));
      EXPECT_TRUE(tree.events.empty());
      // A removed item's record stays for the scan to tell of.
      if (!c.removal) {
        EXPECT_EQ(s.Get(std::string("/r/e/") + runtime::BaseName(c.path)), nullptr);
      }
    } else {
      EXPECT_TRUE(std::find(scans->requests.begin(), scans->requests.end(), "/r/e") == scans->requests.end());
    }
  }
}

// A file landed in a folder that was renamed before the watcher read the
// landing: the watcher finds it gone and reports a delete that is no
// removal. That delete waits past the folder's arrival at its new name,
// whose move carries the file's record; anything else goes as before.
TEST_F(LocalFixture, AnArrivalFoundGoneWaitsPastItsFolderArrivingElsewhere) {
  s.Put("/r/k", "13", true);
  struct Case {
    const char* what;
    EventType type;
    bool removal;
    const char* nextPath;
    const char* nextID;
    bool nextDir;
    bool waits;
  };
  const Case cases[] = {
      {"its folder arrives renamed", EventType::NotifyEvent, false, "/r/e", "10", true, true},
      {"its folder arrives moved", EventType::NotifyEvent, false, "/r/k/e", "10", true, true},
      {"a removal", EventType::NotifyEvent, true, "/r/e", "10", true, false},
      {"a scan's delete", EventType::FullScanEvent, false, "/r/e", "10", true, false},
      {"another folder arrives", EventType::NotifyEvent, false, "/r/e", "13", true, false},
      {"a file on the folder's number", EventType::NotifyEvent, false, "/r/e", "10", false, false},
      {"the folder at its own name", EventType::NotifyEvent, false, "/r/d", "10", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gone = LocalEv(EventAction::Delete, "/r/d/a");
    gone->EventType = c.type;
    gone->Removal = c.removal;
    auto next = LocalEv(EventAction::Create, c.nextPath, "", c.nextDir, c.nextID);
    EXPECT_EQ(h->DeleteWaitsPast(ctx, *next, *gone), c.waits);
  }
  // Past the folder's rename, the delete finds no record at its path: the
  // record went along, with its cloud link, and nothing is deleted.
  ASSERT_TRUE(Handle(LocalEv(EventAction::Rename, "/r/e", "/r/d", true, "10")));
  tree.events.clear();
  ASSERT_TRUE(Handle(LocalEv(EventAction::Delete, "/r/d/a")));
  EXPECT_EQ(tree.Lines(), std::vector<std::string>{});
  auto kept = s.Get("/r/e/a");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->RemoteFileID, "c11");
}

TEST_F(LocalFixture, ARefusedScanIsReturned) {
  scans->refuse = clienterror::New(clienterror::Code("ScannerStopped"), "");
  auto res = Handle(LocalEv(EventAction::Create, "/r/x", "", true, "40"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(scans->refuse));
  bool logged = false;
  for (const auto& r : logs.sink().Records()) logged |= r.value("Message", "") == "ScanFailed";
  EXPECT_TRUE(logged);
}

TEST_F(LocalFixture, RetryRuleBySequenceId) {
  struct Case {
    const char* name;
    EventAction action;
    std::string fileID;
    SequenceID seq;
    EntryState state;
    std::string want;  // "tree", "drop" or "notify"
  };
  const std::vector<Case> cases = {
      {"unknown id delete reaches the tree", EventAction::Delete, "99", {1, 10}, EntryState::Synced, "tree"},
      {"unknown id create is dropped", EventAction::Create, "99", {1, 10}, EntryState::Synced, "drop"},
      {"unknown id modify is dropped", EventAction::Modify, "99", {1, 10}, EntryState::Synced, "drop"},
      {"older than the entry is dropped", EventAction::Modify, "11", {1, 4}, EntryState::Uploading, "drop"},
      {"equal and not synced reaches the tree", EventAction::Modify, "11", {1, 5}, EntryState::Uploading, "tree"},
      {"equal and synced is dropped", EventAction::Modify, "11", {1, 5}, EntryState::Synced, "drop"},
      {"newer goes round again as notify", EventAction::Rename, "11", {1, 6}, EntryState::Synced, "notify"},
  };
  for (auto source : {EventSource::Local, EventSource::Cloud}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + std::string(fsevent::String(source)));
      LocalWorld w;
      auto a = w.s.Get("/r/d/a");
      a->State = c.state;
      w.s.Update("/r/d/a", a);
      auto evt = LocalEv(c.action, "/r/d/a", c.action == EventAction::Rename ? "/r/d/z" : "", false, c.fileID, c.seq);
      evt->EventType = EventType::RetryEvent;
      evt->EventSource = source;
      auto& kind = w.h->GetEventHandler(*evt);
      auto res = HandleByAction(kind, ctx, evt, w.tree);
      ASSERT_TRUE(res);
      if (c.want == "notify") {
        ASSERT_EQ(res->get(), evt.get());
        EXPECT_EQ(evt->EventType, EventType::NotifyEvent);
        EXPECT_TRUE(w.tree.events.empty());
      } else {
        EXPECT_EQ(*res, nullptr);
        EXPECT_EQ(w.tree.events.size(), c.want == "tree" ? 1u : 0u);
      }
      EXPECT_NE(w.s.Get("/r/d/a"), nullptr);
    }
  }
}

// The item moved after its operation failed (its folder stepped aside):
// the retry of its create or edit reaches the tree at its new place.
TEST(LocalRetry, CreateOrEditRetryFollowsTheMovedItem) {
  for (const auto action : {EventAction::Create, EventAction::Modify}) {
    SCOPED_TRACE(std::string(fsevent::String(action)));
    LocalWorld w;
    auto a = w.s.Get("/r/d/a");
    a->State = EntryState::Uploading;
    w.s.Update("/r/d/a", a);
    auto evt = LocalEv(action, "/r/old/a", "", false, "11", {1, 5});
    evt->EventType = EventType::RetryEvent;
    auto res = HandleByAction(w.h->GetEventHandler(*evt), ctx, evt, w.tree);
    ASSERT_TRUE(res);
    ASSERT_EQ(w.tree.events.size(), 1u);
    EXPECT_EQ(w.tree.events[0]->Path, "/r/d/a");
    EXPECT_EQ(w.tree.events[0]->Name, "a");
  }
}

TEST_F(LocalFixture, LocalRetryCreateWithoutFileIdIsStatedAgain) {
  char tmpl[] = "/tmp/evh-restat-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f.txt";
  std::ofstream(file) << "hello";
  auto evt = LocalEv(EventAction::Create, file, "", false, "", {1, 1});
  evt->EventType = EventType::RetryEvent;
  auto res = h->HandleCreateEvent(fctx, evt, tree);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->get(), evt.get());
  EXPECT_EQ(evt->EventType, EventType::NotifyEvent);
  EXPECT_EQ(evt->FileID, std::to_string(std::filesystem::status(file).type() == std::filesystem::file_type::regular
                                            ? *fs::GetInode(file)
                                            : 0));
  EXPECT_EQ(evt->ID, (SequenceID{7, 101}));
  EXPECT_EQ(evt->Name, "f.txt");
  EXPECT_EQ(evt->Size, 5);
  EXPECT_EQ(evt->Type, fsevent::EventFileType::File);
  EXPECT_EQ(evt->LocalModifyTime, runtime::Time::Now(*clock));

  // A directory is stated as one.
  auto dirEvt = LocalEv(EventAction::Create, dir, "", false, "", {1, 1});
  dirEvt->EventType = EventType::RetryEvent;
  ASSERT_TRUE(h->HandleCreateEvent(fctx, dirEvt, tree));
  EXPECT_EQ(dirEvt->Type, fsevent::EventFileType::Dir);

  // The path has gone: the generator's failure comes back.
  std::filesystem::remove_all(dir);
  auto gone = LocalEv(EventAction::Create, file, "", false, "", {1, 1});
  gone->EventType = EventType::RetryEvent;
  auto failed = h->HandleCreateEvent(fctx, gone, tree);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(fs::ErrNotExist));
  EXPECT_EQ(gone->FileID, "");
  EXPECT_TRUE(tree.events.empty());
}

// A scan names the place where it listed a new item's folder, and the
// folder's inode. The engine may have moved that folder on since (a cloud
// move it applied while the scan ran): an item gone from the listed place
// and standing on its own inode where the folder's record is now is made
// there. Recorded at the old place, it would never go up.
TEST(LocalScanCreate, FollowsItsFoldersRecord) {
  struct Case {
    const char* name;
    std::string listedAt, folderID;
    std::map<std::string, std::string> disk;  // path -> inode
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"folder moved on", "/r/old/x", "10", {{"/r/d/x", "31"}}, {"Create /r/d/x"}},
      {"still at the listed place", "/r/old/x", "10", {{"/r/old/x", "31"}, {"/r/d/x", "31"}}, {"Create /r/old/x"}},
      {"another item where the folder is", "/r/old/x", "10", {{"/r/d/x", "32"}}, {"Create /r/old/x"}},
      {"listed where the folder is", "/r/d/x", "10", {{"/r/d/x", "31"}}, {"Create /r/d/x"}},
      {"folder not recorded", "/r/old/x", "99", {{"/r/d/x", "31"}}, {"Create /r/old/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapWithRepo<LocalSnapshotEntry> s{"root"};
    s.Put("/r/d", "10", true);
    RecordingTree tree;
    auto inode = [disk = c.disk](const std::string& path) -> clienterror::Result<std::string> {
      if (auto at = disk.find(path); at != disk.end()) return at->second;
      return std::unexpected(fs::NewPathError("lstat", path, ENOENT));
    };
    LocalEventHandler h(kRoot, s.snap, log::GetDefaultLogger(), nullptr, nullptr, inode);
    auto evt = LocalEv(EventAction::Create, c.listedAt, "", false, "31");
    evt->EventType = EventType::FullScanEvent;
    evt->ParentFileID = c.folderID;
    ASSERT_TRUE(h.HandleCreateEvent(ctx, evt, tree));
    EXPECT_EQ(tree.Lines(), c.tree);
    const std::string at = c.tree.front().substr(std::string("Create ").size());
    const auto rec = s.Get(at);
    EXPECT_EQ(rec ? rec->ID : "", "31");
    EXPECT_EQ(evt->ParentFileID, "") << "the folder's inode is the scan's word, not the item's record";
  }
}

TEST(LocalEntryBuilder, ModifyKeepsTheCloudLinkAndCreateStartsWithout) {
  auto evt = LocalEv(EventAction::Modify, "/r/a", "", false, "21", {3, 4});
  evt->ParentFileID = "root";
  evt->Size = 9;
  evt->Hash = "H";
  evt->LocalModifyTime = runtime::Time::FromUnix(1000);
  auto old = std::make_shared<LocalSnapshotEntry>();
  old->RemoteFileID = "c";
  old->RemoteRevisionID = "r";
  old->RemoteModifyAt = 77;
  old->TaskID = "t";
  auto kept = GetLocalEntry(*evt, old);
  EXPECT_EQ(kept->ID, "21");
  EXPECT_EQ(kept->ParentID, "root");
  EXPECT_EQ(kept->Name, "a");
  EXPECT_EQ(kept->Size, 9);
  EXPECT_EQ(kept->Hash, "H");
  EXPECT_EQ(kept->LocalModify, 1'000'000'000'000LL);
  EXPECT_EQ(kept->State, EntryState::Uploading);
  EXPECT_EQ(kept->SeqID, (SequenceID{3, 4}));
  EXPECT_EQ(kept->RemoteFileID, "c");
  EXPECT_EQ(kept->RemoteRevisionID, "r");
  EXPECT_EQ(kept->RemoteModifyAt, 77);
  EXPECT_EQ(kept->TaskID, "");
  auto fresh = GetLocalEntry(*evt, nullptr);
  EXPECT_EQ(fresh->RemoteFileID, "");
  EXPECT_EQ(fresh->RemoteRevisionID, "");
  EXPECT_EQ(fresh->RemoteModifyAt, 0);
}

}  // namespace
}  // namespace sylvane::eventhandler::local_test
