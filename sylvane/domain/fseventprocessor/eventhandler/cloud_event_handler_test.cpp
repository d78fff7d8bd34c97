#include "sylvane/domain/fseventprocessor/eventhandler/cloud_event_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/fseventprocessor/eventhandler/eventhandler_test_util.h"

namespace sylvane::eventhandler {
namespace {

using namespace handlertest;  // NOLINT
using entity::TimeToUnixNano;

const runtime::Context ctx;
const runtime::Time kT0 = runtime::Time::FromUnix(1'700'000'000);
const runtime::Time kT1 = runtime::Time::FromUnix(1'700'000'100);

struct CloudWorld {
  sylvane::testutil::ScopedLogCapture logs;
  SnapWithRepo<RemoteSnapshotEntry> s{"croot"};
  CloudEventHandler h{s.snap, log::GetDefaultLogger()};
  RecordingTree tree;

  CloudWorld() {
    s.Put("/r/d", "D", true);
    s.Put("/r/e", "E", true);
    auto a = s.Put("/r/a", "A");
    a->RevisionID = "r1";
    a->RemoteModify = TimeToUnixNano(kT0);
    s.Update("/r/a", a);
  }

  EventPtr Ev(EventAction action, std::string name, std::string id, std::string parent, std::string rev = "r1",
              runtime::Time t = kT1, bool dir = false) {
    auto e = CloudEv(action, std::move(name), std::move(id), std::move(parent), dir);
    e->RevisionID = std::move(rev);
    e->CloudModifyTime = t;
    return e;
  }

  // Handles the event and its replacements as the processor would.
  std::vector<std::string> Drive(EventPtr evt, int limit = 8) {
    std::vector<std::string> actions;
    while (evt && limit-- > 0) {
      actions.push_back(std::string(fsevent::String(evt->Action)));
      auto res = HandleByAction(h, ctx, evt, tree);
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
      if (!res) break;
      evt = *res;
    }
    return actions;
  }
};

struct CloudFixture : ::testing::Test, CloudWorld {};

TEST_F(CloudFixture, CreateIsPlacedUnderItsParentOrDropped) {
  auto lost = Ev(EventAction::Create, "x", "X", "nowhere");
  EXPECT_EQ(Drive(lost), (std::vector<std::string>{"Create"}));
  EXPECT_TRUE(tree.events.empty());

  auto placed = Ev(EventAction::Create, "x", "X", "D");
  Drive(placed);
  EXPECT_EQ(placed->Path, "/r/d/x");
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Create /r/d/x"}));
  auto e = s.Get("/r/d/x");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->State, EntryState::Downloading);
  EXPECT_EQ(e->RevisionID, "r1");
  EXPECT_EQ(e->RemoteModify, TimeToUnixNano(kT1));
}

// A scan names the place where it listed a new item's folder. The engine
// may have moved that folder's record on since (its own move, gone up while
// the scan ran): the item is made where the folder's record is, not at the
// old place, where it would make the folder again. A folder not recorded
// leaves the scan's place.
TEST_F(CloudFixture, ScanCreateFollowsItsFoldersRecord) {
  struct Case {
    const char* name;
    std::string listedAt, parent;
    bool dir;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"file, folder moved on", "/r/e/old/x", "D", false, {"Create /r/d/x"}},
      {"folder, folder moved on", "/r/e/old/x", "D", true, {"Create /r/d/x"}},
      {"listed where the folder is", "/r/d/x", "D", false, {"Create /r/d/x"}},
      {"folder not recorded", "/r/e/x", "nowhere", false, {"Create /r/e/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto evt = f.Ev(EventAction::Create, "x", "X", c.parent, "r1", kT1, c.dir);
    evt->EventType = fsevent::EventType::FullScanEvent;
    evt->Path = c.listedAt;
    f.Drive(evt);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    EXPECT_EQ(f.s.Get("/r/e/old"), nullptr);
  }
}

// A scan after a pause lists a new cloud file at a synced file's name (the
// cloud renamed the file, then made another of its name), before it lists
// the renamed one. The recorded file steps aside until its own listing
// moves it on, and the listed one is new here; taken as an edit of the
// recorded file, the new one was renamed aside in the cloud. A feed's
// report is judged as before.
TEST_F(CloudFixture, ScanOfAnotherFileAtASyncedNameLetsTheRecordedOneStepAside) {
  for (const bool scan : {true, false}) {
    SCOPED_TRACE(scan ? "scan" : "feed");
    CloudWorld f;
    auto evt = f.Ev(EventAction::Create, "a", "N", "croot", "rN", kT1);
    if (scan) evt->EventType = fsevent::EventType::FullScanEvent;
    evt->Path = "/r/a";
    f.Drive(evt);
    if (!scan) {
      EXPECT_EQ(f.tree.Lines(), std::vector<std::string>{"Modify /r/a"});
      continue;
    }
    const std::string spare = "/r/" + CycleSpareName("a", "A");
    EXPECT_EQ(f.tree.Lines(), (std::vector<std::string>{"Rename " + spare + "</r/a", "Create /r/a"}));
    ASSERT_NE(f.s.Get("/r/a"), nullptr);
    EXPECT_EQ(f.s.Get("/r/a")->ID, "N");
    ASSERT_NE(f.s.Get(spare), nullptr);
    EXPECT_EQ(f.s.Get(spare)->ID, "A");
    // The renamed file's own listing moves it on from its spare name.
    auto moved = f.Ev(EventAction::Create, "b", "A", "croot", "r1", kT1);
    moved->EventType = fsevent::EventType::FullScanEvent;
    moved->Path = "/r/b";
    f.Drive(moved);
    ASSERT_NE(f.s.Get("/r/b"), nullptr);
    EXPECT_EQ(f.s.Get("/r/b")->ID, "A");
    EXPECT_EQ(f.s.Get(spare), nullptr);
  }
}

// A report about an item this engine deleted, made before the delete and
// delivered after it, brings nothing back; a later one (a restore, say)
// and reports of other items do.
// Another cloud file made at a file's place (the first was trashed, the
// feed tells the new one first), then the first one's delete: the new one
// is recorded at the place, so its create can come down.
TEST_F(CloudFixture, DeleteOfAFileAnotherTookThePlaceOfRecordsTheNewOne) {
  Drive(Ev(EventAction::Create, "a", "B", "croot", "rb"));
  Drive(Ev(EventAction::Delete, "a", "A", "croot"));
  auto e = s.Get("/r/a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, "B");
  EXPECT_EQ(e->RevisionID, "rb");
  ASSERT_FALSE(tree.events.empty());
  EXPECT_EQ(tree.events.back()->FileID, "A");
}

TEST_F(CloudFixture, LateReportOfAnItemDeletedHereIsStale) {
  auto deleted = std::make_shared<snapshot::DeletedCloudIDs>();
  deleted->Remember("GONE", TimeToUnixNano(kT1));
  h.SetDeletedCloudIDs(deleted);
  struct Case {
    const char* name;
    EventAction action;
    std::string id;
    runtime::Time at;
    bool applied;
  };
  const Case cases[] = {
      {"its create, from before the delete", EventAction::Create, "GONE", kT0, false},
      {"its create, at the record's time", EventAction::Create, "GONE", kT1, false},
      {"its modify, from before the delete", EventAction::Modify, "GONE", kT0, false},
      {"a report newer than the delete", EventAction::Create, "GONE", kT1.Add(std::chrono::seconds(1)), true},
      {"another item", EventAction::Create, "OTHER", kT0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.events.clear();
    (void)s.snap->DeleteFileByPath(ctx, "/r/d/x");
    Drive(Ev(c.action, "x", c.id, "D", "r1", c.at));
    EXPECT_EQ(!tree.events.empty(), c.applied);
    EXPECT_EQ(s.Get("/r/d/x") != nullptr, c.applied);
  }
}

// A cloud create whose download waited (for a local change in its folder)
// comes round as a retry after the cloud trashed the file, or a folder
// above it: replayed then, it would record an item the cloud no longer has,
// and the sides would never read as agreed. A later report of the item, or
// a scan that lists it, still counts.
TEST_F(CloudFixture, RetryOfAChangeTheCloudsDeleteOvertookIsStale) {
  const runtime::Time kDeleted = kT1;
  const runtime::Time kLater = kT1.Add(std::chrono::seconds(1));
  struct Case {
    const char* name;
    const char* deleted;  // the id the cloud's delete names
    EventAction action;
    fsevent::EventType type;
    runtime::Time at;
    bool broughtBack;  // a report after the delete records the file again
    bool recorded;
  };
  const Case cases[] = {
      {"a retried create, the file trashed since", "X", EventAction::Create, fsevent::EventType::RetryEvent, kT0, false,
       false},
      {"a retried edit, the file trashed since", "X", EventAction::Modify, fsevent::EventType::RetryEvent, kT0, false,
       false},
      {"a retried move, the file trashed since", "X", EventAction::Move, fsevent::EventType::RetryEvent, kT0, false,
       false},
      {"a retried create, its folder trashed since", "D", EventAction::Create, fsevent::EventType::RetryEvent, kT0,
       false, false},
      {"a retried create at the delete's time", "X", EventAction::Create, fsevent::EventType::RetryEvent, kDeleted,
       false, false},
      {"a retry of a report after the delete", "X", EventAction::Create, fsevent::EventType::RetryEvent, kLater, false,
       true},
      {"a retry once a later report brought it back", "X", EventAction::Create, fsevent::EventType::RetryEvent, kT0,
       true, true},
      {"a scan that lists it after the delete", "X", EventAction::Create, fsevent::EventType::FullScanEvent, kT0, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    f.Drive(f.Ev(EventAction::Create, "x", "X", "D", "r1", kT0));
    ASSERT_NE(f.s.Get("/r/d/x"), nullptr);
    const bool folder = std::string(c.deleted) == "D";
    f.Drive(f.Ev(EventAction::Delete, folder ? "d" : "x", c.deleted, folder ? "croot" : "D", "r1", kDeleted, folder));
    ASSERT_EQ(f.s.Get("/r/d/x"), nullptr);
    if (folder) f.s.Put("/r/d", "D2", true);  // a folder of its name made again (sent up from here)
    if (c.broughtBack) f.Drive(f.Ev(EventAction::Create, "x", "X", "D", "r1", kLater));
    f.tree.events.clear();
    auto again = f.Ev(c.action, "x", "X", "D", "r1", c.at);
    again->EventType = c.type;
    again->Path = "/r/d/x";
    f.Drive(again);
    EXPECT_EQ(f.s.Get("/r/d/x") != nullptr, c.recorded);
    if (!c.recorded) {
      EXPECT_TRUE(f.tree.events.empty());
    }
  }
}

TEST_F(CloudFixture, CreateOfAKnownFolderOnlyMovesItsCloudTime) {
  auto evt = Ev(EventAction::Create, "d", "D", "croot", "", kT1, true);
  Drive(evt);
  EXPECT_TRUE(tree.events.empty());
  EXPECT_EQ(s.Get("/r/d")->RemoteModify, TimeToUnixNano(kT1));
  EXPECT_EQ(s.Get("/r/d")->State, EntryState::Synced);
}

TEST_F(CloudFixture, RenameTable) {
  struct Case {
    const char* name;
    EventPtr evt;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"unknown id becomes create", Ev(EventAction::Rename, "x", "X", "D"), {"Rename", "Create"}, {"Create /r/d/x"}},
      {"same revision and parent is applied",
       Ev(EventAction::Rename, "b", "A", "croot"),
       {"Rename"},
       {"Rename /r/b</r/a"}},
      {"new parent comes back as move",
       Ev(EventAction::Rename, "b", "A", "D"),
       {"Rename", "Move"},
       {"Rename /r/b</r/a", "Move /r/d/b</r/b"}},
      {"new revision comes back as modify",
       Ev(EventAction::Rename, "b", "A", "croot", "r2"),
       {"Rename", "Modify"},
       {"Rename /r/b</r/a", "Modify /r/b"}},
      // A folder's revision says nothing of content: its rename (one step
      // of a swap, say) stays a rename.
      {"a folder with another revision is only renamed",
       Ev(EventAction::Rename, "g", "D", "croot", "r9", kT1, true),
       {"Rename"},
       {"Rename /r/g</r/d"}},
      {"a folder in a new parent comes back as move",
       Ev(EventAction::Rename, "g", "D", "E", "r9", kT1, true),
       {"Rename", "Move"},
       {"Rename /r/g</r/d", "Move /r/e/g</r/g"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    EXPECT_EQ(f.Drive(c.evt), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

TEST_F(CloudFixture, RenameToCreateClearsTheSourcePath) {
  auto evt = Ev(EventAction::Rename, "x", "X", "D");
  evt->MoveFromPath = "/r/old";
  auto res = h.HandleRenameEvent(ctx, evt, tree);
  ASSERT_TRUE(res && *res);
  EXPECT_EQ((*res)->Action, EventAction::Create);
  EXPECT_EQ((*res)->MoveFromPath, "");
}

TEST_F(CloudFixture, MoveOutOfTheSyncedTreeBecomesDelete) {
  auto res = h.HandleMoveEvent(ctx, Ev(EventAction::Move, "a", "A", "elsewhere"), tree);
  ASSERT_TRUE(res && *res);
  EXPECT_EQ((*res)->Action, EventAction::Delete);
  EXPECT_EQ((*res)->ParentFileID, "");
  EXPECT_EQ(Drive(*res), (std::vector<std::string>{"Delete"}));
  // Only the parent id is cleared; the source path stays as the move set it.
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Delete /r/a</r/a"}));
  EXPECT_EQ(s.Get("/r/a"), nullptr);
}

TEST_F(CloudFixture, MoveOfAnUnknownIdBecomesCreate) {
  EXPECT_EQ(Drive(Ev(EventAction::Move, "x", "X", "D")), (std::vector<std::string>{"Move", "Create"}));
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Create /r/d/x"}));
}

TEST_F(CloudFixture, MoveOntoATakenNameLandsUnderAConflictName) {
  auto taken = s.Put("/r/d/a", "T");
  EXPECT_EQ(Drive(Ev(EventAction::Move, "a", "A", "D")), (std::vector<std::string>{"Move", "Rename", "Move"}));
  ASSERT_EQ(tree.events.size(), 2u);
  const std::string moved = tree.events[1]->Path;
  EXPECT_TRUE(std::regex_match(moved, std::regex(R"(/r/d/a\(cloud-[0-9a-f]{8}\))"))) << moved;
  EXPECT_EQ(tree.events[0]->Action, EventAction::Rename);
  EXPECT_EQ(tree.events[0]->MoveFromPath, "/r/a");
  ASSERT_NE(s.Get(moved), nullptr);
  EXPECT_EQ(s.Get(moved)->ID, "A");
  EXPECT_EQ(s.Get("/r/d/a")->ID, "T");
}

TEST_F(CloudFixture, ModifyTable) {
  struct Case {
    const char* name;
    EventPtr evt;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"new name comes back as rename",
       Ev(EventAction::Modify, "b", "A", "croot", "r1"),
       {"Modify", "Rename"},
       {"Rename /r/b</r/a"}},
      {"not later than the synced entry is dropped",
       Ev(EventAction::Modify, "a", "A", "croot", "r2", kT0),
       {"Modify"},
       {}},
      {"new revision later is applied",
       Ev(EventAction::Modify, "a", "A", "croot", "r2", kT1),
       {"Modify"},
       {"Modify /r/a"}},
      {"unknown id becomes create", Ev(EventAction::Modify, "x", "X", "D"), {"Modify", "Create"}, {"Create /r/d/x"}},
      // The record missed the move (its new place was never stored before a
      // restart): the change lands where the file is now.
      {"new folder comes back as move and the change follows",
       Ev(EventAction::Modify, "a", "A", "D", "r2", kT1),
       {"Modify", "Move", "Modify"},
       {"Move /r/d/a</r/a", "Modify /r/d/a"}},
      {"new folder and name come back as one move",
       Ev(EventAction::Modify, "b", "A", "D", "r2", kT1),
       {"Modify", "Move", "Modify"},
       {"Move /r/d/b</r/a", "Modify /r/d/b"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    EXPECT_EQ(f.Drive(c.evt), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// A download that failed to be retried names the place its file had then;
// the folder was renamed here since (the rename went up, the record moved
// with it). The retry lands where the record is now.
TEST_F(CloudFixture, RetryOfAChangeLandsWhereTheRecordIsNow) {
  for (const auto action : {EventAction::Modify, EventAction::Create}) {
    SCOPED_TRACE(std::string(fsevent::String(action)));
    CloudWorld f;
    f.s.Put("/r/e/x", "X", false, EntryState::WaitToDownload);
    auto retry = f.Ev(action, "x", "X", "E", "r2", kT1);
    retry->EventType = fsevent::EventType::RetryEvent;
    retry->Path = "/r/d/x";
    f.Drive(retry);
    ASSERT_FALSE(f.tree.events.empty());
    EXPECT_EQ(f.tree.events.back()->Path, "/r/e/x");
    EXPECT_EQ(f.s.Get("/r/d/x"), nullptr);
  }
}

// A cloud edit that waited for a local rename or move of its file comes
// round as a retry naming the file's old place. The rename or move went up
// meanwhile (the record stands at the new place, still due or back at the
// revision the file here holds): the edit comes down there, and the file is
// never taken back to the old place.
TEST_F(CloudFixture, RetriedEditFollowsAFileRenamedOrMovedSince) {
  struct Case {
    const char* name;
    std::string at;
    EntryState state;
    std::string rev;
  };
  const Case cases[] = {
      {"renamed, due", "/r/d/y", EntryState::Downloading, "r2"},
      {"moved, due", "/r/e/x", EntryState::Downloading, "r2"},
      {"renamed, at the revision here", "/r/d/y", EntryState::Synced, "r1"},
      {"moved, at the revision here", "/r/e/x", EntryState::Synced, "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto x = f.s.Put(c.at, "X", false, c.state);
    x->RevisionID = c.rev;
    x->Hash = c.rev == "r2" ? "EDITED" : "SYNCED";
    x->RemoteModify = TimeToUnixNano(kT1);
    f.s.Update(c.at, x);
    auto retry = f.Ev(EventAction::Modify, "x", "X", "D", "r2", kT1);
    retry->EventType = fsevent::EventType::RetryEvent;
    retry->Path = "/r/d/x";
    retry->Hash = "EDITED";
    f.Drive(retry);
    EXPECT_EQ(f.tree.Lines(), std::vector<std::string>{"Modify " + c.at});
    EXPECT_EQ(f.s.Get("/r/d/x"), nullptr);
  }
}

// The cloud moved a file while it was moved here too; the cloud's move
// waited for the local one, which then went up and took the file on. The
// cloud's move comes round as a retry naming the old place: it is passed,
// and the file stays where both sides have it. A retry whose file only went
// along with its folder's rename still moves it.
TEST_F(CloudFixture, RetriedMoveOvertakenByThisSidesMoveMovesNothing) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> since;  // what happened after the report
    std::string from;                        // the place the retry names
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"moved here since",
       [](CloudWorld& f) { ASSERT_FALSE(f.s.snap->MoveFileByPath(ctx, "/r/x", "/r/d")); },
       "/r/x",
       {}},
      {"its folder renamed since",
       [](CloudWorld& f) {
         ASSERT_FALSE(f.s.snap->MoveFileByPath(ctx, "/r/x", "/r/d"));
         ASSERT_FALSE(f.s.snap->RenameFileByPath(ctx, "/r/d", "d2"));
       },
       "/r/d/x",
       {"Move /r/e/x</r/d2/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto x = f.s.Put("/r/x", "X");
    x->RevisionID = "r1";
    x->RemoteModify = TimeToUnixNano(kT0);
    f.s.Update("/r/x", x);
    c.since(f);
    auto retry = f.Ev(EventAction::Move, "x", "X", "E", "r1", kT1);
    retry->EventType = fsevent::EventType::RetryEvent;
    retry->MoveFromPath = c.from;
    retry->Path = "/r/e/x";
    f.Drive(retry);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    if (c.tree.empty()) {
      ASSERT_NE(f.s.Get("/r/d/x"), nullptr);
      EXPECT_EQ(f.s.Get("/r/e/x"), nullptr);
    }
  }
}

// A download refused because its folder was renamed here meanwhile comes
// round as a retry of the very revision its record waits for, naming the old
// place. Once the rename went up the record is where the retry's folder id
// leads: the bytes are still due there. A record already synced there, a
// retried move, or a report that is no retry (the engine's own move) changes
// nothing.
TEST_F(CloudFixture, RetryOfADownloadStillDueComesDownWhereTheRecordIsNow) {
  struct Case {
    const char* name;
    EventAction action;
    EntryState state;
    bool retry;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"create retried", EventAction::Create, EntryState::Downloading, true, {"Modify /r/e/x"}},
      {"modify retried", EventAction::Modify, EntryState::Downloading, true, {"Modify /r/e/x"}},
      {"record synced", EventAction::Create, EntryState::Synced, true, {}},
      {"move retried", EventAction::Move, EntryState::Downloading, true, {}},
      {"no retry", EventAction::Move, EntryState::Downloading, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto x = f.s.Put("/r/e/x", "X", false, c.state);
    x->RevisionID = "r1";
    x->RemoteModify = TimeToUnixNano(kT1);
    f.s.Update("/r/e/x", x);
    auto evt = f.Ev(c.action, "x", "X", "E", "r1", kT1);
    if (c.retry) {
      evt->EventType = fsevent::EventType::RetryEvent;
      evt->Path = "/r/d/x";
      if (c.action == EventAction::Move) evt->MoveFromPath = "/r/x";
    }
    f.Drive(evt);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    EXPECT_EQ(f.s.Get("/r/d/x"), nullptr);
  }
}

// The cloud reports a file the engine uploaded as a create. Against the
// record the upload's completion left (same id, revision and time) it is
// the engine's own change; a later revision is a real edit and still lands.
TEST_F(CloudFixture, CreateReportOfTheRecordedUploadIsDropped) {
  struct Case {
    const char* name;
    std::string rev;
    runtime::Time t;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"same revision and time", "r1", kT0, {}},
      {"new revision later", "r2", kT1, {"Modify /r/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    f.Drive(f.Ev(EventAction::Create, "a", "A", "croot", c.rev, c.t));
    EXPECT_EQ(f.tree.Lines(), c.tree);
    EXPECT_EQ(f.s.Get("/r/a")->State, c.tree.empty() ? EntryState::Synced : EntryState::Downloading);
  }
}

TEST_F(CloudFixture, MoveTable) {
  struct Case {
    const char* name;
    EventPtr evt;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"same revision only moves", Ev(EventAction::Move, "a", "A", "D"), {"Move"}, {"Move /r/d/a</r/a"}},
      // Another device moved the file right after it arrived; the service
      // left its time as the record has it.
      {"a move at the record's time still moves",
       Ev(EventAction::Move, "a", "A", "D", "r1", kT0),
       {"Move"},
       {"Move /r/d/a</r/a"}},
      // A report from before the record's time, delivered late (the feed
      // lags behind a scan that already placed the item): stale.
      {"a move from before the record's time is stale",
       Ev(EventAction::Move, "a", "A", "D", "r1", runtime::Time::FromUnix(1'600'000'000)),
       {"Move"},
       {}},
      {"a rename from before the record's time is stale",
       Ev(EventAction::Rename, "b", "A", "croot", "r1", runtime::Time::FromUnix(1'600'000'000)),
       {"Rename"},
       {}},
      // The engine parked the item under a spare name on its way round a
      // cycle of names and moved it on; the park's report, delivered after
      // that, bears the record's time: stale, or the item goes back there.
      {"a rename to a spare name at the record's time is stale",
       Ev(EventAction::Rename, "a.~1a2b3c4d", "A", "croot", "r1", kT0),
       {"Rename"},
       {}},
      {"a rename to a spare name after the record's time still renames",
       Ev(EventAction::Rename, "a.~1a2b3c4d", "A", "croot", "r1", kT1),
       {"Rename"},
       {"Rename /r/a.~1a2b3c4d</r/a"}},
      {"a new revision follows as a modify at the new place",
       Ev(EventAction::Move, "a", "A", "D", "r2"),
       {"Move", "Modify"},
       {"Move /r/d/a</r/a", "Modify /r/d/a"}},
      {"a folder never becomes a modify",
       Ev(EventAction::Move, "e", "E", "D", "r2", kT1, true),
       {"Move"},
       {"Move /r/d/e</r/e"}},
      {"to the place it has: nothing moves", Ev(EventAction::Move, "a", "A", "croot", "r1"), {"Move"}, {}},
      {"to the place it has with a new revision: a modify",
       Ev(EventAction::Move, "a", "A", "croot", "r2"),
       {"Move", "Modify"},
       {"Modify /r/a"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    EXPECT_EQ(f.Drive(c.evt), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// Another device moved the file while this engine's edit of it went up: the
// record holds the upload's revision (going up, or done and dated after the
// report), the report the one before. The file moves; the report's older
// bytes do not come down beside the edit. A report dated after the record
// still brings its revision.
TEST_F(CloudFixture, MoveReportOfAnOlderRevisionOnlyMoves) {
  struct Case {
    const char* name;
    EntryState state;
    runtime::Time reportAt;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"upload under way", EntryState::Uploading, kT1, {"Move /r/d/a</r/a"}},
      {"upload done, report at the record's time", EntryState::Synced, kT0, {"Move /r/d/a</r/a"}},
      {"report dated after the record", EntryState::Synced, kT1, {"Move /r/d/a</r/a", "Modify /r/d/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto a = f.s.Get("/r/a");
    a->State = c.state;
    a->RevisionID = "r2";
    f.s.Update("/r/a", a);
    f.Drive(f.Ev(EventAction::Move, "a", "A", "D", "r1", c.reportAt));
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// The cloud renamed the file where it stood; the engine then moved it
// into another folder under the name it has here, and the move's answer
// (a move need not date the item) gave the record the rename's time. The
// rename's report comes after: applied in the record's new folder it would
// rename the file there, or, meeting a sibling at that name, take the
// record's place. A rename dated after the record still follows.
TEST_F(CloudFixture, RenameFromAFolderTheEnginesMoveLeftIsStale) {
  struct Case {
    const char* name;
    std::string to;
    runtime::Time at;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"onto a sibling's name", "b", kT0, {}},
      {"onto a free name", "c", kT0, {}},
      {"dated after the record", "c", kT1, {"Rename /r/c</r/a", "Move /r/d/c</r/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    f.s.Put("/r/b", "B");
    f.Drive(f.Ev(EventAction::Rename, c.to, "A", "D", "r1", c.at));
    EXPECT_EQ(f.tree.Lines(), c.tree);
    const bool stale = c.tree.empty();
    auto a = f.s.Get(stale ? "/r/a" : "/r/d/c");
    auto b = f.s.Get("/r/b");
    EXPECT_EQ(a != nullptr ? a->ID : "none", "A");
    EXPECT_EQ(b != nullptr ? b->ID : "none", "B");
  }
}

// A rename answer moved the record's cloud time past an edit the engine
// never saw. A scan shows the cloud's revision as it is now: other content
// under another revision is new, whatever the times; a change report of the
// same moment may be stale and keeps the time rule.
TEST_F(CloudFixture, ScanOfAnUnseenRevisionIsAModifyWhateverItsTime) {
  struct Case {
    const char* name;
    bool scan;
    std::string rev, hash;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"scan: other revision, other content", true, "r2", "BBBB", {"Modify /r/a"}},
      {"scan: other revision, same content", true, "r2", "aaaa", {}},
      {"scan: same revision", true, "r1", "BBBB", {}},
      {"change report: other revision, other content", false, "r2", "BBBB", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto a = f.s.Get("/r/a");
    a->Hash = "AAAA";
    a->RemoteModify = TimeToUnixNano(kT1);  // the rename answer's time
    f.s.Update("/r/a", a);
    auto evt = f.Ev(EventAction::Create, "a", "A", "croot", c.rev, kT0);
    evt->Hash = c.hash;
    if (c.scan) evt->EventType = fsevent::EventType::FullScanEvent;
    f.Drive(evt);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// The engine moved the file, and the move's answer carried the time of a
// cloud edit the engine had not seen yet: the record holds the edit's time
// with the old revision. The edit's own report names the old folder at that
// same moment. Its content is new and comes down where the file is now; its
// folder is no newer than the record's and does not move the file back.
TEST_F(CloudFixture, EditCoveredByTheEnginesMoveAnswerComesDownWhereTheFileIsNow) {
  struct Case {
    const char* name;
    std::string editRev, editHash;
    runtime::Time editTime;
    std::string moveRev, moveHash;
    std::vector<std::string> tree;
    std::string finalRev;
  };
  const runtime::Time kEarlier = runtime::Time::FromUnix(1'700'000'050);
  const std::vector<Case> cases = {
      {"edit at the recorded time", "r2", "BBBB", kT1, "r2", "BBBB", {"Modify /r/d/a"}, "r2"},
      {"same revision: the engine's own", "r1", "BBBB", kT1, "r1", "BBBB", {}, "r1"},
      {"other revision, same content", "r2", "AAAA", kT1, "r2", "AAAA", {}, "r1"},
      {"an edit older than the record's revision", "r2", "BBBB", kEarlier, "r1", "AAAA", {}, "r1"},
      {"an edit the move's report alone shows", "r2", "BBBB", kEarlier, "r2", "BBBB", {"Modify /r/d/a"}, "r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto a = f.s.Get("/r/a");
    a->Hash = "AAAA";
    f.s.Update("/r/a", a);
    ASSERT_FALSE(f.s.snap->MoveFileByPath(ctx, "/r/a", "/r/d"));
    auto moved = f.s.Get("/r/d/a");
    moved->ParentID = "D";
    moved->RemoteModify = TimeToUnixNano(kT1);  // the move answer's time
    f.s.Update("/r/d/a", moved);

    auto edit = f.Ev(EventAction::Modify, "a", "A", "croot", c.editRev, c.editTime);
    edit->Hash = c.editHash;
    f.Drive(edit);
    // The move's own report follows, at the time the file had then.
    auto move = f.Ev(EventAction::Move, "a", "A", "D", c.moveRev, kT1);
    move->Hash = c.moveHash;
    move->ID = {1, 11};
    f.Drive(move);

    EXPECT_EQ(f.tree.Lines(), c.tree);
    EXPECT_EQ(f.s.Get("/r/a"), nullptr);
    auto now = f.s.Get("/r/d/a");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->ParentID, "D");
    EXPECT_EQ(now->RevisionID, c.finalRev);
  }
}

// The engine renamed a onto b after the cloud edited a, unseen: the
// record is dated by the rename's answer and keeps its old revision. The
// feed then tells, in order, a's first upload, the edit (both under the old
// name, before the rename) and the rename itself, at the answer's time with
// the edit's revision: the file stays at b, and the edit comes down there.
TEST_F(CloudFixture, EditBeforeTheEnginesRenameComesDownAtTheNewName) {
  const runtime::Time kEarlier = runtime::Time::FromUnix(1'700'000'050);
  auto a = s.Get("/r/a");
  a->Hash = "AAAA";
  s.Update("/r/a", a);
  ASSERT_FALSE(s.snap->RenameFileByPath(ctx, "/r/a", "b"));
  auto renamed = s.Get("/r/b");
  ASSERT_NE(renamed, nullptr);
  renamed->RemoteModify = TimeToUnixNano(kT1);  // the rename answer's time
  s.Update("/r/b", renamed);

  auto upload = Ev(EventAction::Create, "a", "A", "croot", "r1", kT0);
  upload->Hash = "AAAA";
  Drive(upload);
  auto edit = Ev(EventAction::Modify, "a", "A", "croot", "r2", kEarlier);
  edit->Hash = "BBBB";
  edit->ID = {1, 11};
  Drive(edit);
  EXPECT_TRUE(tree.events.empty()) << "reports from before the rename moved the file back: " << tree.Lines().front();
  auto echo = Ev(EventAction::Rename, "b", "A", "croot", "r2", kT1);
  echo->Hash = "BBBB";
  echo->ID = {1, 12};
  Drive(echo);

  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Modify /r/b"}));
  EXPECT_EQ(s.Get("/r/a"), nullptr);
  ASSERT_NE(s.Get("/r/b"), nullptr);
  EXPECT_EQ(s.Get("/r/b")->ID, "A");
}

// The cloud reports the file the engine is uploading before the upload's
// completion is recorded. With the bytes the record is uploading it is the
// engine's own change; taken as a cloud edit it would meet the user's next
// local edit as a conflict. Other bytes are a real edit.
TEST_F(CloudFixture, ReportOfTheUploadInFlightIsTheEnginesOwn) {
  struct Case {
    const char* name;
    EntryState state;
    std::string hash;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"the bytes being uploaded", EntryState::Uploading, "AAAA", {}},
      {"other bytes", EntryState::Uploading, "BBBB", {"Modify /r/a"}},
      {"the same bytes, no upload in flight", EntryState::Downloading, "AAAA", {"Modify /r/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto a = f.s.Get("/r/a");
    a->Hash = "AAAA";
    a->State = c.state;
    f.s.Update("/r/a", a);
    auto report = f.Ev(EventAction::Create, "a", "A", "croot", "r2", kT1);
    report->Hash = c.hash;
    f.Drive(report);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// A rename report naming the place the record already has: the engine's
// own rename (one that followed an upload in flight, say) or a change of
// something other than the name. Nothing moves; only a new revision of a
// synced file is a change, and an upload pending for the record will
// record its content itself.
TEST_F(CloudFixture, RenameReportOfTheRecordedNameMovesNothing) {
  struct Case {
    const char* name;
    EntryState state;
    std::string revision;  // the report's; the record has r1
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"upload in flight", EntryState::Uploading, "r1", {}},
      {"overwrite in flight, old revision reported", EntryState::Uploading, "r0", {}},
      {"synced, same revision", EntryState::Synced, "r1", {}},
      {"synced, new revision", EntryState::Synced, "r2", {"Modify /r/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto a = f.s.Get("/r/a");
    a->State = c.state;
    a->TaskID = c.state == EntryState::Uploading ? "u-1" : "";
    f.s.Update("/r/a", a);
    f.Drive(f.Ev(EventAction::Rename, "a", "A", "croot", c.revision));
    EXPECT_EQ(f.tree.Lines(), c.tree);
    auto kept = f.s.Get("/r/a");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->ID, "A");
    if (c.state == EntryState::Uploading) {
      EXPECT_EQ(kept->State, EntryState::Uploading);
      EXPECT_EQ(kept->TaskID, "u-1");
    }
  }
}

// The cloud renamed a onto b, moved it on into d, and only then another
// file took b (made here and gone up: its record came with the upload's
// answer, before the feed read the rename). The rename's report is older
// than b's holder: it leaves both records as they are, and the move's
// report brings a from where it is here. A holder older than the report
// does not stop it.
TEST_F(CloudFixture, RenameOntoANameAnotherFileTookSinceMovesNothing) {
  const runtime::Time later = runtime::Time::FromUnix(1'700'000'200);
  struct Case {
    const char* name;
    runtime::Time holderAt;
    bool stale;
  };
  const Case cases[] = {
      {"holder dated after the report", later, true},
      {"holder dated at the report's time", kT1, true},
      {"holder dated before the report", kT0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto b = f.s.Put("/r/b", "B");
    b->RemoteModify = TimeToUnixNano(c.holderAt);
    f.s.Update("/r/b", b);
    f.Drive(f.Ev(EventAction::Rename, "b", "A", "croot"));
    if (!c.stale) {
      EXPECT_EQ(f.s.Get("/r/a"), nullptr);
      continue;
    }
    EXPECT_TRUE(f.tree.Lines().empty());
    ASSERT_NE(f.s.Get("/r/a"), nullptr);
    EXPECT_EQ(f.s.Get("/r/a")->ID, "A");
    ASSERT_NE(f.s.Get("/r/b"), nullptr);
    EXPECT_EQ(f.s.Get("/r/b")->ID, "B");
    f.Drive(f.Ev(EventAction::Move, "a", "A", "D"));
    EXPECT_EQ(f.tree.Lines(), (std::vector<std::string>{"Move /r/d/a</r/a"}));
    EXPECT_EQ(f.s.Get("/r/b")->ID, "B");
  }
}

// The same for a move: the cloud moved a into d as b and on into e, and
// only then another file took d/b (its record came with this engine's
// upload, before the feed read the move). The move's report is older than
// the holder and moves nothing; the next report brings a from where it is.
// A holder older than the report, or a scan's listing (the state now),
// does not stop it.
TEST_F(CloudFixture, MoveOntoANameAnotherFileTookSinceMovesNothing) {
  const runtime::Time later = runtime::Time::FromUnix(1'700'000'200);
  struct Case {
    const char* name;
    runtime::Time holderAt;
    fsevent::EventType type;
    bool stale;
  };
  const Case cases[] = {
      {"holder dated after the report", later, fsevent::EventType::NotifyEvent, true},
      {"holder dated at the report's time", kT1, fsevent::EventType::NotifyEvent, true},
      {"holder dated before the report", kT0, fsevent::EventType::NotifyEvent, false},
      {"a scan's listing", later, fsevent::EventType::FullScanEvent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto b = f.s.Put("/r/d/b", "B");
    b->RemoteModify = TimeToUnixNano(c.holderAt);
    f.s.Update("/r/d/b", b);
    auto e = f.Ev(EventAction::Move, "b", "A", "D");
    e->EventType = c.type;
    f.Drive(e);
    ASSERT_NE(f.s.Get("/r/d/b"), nullptr);
    if (!c.stale) {
      EXPECT_EQ(f.s.Get("/r/a"), nullptr) << "the report moves a";
      continue;
    }
    EXPECT_TRUE(f.tree.Lines().empty());
    EXPECT_EQ(f.s.Get("/r/d/b")->ID, "B");
    ASSERT_NE(f.s.Get("/r/a"), nullptr);
    EXPECT_EQ(f.s.Get("/r/a")->ID, "A");
    f.Drive(f.Ev(EventAction::Move, "a", "A", "E", "r1", later));
    EXPECT_EQ(f.tree.Lines(), (std::vector<std::string>{"Move /r/e/a</r/a"}));
    EXPECT_EQ(f.s.Get("/r/d/b")->ID, "B");
  }
}

// The feed reports A renamed to b, then on to c, then another file made at
// b; the records already hold that file at b (this engine's own upload,
// answered before the feed caught up). A's first report is passed: the
// name was taken after it, and A's next report takes it on from its place.
// A record at b older than the report, or a scan's listing, still gives A
// the name.
TEST_F(CloudFixture, RenameOntoANameTakenSinceTheReportIsPassed) {
  struct Case {
    const char* name;
    runtime::Time holderAt;
    fsevent::EventType type;
    const char* aAt;  // where A's record is after the report
  };
  const runtime::Time later = runtime::Time::FromUnix(1'700'000'200);
  const Case cases[] = {
      {"name taken after the report", later, fsevent::EventType::NotifyEvent, "/r/a"},
      {"name held by a record older than the report", kT0, fsevent::EventType::NotifyEvent, "/r/b"},
      {"name taken after a scan's listing", later, fsevent::EventType::FullScanEvent, "/r/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto b = f.s.Put("/r/b", "B");
    b->RevisionID = "rb";
    b->RemoteModify = TimeToUnixNano(c.holderAt);
    f.s.Update("/r/b", b);
    auto e = f.Ev(EventAction::Rename, "b", "A", "croot");
    e->EventType = c.type;
    f.Drive(e);
    auto a = f.s.Get(c.aAt);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ID, "A");
    if (std::string(c.aAt) != "/r/a") continue;
    EXPECT_EQ(f.tree.Lines(), std::vector<std::string>{});
    ASSERT_NE(f.s.Get("/r/b"), nullptr);
    EXPECT_EQ(f.s.Get("/r/b")->ID, "B");
    f.Drive(f.Ev(EventAction::Rename, "c", "A", "croot", "r1", later));
    EXPECT_EQ(f.tree.Lines(), (std::vector<std::string>{"Rename /r/c</r/a"}));
    EXPECT_EQ(f.s.Get("/r/b")->ID, "B");
  }
}

TEST_F(CloudFixture, DeleteIsPlacedByIdAndDroppedWhenUnknown) {
  auto unknown = Ev(EventAction::Delete, "", "X", "");
  EXPECT_EQ(Drive(unknown), (std::vector<std::string>{"Delete"}));
  EXPECT_TRUE(tree.events.empty());
  auto del = Ev(EventAction::Delete, "", "A", "", "r1");
  Drive(del);
  EXPECT_EQ(del->Path, "/r/a");
  EXPECT_EQ(del->Name, "a");
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Delete /r/a"}));
}

// The cloud renamed a file onto a name another file here holds (the rename
// waits), then trashed it; the feed names the trashed file at its cloud
// name. The delete is the file's, at its record, and never the other
// file's; a delete of an id not recorded leaves the file at its path.
TEST_F(CloudFixture, DeleteNamedAtAnotherFilesPathIsTheIdsOwn) {
  s.Put("/r/b", "B");
  Drive(Ev(EventAction::Delete, "b", "A", "croot"));
  EXPECT_EQ(s.Get("/r/a"), nullptr);
  ASSERT_NE(s.Get("/r/b"), nullptr);
  EXPECT_EQ(s.Get("/r/b")->ID, "B");
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Delete /r/a"}));
  Drive(Ev(EventAction::Delete, "b", "X", "croot"));
  ASSERT_NE(s.Get("/r/b"), nullptr);
  EXPECT_EQ(tree.Lines(), (std::vector<std::string>{"Delete /r/a"}));
}

// After a restart a scan meets an item renamed or moved while no watcher ran
// twice: where it is now (applied first, relocating the entry) and as gone
// from where the snapshot had it. The second report must not delete it.
TEST_F(CloudFixture, ScanDeleteOfTheOldPlaceOfARelocatedItemIsDropped) {
  struct Case {
    const char* name;
    EventPtr first;  // applied before the scan's delete, or null
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"renamed in its folder", Ev(EventAction::Rename, "b", "A", "croot"), {"Rename /r/b</r/a"}},
      {"moved to another folder", Ev(EventAction::Move, "a", "A", "D"), {"Move /r/d/a</r/a"}},
      {"still where the snapshot had it", nullptr, {"Delete /r/a"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    if (c.first) f.Drive(c.first);
    auto gone = f.Ev(EventAction::Delete, "a", "A", "croot");
    gone->EventType = fsevent::EventType::FullScanEvent;
    f.Drive(gone);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    auto kept = f.s.snap->GetFileByID(ctx, "A");
    EXPECT_EQ(kept && *kept != nullptr, c.first != nullptr);
  }
}

// The scan listed the item in another folder, and took that for its move;
// the move waits for a change here (the folder it goes to is being deleted
// here), so its record went back to the old place. The scan's delete of the
// old place, marked as listed elsewhere, leaves the record; unmarked, it is
// a delete like any other.
TEST_F(CloudFixture, ScanDeleteOfAnItemTheScanListedElsewhereIsDropped) {
  for (const bool listedElsewhere : {true, false}) {
    SCOPED_TRACE(listedElsewhere ? "listed elsewhere" : "listed nowhere");
    CloudWorld f;
    f.Drive(f.Ev(EventAction::Move, "a", "A", "D"));
    ASSERT_NE(f.s.Get("/r/d/a"), nullptr);
    ASSERT_FALSE(f.s.snap->MoveFileByPath(ctx, "/r/d/a", "/r"));
    f.tree.events.clear();
    // Dated when the scan asked for the old folder's listing: after the move.
    auto gone = f.Ev(EventAction::Delete, "a", "A", "croot", "r1", kT1.Add(std::chrono::seconds(1)));
    gone->EventType = fsevent::EventType::FullScanEvent;
    gone->ListedElsewhere = listedElsewhere;
    f.Drive(gone);
    EXPECT_EQ(f.s.Get("/r/a") != nullptr, listedElsewhere);
    EXPECT_EQ(f.tree.events.empty(), listedElsewhere);
  }
}

// A scan after a restart lists a file where the cloud holds it now. A file
// the records hold at another place was moved or renamed meanwhile: it
// moves, so no copy stays behind at the old place.
TEST_F(CloudFixture, ScanCreateOfAFileKnownElsewhereIsAMove) {
  struct Case {
    const char* name;
    EventPtr evt;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"moved and renamed", Ev(EventAction::Create, "b", "A", "D"), {"Create", "Move"}, {"Move /r/d/b</r/a"}},
      {"moved and edited",
       Ev(EventAction::Create, "a", "A", "D", "r2"),
       {"Create", "Move", "Modify"},
       {"Move /r/d/a</r/a", "Modify /r/d/a"}},
      {"where the records have it",
       Ev(EventAction::Create, "a", "A", "croot", "r2"),
       {"Create", "Modify"},
       {"Modify /r/a"}},
      {"unknown id", Ev(EventAction::Create, "x", "X", "D"), {"Create"}, {"Create /r/d/x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    c.evt->EventType = fsevent::EventType::FullScanEvent;
    EXPECT_EQ(f.Drive(c.evt), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
  }
}

// The cloud trashed a synced file and made a folder of its name (or the
// reverse); the new item's report may come before the trash's. A new id of
// the other kind at a recorded path: the recorded item is deleted and the
// new one made, so the disk follows. The same id of the other kind, or
// another id of the same kind, is no such replacement.
TEST_F(CloudFixture, ANewItemOfTheOtherKindAtARecordedPathReplacesIt) {
  struct Case {
    const char* name;
    std::string path, id;
    bool dir;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"folder over a file", "a", "N", true, {"Delete /r/a", "Create /r/a"}},
      // A folder's delete goes in for what it held and for itself.
      {"file over a folder", "d", "N", false, {"Delete /r/d", "Delete /r/d", "Create /r/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    EXPECT_EQ(f.Drive(f.Ev(EventAction::Create, c.path, c.id, "croot", "r5", kT1, c.dir)),
              std::vector<std::string>{"Create"});
    EXPECT_EQ(f.tree.Lines(), c.tree);
    auto now = f.s.Get("/r/" + c.path);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->ID, c.id);
    EXPECT_EQ(now->IsDir(), c.dir);
  }
}

// A scan lists items where their records stood when it read the folder's
// records; the engine moved them on since (its own moves, applied while the
// scan ran). Such a listing is older than the records' places and moves
// nothing back; one that found another record there (or none) is a move
// the cloud made.
TEST_F(CloudFixture, AListingOlderThanTheRecordsPlaceMovesNothing) {
  struct Case {
    const char* name;
    bool dir;
    bool listedWhereRecorded;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
    const char* recordAt;
  };
  const Case cases[] = {
      {"folder listed where it was recorded", true, true, {"Create"}, {}, "/r/d/g"},
      {"folder listed elsewhere", true, false, {"Create", "Move"}, {"Move /r/g</r/d/g"}, "/r/g"},
      {"file listed where it was recorded", false, true, {"Create"}, {}, "/r/d/g"},
      {"file listed elsewhere", false, false, {"Create", "Move"}, {"Move /r/g</r/d/g"}, "/r/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto g = f.s.Put("/r/d/g", "G", c.dir);
    g->RevisionID = "r1";
    f.s.Update("/r/d/g", g);
    auto e = f.Ev(EventAction::Create, "g", "G", "croot", "r1", kT1, c.dir);
    e->EventType = fsevent::EventType::FullScanEvent;
    e->ListedWhereRecorded = c.listedWhereRecorded;
    EXPECT_EQ(f.Drive(e), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    if (!c.listedWhereRecorded) continue;  // the move's handling is the processor's next step
    auto at = f.s.Get(c.recordAt);
    EXPECT_TRUE(at && at->ID == "G");
  }
}

// The feed's report of an item's creation, read after a scan moved its
// record to where the cloud renamed it (the record then holds the rename's
// time, its local move maybe still in flight): older than the record, it
// moves nothing back. One as new as the record, or a scan's listing, still
// moves the item.
TEST_F(CloudFixture, AFeedCreateOlderThanTheRecordMovesNothing) {
  struct Case {
    const char* name;
    bool dir;
    fsevent::EventType type;
    runtime::Time at;
    EntryState state;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
    const char* recordAt;
  };
  const auto older = kT0, same = kT1;
  const Case cases[] = {
      {"file, older, move in flight",
       false,
       fsevent::EventType::NotifyEvent,
       older,
       EntryState::WaitToDownload,
       {"Create"},
       {},
       "/r/d/renamed"},
      {"file, older, synced",
       false,
       fsevent::EventType::NotifyEvent,
       older,
       EntryState::Synced,
       {"Create"},
       {},
       "/r/d/renamed"},
      {"folder, older, move in flight",
       true,
       fsevent::EventType::NotifyEvent,
       older,
       EntryState::WaitToDownload,
       {"Create"},
       {},
       "/r/d/renamed"},
      {"file, at the record's time",
       false,
       fsevent::EventType::NotifyEvent,
       same,
       EntryState::WaitToDownload,
       {"Create", "Move"},
       {"Move /r/d/g</r/d/renamed"},
       nullptr},
      {"file, older, listed by a scan",
       false,
       fsevent::EventType::FullScanEvent,
       older,
       EntryState::WaitToDownload,
       {"Create", "Move"},
       {"Move /r/d/g</r/d/renamed"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto g = f.s.Put("/r/d/renamed", "G", c.dir, c.state);
    g->RevisionID = "r1";
    g->RemoteModify = TimeToUnixNano(kT1);
    f.s.Update("/r/d/renamed", g);
    auto e = f.Ev(EventAction::Create, "g", "G", "D", "r1", c.at, c.dir);
    e->EventType = c.type;
    EXPECT_EQ(f.Drive(e), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    if (c.recordAt == nullptr) continue;
    auto at = f.s.Get(c.recordAt);
    EXPECT_TRUE(at && at->ID == "G");
  }
}

// The feed's report of an item's creation read after this engine's own
// move placed its record: the cloud kept the item's time through the move,
// so the report is as old as the record and moves nothing back. A record
// a cloud report placed at that time is the cloud's move and still moves.
TEST_F(CloudFixture, AFeedCreateAsOldAsTheEnginesOwnMoveMovesNothing) {
  struct Case {
    const char* name;
    bool dir;
    entity::EntrySource source;
    std::vector<std::string> actions;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"folder moved here", true, entity::EntrySource::FromOperation, {"Create"}, {}},
      {"file moved here", false, entity::EntrySource::FromOperation, {"Create"}, {}},
      {"folder a cloud report placed",
       true,
       entity::EntrySource::FromEvent,
       {"Create", "Move"},
       {"Move /r/d/g</r/d/moved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto g = f.s.Put("/r/d/moved", "G", c.dir);
    g->RevisionID = "r1";
    g->RemoteModify = TimeToUnixNano(kT1);
    g->Source = c.source;
    f.s.Update("/r/d/moved", g);
    auto e = f.Ev(EventAction::Create, "g", "G", "D", "r1", kT1, c.dir);
    e->EventType = fsevent::EventType::NotifyEvent;
    EXPECT_EQ(f.Drive(e), c.actions);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    if (!c.tree.empty()) continue;
    auto at = f.s.Get("/r/d/moved");
    EXPECT_TRUE(at && at->ID == "G");
  }
}

// The feed's report of the cloud's rename that made a conflict, read after
// the engine set the folder aside under its conflict name (the record took
// that rename's later time; its move here still in flight): older than
// the record, it moves nothing back. One as new as the record still moves
// the folder, and so does any later one, or the engine's own retry of the
// move (it keeps the move's time).
TEST_F(CloudFixture, AFeedRenameOlderThanARecordStillToComeDownMovesNothing) {
  struct Case {
    const char* name;
    runtime::Time at;
    EventAction action;
    std::vector<std::string> tree;
    const char* recordAt;
    fsevent::EventType type = fsevent::EventType::NotifyEvent;
  };
  const runtime::Time later = runtime::Time::FromUnix(1'700'000'200);
  const Case cases[] = {
      {"rename, older", kT0, EventAction::Rename, {}, "/r/n(cloud)"},
      {"move, older", kT0, EventAction::Move, {}, "/r/n(cloud)"},
      {"rename, at the record's time", kT1, EventAction::Rename, {"Rename /r/n</r/n(cloud)"}, "/r/n"},
      {"rename, later", later, EventAction::Rename, {"Rename /r/n</r/n(cloud)"}, "/r/n"},
      {"rename, older, retried",
       kT0,
       EventAction::Rename,
       {"Rename /r/n</r/n(cloud)"},
       "/r/n",
       fsevent::EventType::RetryEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    auto n = f.s.Put("/r/n(cloud)", "N", true, EntryState::Downloading);
    n->RemoteModify = TimeToUnixNano(kT1);
    f.s.Update("/r/n(cloud)", n);
    auto e = f.Ev(c.action, "n", "N", "croot", "", c.at, true);
    e->EventType = c.type;
    f.Drive(e);
    EXPECT_EQ(f.tree.Lines(), c.tree);
    auto at = f.s.Get(c.recordAt);
    EXPECT_TRUE(at && at->ID == "N");
  }
}

// A scan after a pause lists folders whose names went round a cycle in the
// cloud (a swap through a spare name, a rotation, one name taken over from
// a trashed folder), then reports the records under the old names gone.
// Each folder moves with its id, the one in the way stepping aside until
// its own listing comes; one that is listed nowhere is deleted.
TEST_F(CloudFixture, ScanOfFolderNamesGoneRoundACycleMovesEachFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> listed;  // {name, id}, in scan order
    std::vector<std::pair<std::string, std::string>> gone;    // the records reported gone
    std::map<std::string, std::string> ids;                   // path at the end: id ("" none)
    std::vector<std::string> tree;
  };
  std::vector<Case> cases = {
      {"swap",
       {{"d", "E"}, {"e", "D"}},
       {{"d", "D"}, {"e", "E"}},
       {{"/r/d", "E"}, {"/r/e", "D"}},
       {"Rename /r/d.~cycle-D</r/d", "Move /r/d</r/e", "Move /r/e</r/d.~cycle-D"}},
      {"rotation",
       {{"d", "F"}, {"e", "D"}, {"f", "E"}},
       {{"d", "D"}, {"e", "E"}, {"f", "F"}},
       {{"/r/d", "F"}, {"/r/e", "D"}, {"/r/f", "E"}},
       {"Rename /r/d.~cycle-D</r/d", "Move /r/d</r/f", "Rename /r/e.~cycle-E</r/e", "Move /r/e</r/d.~cycle-D",
        "Move /r/f</r/e.~cycle-E"}},
      {"a name taken from a trashed folder",
       {{"e", "D"}},
       {{"d", "D"}, {"e", "E"}},
       {{"/r/d", ""}, {"/r/e", "D"}},
       // A folder's delete goes in for what it held and for itself.
       {"Rename /r/e.~cycle-E</r/e", "Move /r/e</r/d", "Delete /r/e.~cycle-E", "Delete /r/e.~cycle-E"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld f;
    f.s.Put("/r/f", "F", true);
    auto scanned = [&](EventAction action, const std::string& name, const std::string& id) {
      auto e = f.Ev(action, name, id, "croot", "", kT1, true);
      e->EventType = fsevent::EventType::FullScanEvent;
      f.Drive(e);
    };
    for (const auto& [name, id] : c.listed) scanned(EventAction::Create, name, id);
    for (const auto& [name, id] : c.gone) scanned(EventAction::Delete, name, id);
    for (const auto& [path, id] : c.ids) {
      auto e = f.s.Get(path);
      EXPECT_EQ(e ? e->ID : "", id) << path;
    }
    std::vector<std::string> lines;
    for (const auto& l : f.tree.Lines())
      if (!l.starts_with("NoOp")) lines.push_back(l);
    EXPECT_EQ(lines, c.tree);
  }
}

TEST_F(CloudFixture, NamesThatLeaveTheirFolderAreRefused) {
  const std::vector<std::string> bad = {"", ".", "..", "x/y", "../../etc", std::string("a\0b", 3)};
  const std::vector<EventAction> actions = {EventAction::Create, EventAction::Rename, EventAction::Move,
                                            EventAction::Modify};
  for (const auto& name : bad) {
    for (auto action : actions) {
      SCOPED_TRACE(std::string(fsevent::String(action)) + " '" + name + "'");
      auto evt = Ev(action, name, action == EventAction::Create ? "N" : "A", "D");
      auto res = HandleByAction(h, ctx, evt, tree);
      ASSERT_TRUE(res);
      EXPECT_EQ(*res, nullptr);
    }
  }
  EXPECT_TRUE(tree.events.empty());
  EXPECT_NE(s.Get("/r/a"), nullptr);
  auto kids = s.snap->GetChildrenByParentPath(ctx, "/r/d");
  ASSERT_TRUE(kids);
  EXPECT_TRUE(kids->empty());
  int warnings = 0;
  for (const auto& r : logs.sink().Records()) warnings += r.value("Message", "") == "UnsafeCloudName";
  EXPECT_EQ(warnings, 24);
}

TEST(CloudEntryBuilder, TakesEveryFieldFromTheEvent) {
  auto evt = CloudEv(EventAction::Create, "n", "F", "P", true, {4, 2});
  evt->DriveID = "drv";
  evt->RevisionID = "rv";
  evt->Size = 12;
  evt->Hash = "H";
  evt->CloudModifyTime = kT1;
  evt->LocalModifyTime = kT0;
  auto old = std::make_shared<RemoteSnapshotEntry>();
  old->Crc64 = "c";
  old->TaskID = "t";
  auto e = GetRemoteEntry(*evt, old);
  EXPECT_EQ(e->ID, "F");
  EXPECT_EQ(e->ParentID, "P");
  EXPECT_EQ(e->Name, "n");
  EXPECT_EQ(e->DisplayName, "n");
  EXPECT_EQ(e->DriveID, "drv");
  EXPECT_EQ(e->RevisionID, "rv");
  EXPECT_EQ(e->Size, 12);
  EXPECT_EQ(e->Type, entity::EntryType::Dir);
  EXPECT_EQ(e->Hash, "H");
  EXPECT_EQ(e->RemoteModify, TimeToUnixNano(kT1));
  EXPECT_EQ(e->LocalModify, TimeToUnixNano(kT0));
  EXPECT_EQ(e->State, EntryState::Downloading);
  EXPECT_EQ(e->SeqID, (SequenceID{4, 2}));
  EXPECT_EQ(e->Crc64, "");
  EXPECT_EQ(e->TaskID, "");
}

}  // namespace
}  // namespace sylvane::eventhandler
