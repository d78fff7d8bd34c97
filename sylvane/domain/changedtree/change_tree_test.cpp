#include "sylvane/domain/changedtree/change_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/changedtree/change_tree_test_util.h"

namespace sylvane::changedtree {
namespace {

using fsevent::EventAction;
using testutil::Ev;
using testutil::Flat;
using V = std::vector<std::string>;

const runtime::Context ctx;
const std::string R = "/r";

enum class Row { None, Create, Delete, Rename, Move, Modify, NoOp };
enum class Col { Create, Modify, Delete, Rename, Move };

const char* RowName(Row r) {
  static const char* names[] = {"none", "Create", "Delete", "Rename", "Move", "Modify", "NoOp"};
  return names[static_cast<int>(r)];
}

// Events that leave an entry holding an event of the row's action at /r/p.
std::vector<EventPtr> Prior(Row row, fsevent::EventSource src) {
  switch (row) {
    case Row::None:
      return {};
    case Row::Create:
      return {Ev(EventAction::Create, "/r/p", "", false, src)};
    case Row::Delete:
      return {Ev(EventAction::Delete, "/r/p", "", false, src)};
    case Row::Rename:
      return {Ev(EventAction::Rename, "/r/p", "/r/o", false, src)};
    case Row::Move:
      return {Ev(EventAction::Move, "/r/p", "/r/m/p", false, src)};
    case Row::Modify:
      return {Ev(EventAction::Modify, "/r/p", "", false, src)};
    case Row::NoOp:  // a parent entry made for a move below it
      return {Ev(EventAction::Create, "/r/a", "", false, src), Ev(EventAction::Move, "/r/p/z", "/r/a", false, src)};
  }
  return {};
}

EventPtr Incoming(Col col, fsevent::EventSource src) {
  switch (col) {
    case Col::Create:
      return Ev(EventAction::Create, "/r/p", "", false, src);
    case Col::Modify:
      return Ev(EventAction::Modify, "/r/p", "", false, src);
    case Col::Delete:
      return Ev(EventAction::Delete, "/r/p", "", false, src);
    case Col::Rename:
      return Ev(EventAction::Rename, "/r/q", "/r/p", false, src);
    case Col::Move:
      return Ev(EventAction::Move, "/r/d/p", "/r/p", false, src);
  }
  return nullptr;
}

struct Cell {
  Row row;
  Col col;
  V want;
};

// Rows: what stands at the looked-up path; columns: the incoming event.
const std::vector<Cell> kLocalTable = {
    {Row::None, Col::Create, {"p:Create"}},
    {Row::None, Col::Modify, {"p:Modify"}},
    {Row::None, Col::Delete, {"p:Delete"}},
    {Row::None, Col::Rename, {"q:Rename</r/p"}},
    {Row::None, Col::Move, {"d/p:Move</r/p"}},
    {Row::Create, Col::Create, {"p:Create"}},
    {Row::Create, Col::Modify, {"p:Create"}},
    {Row::Create, Col::Delete, {}},
    {Row::Create, Col::Rename, {"q:Create"}},
    {Row::Create, Col::Move, {"d/p:Create", "d:NoOp"}},
    {Row::Delete, Col::Create, {"p:Create"}},
    {Row::Delete, Col::Modify, {"p:Modify"}},
    {Row::Delete, Col::Delete, {"p:Delete"}},
    {Row::Delete, Col::Rename, {"q:Rename</r/p"}},
    {Row::Delete, Col::Move, {"d/p:Move</r/p", "d:NoOp"}},
    {Row::Rename, Col::Create, {"o:Delete", "p:Create"}},
    {Row::Rename, Col::Modify, {"o:Delete", "p:Modify"}},
    {Row::Rename, Col::Delete, {"o:Delete"}},
    {Row::Rename, Col::Rename, {"q:Rename</r/o"}},
    {Row::Rename, Col::Move, {"d/p:Move</r/o", "d:NoOp"}},
    {Row::Move, Col::Create, {"m/p:Delete", "p:Create"}},
    {Row::Move, Col::Modify, {"m/p:Delete", "p:Modify"}},
    {Row::Move, Col::Delete, {"m/p:Delete", "m:NoOp"}},
    {Row::Move, Col::Rename, {"q:Move</r/m/p"}},
    {Row::Move, Col::Move, {"d/p:Move</r/m/p", "d:NoOp"}},
    {Row::Modify, Col::Create, {"p:Create"}},
    {Row::Modify, Col::Modify, {"p:Modify"}},
    {Row::Modify, Col::Delete, {"p:Delete"}},
    {Row::Modify, Col::Rename, {"p:Delete", "q:Modify"}},
    {Row::Modify, Col::Move, {"d/p:Modify", "d:NoOp", "p:Delete"}},
    {Row::NoOp, Col::Create, {"p/z:Create", "p:Create"}},
    {Row::NoOp, Col::Modify, {"p/z:Create", "p:Modify"}},
    {Row::NoOp, Col::Delete, {"p/z:Create", "p:Delete"}},
    {Row::NoOp, Col::Rename, {"q/z:Create", "q:Rename</r/p"}},
    {Row::NoOp, Col::Move, {"d/p/z:Create", "d/p:Move</r/p", "d:NoOp"}},
};

// The cloud side differs only where an entry holds a rename or a move and a
// Create comes; a file changed after its rename or move empties its old
// place as on the local side, so the local file there does not stay behind.
std::vector<Cell> RemoteTable() {
  std::vector<Cell> t = kLocalTable;
  for (auto& c : t) {
    if (c.row == Row::Rename && c.col == Col::Create) c.want = {"p:Create"};
    if (c.row == Row::Move && c.col == Col::Create) c.want = {"p:Move</r/m/p"};
  }
  return t;
}

const char* ColName(Col c) {
  static const char* names[] = {"Create", "Modify", "Delete", "Rename", "Move"};
  return names[static_cast<int>(c)];
}

TEST(LocalChangeTree, EveryCellOfTheRuleTable) {
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto& cell : kLocalTable) {
    auto tree = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
    for (auto& e : Prior(cell.row, fsevent::EventSource::Local)) tree->AddNodeByEvent(ctx, e);
    tree->AddNodeByEvent(ctx, Incoming(cell.col, fsevent::EventSource::Local));
    EXPECT_EQ(Flat(*tree, R), cell.want) << RowName(cell.row) << " x " << ColName(cell.col);
  }
}

TEST(RemoteChangeTree, EveryCellOfTheRuleTable) {
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto& cell : RemoteTable()) {
    auto tree = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    for (auto& e : Prior(cell.row, fsevent::EventSource::Cloud)) tree->AddNodeByEvent(ctx, e);
    tree->AddNodeByEvent(ctx, Incoming(cell.col, fsevent::EventSource::Cloud));
    EXPECT_EQ(Flat(*tree, R), cell.want) << RowName(cell.row) << " x " << ColName(cell.col);
  }
}

struct LocalChangeTreeFixture : ::testing::Test {
  sylvane::testutil::ScopedLogCapture logs;
  std::shared_ptr<LocalChangeTree> tree = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
  void Fold(const EventPtr& e) { tree->AddNodeByEvent(ctx, e); }
  std::shared_ptr<LocalChangeEntry> At(const std::string& p) {
    auto r = tree->BaseTree().LoadEntryByPath(ctx, p, nullptr);
    return r ? *r : nullptr;
  }
};

TEST_F(LocalChangeTreeFixture, RootHoldsANoOpDirectoryEvent) {
  auto root = At(R);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, R);
  EXPECT_EQ(root->Event->Action, EventAction::NoOp);
  EXPECT_EQ(root->Event->FileID, "inode-1");
  EXPECT_TRUE(root->Event->IsDir());
  EXPECT_EQ(logs.sink().Records().front()["Message"], "NewLocalChangeTree");
  Fold(Ev(EventAction::Delete, R));
  EXPECT_EQ(At(R)->Event->Action, EventAction::NoOp);
  Fold(Ev(EventAction::Create, R, "", true));
  EXPECT_EQ(At(R)->Event->Action, EventAction::Create);
}

// The entry replaces the one at the path as it stands, without the rule
// table; a path the tree does not hold is refused.
TEST_F(LocalChangeTreeFixture, UpdateEntryPathStoresTheEntryAsGiven) {
  Fold(Ev(EventAction::Create, "/r/a"));
  auto modify = Ev(EventAction::Modify, "/r/a");
  auto entry = NewLocalChangeEntry(modify);
  entry->Name = "a";
  ASSERT_FALSE(tree->UpdateEntryPath(ctx, "/r/a", entry));
  EXPECT_EQ(tree->EventAt(ctx, "/r/a"), modify);
  EXPECT_EQ(Flat(*tree, R), (V{"a:Modify"}));
  auto other = NewLocalChangeEntry(Ev(EventAction::Create, "/r/none"));
  other->Name = "none";
  EXPECT_TRUE(tree->UpdateEntryPath(ctx, "/r/none", other));
  EXPECT_EQ(tree->EventAt(ctx, "/r/none"), nullptr);
}

TEST_F(LocalChangeTreeFixture, PlaceholdersGiveWayToTheirFolder) {
  Fold(Ev(EventAction::Create, "/r/x/y/f"));
  EXPECT_FALSE(At("/r/x"));
  Fold(Ev(EventAction::Create, "/r/x", "", true));
  ASSERT_TRUE(At("/r/x"));
  EXPECT_EQ(Flat(*tree, R), (V{"x/y/f:Create", "x:Create"}));
}

TEST_F(LocalChangeTreeFixture, IdentityAcrossFolds) {
  Fold(Ev(EventAction::Delete, "/r/a"));
  const std::string id = At("/r/a")->ID;
  auto create = Ev(EventAction::Create, "/r/a");
  Fold(create);
  EXPECT_EQ(At("/r/a")->ID, id);
  EXPECT_EQ(At("/r/a")->Event, create);

  Fold(Ev(EventAction::Create, "/r/b"));
  const std::string before = At("/r/b")->ID;
  auto modify = Ev(EventAction::Modify, "/r/b");
  modify->Size = 5;
  Fold(modify);
  auto b = At("/r/b");
  EXPECT_NE(b->ID, before);
  EXPECT_NE(b->Event, modify);
  EXPECT_EQ(b->Event->Action, EventAction::Create);
  EXPECT_EQ(b->Event->Size, 5);
  EXPECT_EQ(modify->Action, EventAction::Modify);
}

TEST_F(LocalChangeTreeFixture, ChainsOfRenamesKeepTheFirstPlace) {
  Fold(Ev(EventAction::Rename, "/r/b", "/r/a"));
  Fold(Ev(EventAction::Rename, "/r/c", "/r/b"));
  EXPECT_EQ(Flat(*tree, R), V{"c:Rename</r/a"});
  Fold(Ev(EventAction::Move, "/r/d/c", "/r/c"));
  EXPECT_EQ(Flat(*tree, R), (V{"d/c:Move</r/a", "d:NoOp"}));
}

// Where a file's move stands in the pass, by its number: along with the
// folder it moved into, and on through a rename of its own; none once the
// file is gone again or the move came from a folder.
TEST_F(LocalChangeTreeFixture, MovedFileAtFollowsTheMoveOfItsNumber) {
  auto numbered = [](EventAction a, std::string path, std::string from, std::string id, bool dir = false) {
    auto e = Ev(a, std::move(path), std::move(from), dir);
    e->FileID = std::move(id);
    return e;
  };
  EXPECT_EQ(tree->MovedFileAt(ctx, "7"), "");
  Fold(numbered(EventAction::Move, "/r/d/a", "/r/a", "7"));
  EXPECT_EQ(tree->MovedFileAt(ctx, "7"), "/r/d/a");
  Fold(numbered(EventAction::Rename, "/r/e", "/r/d", "5", true));
  EXPECT_EQ(tree->MovedFileAt(ctx, "7"), "/r/e/a");
  Fold(numbered(EventAction::Rename, "/r/e/b", "/r/e/a", "7"));
  EXPECT_EQ(tree->MovedFileAt(ctx, "7"), "/r/e/b");
  EXPECT_EQ(tree->MovedFileAt(ctx, "5"), "");
  EXPECT_EQ(tree->MovedFileAt(ctx, "8"), "");
  Fold(numbered(EventAction::Delete, "/r/e/b", "", "7"));
  EXPECT_EQ(tree->MovedFileAt(ctx, "7"), "");
}

TEST_F(LocalChangeTreeFixture, ModifyThenMoveLeavesADeleteBehind) {
  auto modify = Ev(EventAction::Modify, "/r/a");
  Fold(modify);
  Fold(Ev(EventAction::Move, "/r/d/a", "/r/a"));
  EXPECT_EQ(Flat(*tree, R), (V{"a:Delete", "d/a:Modify", "d:NoOp"}));
  EXPECT_EQ(modify->Action, EventAction::Modify);
  bool logged = false;
  for (const auto& r : logs.sink().Records())
    if (r["Message"] == "LocalEventChange") logged = r["FromAction"] == "Move" && r["ToAction"] == "Delete";
  EXPECT_TRUE(logged);
}

TEST_F(LocalChangeTreeFixture, DeleteAfterRenameGoesBackToTheOldPath) {
  auto rename = Ev(EventAction::Rename, "/r/b", "/r/a");
  rename->Size = 42;
  rename->FileID = "ino-7";
  Fold(rename);
  auto del = Ev(EventAction::Delete, "/r/b");
  Fold(del);
  auto a = At("/r/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Event, del);
  EXPECT_EQ(del->Path, "/r/a");
  EXPECT_EQ(del->Name, "a");
  EXPECT_EQ(del->Size, 42);
  EXPECT_EQ(del->FileID, "ino-7");
  EXPECT_FALSE(At("/r/b"));
}

TEST_F(LocalChangeTreeFixture, DeleteAfterMoveWithNewNameGoesBack) {
  Fold(Ev(EventAction::Move, "/r/d2/b", "/r/d1/a"));
  auto del = Ev(EventAction::Delete, "/r/d2/b");
  Fold(del);
  auto a = At("/r/d1/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "a");
  EXPECT_EQ(del->Path, "/r/d1/a");
  // d2 was only ever a placeholder: it is not an entry.
  EXPECT_EQ(Flat(*tree, R), (V{"d1/a:Delete", "d1:NoOp"}));
}

TEST_F(LocalChangeTreeFixture, RenameInPlaceMakesNoFollowUp) {
  Fold(Ev(EventAction::Rename, "/r/a", "/r/a"));
  Fold(Ev(EventAction::Create, "/r/a"));
  EXPECT_EQ(Flat(*tree, R), V{"a:Create"});
}

TEST_F(LocalChangeTreeFixture, RenameOntoAnEntryKeepsTheSource) {
  Fold(Ev(EventAction::Modify, "/r/a"));
  Fold(Ev(EventAction::Create, "/r/b"));
  Fold(Ev(EventAction::Rename, "/r/b", "/r/a"));
  // The entry at b takes the rename, adjusted by a's Modify (and a Delete
  // follows for a, folded over a's Modify).
  EXPECT_EQ(Flat(*tree, R), (V{"a:Delete", "b:Modify"}));
}

// A folder removed after a rename inside it: the rename's delete goes back
// to the old name under a placeholder of the folder, and the folder's own
// delete then takes that placeholder, or the folder would stay in the cloud.
TEST_F(LocalChangeTreeFixture, FolderDeleteTakesThePlaceholderOfARenamedItemsDelete) {
  Fold(Ev(EventAction::Rename, "/r/d/b", "/r/d/a"));
  Fold(Ev(EventAction::Delete, "/r/d/b"));
  EXPECT_EQ(Flat(*tree, R), (V{"d/a:Delete", "d:NoOp"}));
  Fold(Ev(EventAction::Delete, "/r/d", "", true));
  EXPECT_EQ(Flat(*tree, R), (V{"d/a:Delete", "d:Delete"}));
  EXPECT_TRUE(At("/r/d")->Event->IsDir());
}

// A file renamed or moved, its folder renamed around it in the same pass,
// then the file deleted: the delete goes back to the file's old name in the
// folder's new place (where the folder's rename leaves it), on both sides.
// Folded at the file's stale place it was lost and the file stayed.
// A cloud file that took a path's place is reported there (as an edit of
// another id) before the delete of the file that stood there: it stays, as
// the place's create. The same file's edit and delete are still its delete.
TEST(RemoteChangeTree, DeleteOfTheFileAnotherReplacedKeepsTheNewOne) {
  struct Case {
    const char* what;
    const char* editedID;
    V want;
  };
  const std::vector<Case> cases = {
      {"another file took the place", "B", {"f:Create"}},
      {"the same file edited, then deleted", "A", {"f:Delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    auto edit = Ev(EventAction::Modify, "/r/f", "", false, fsevent::EventSource::Cloud);
    edit->FileID = c.editedID;
    remote->AddNodeByEvent(ctx, edit);
    auto gone = Ev(EventAction::Delete, "/r/f", "", false, fsevent::EventSource::Cloud);
    gone->FileID = "A";
    remote->AddNodeByEvent(ctx, gone);
    EXPECT_EQ(Flat(*remote, R), c.want);
    auto held = remote->BaseTree().LoadEntryByPath(ctx, "/r/f", nullptr);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->Event->FileID, c.editedID);
  }
}

// The cloud deleted a file and made a new one at its name in one pass: the
// create takes the place and tells which item the delete took and when, for
// the local copy of that item to be judged against. A create of the same
// item (its delete undone) replaces nothing.
TEST(RemoteChangeTree, CreateOverADeleteTellsWhatTheDeleteTook) {
  struct Case {
    const char* what;
    const char* madeID;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"another file at the name", "B", "A"},
      {"the same file again", "A", ""},
  };
  const auto deletedAt = runtime::Time::FromUnix(1'700'000'100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    auto gone = Ev(EventAction::Delete, "/r/f", "", false, fsevent::EventSource::Cloud);
    gone->FileID = "A";
    gone->CloudModifyTime = deletedAt;
    remote->AddNodeByEvent(ctx, gone);
    auto made = Ev(EventAction::Create, "/r/f", "", false, fsevent::EventSource::Cloud);
    made->FileID = c.madeID;
    remote->AddNodeByEvent(ctx, made);
    EXPECT_EQ(Flat(*remote, R), V{"f:Create"});
    auto held = remote->BaseTree().LoadEntryByPath(ctx, "/r/f", nullptr);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->Event->ReplacedFileID, c.replaced);
    EXPECT_EQ((*held)->Event->ReplacedDeletedAt, c.replaced.empty() ? runtime::Time() : deletedAt);
  }
}

// A cloud file that took a path's place is reported there (as an edit of
// another id) before the move of the file that stood there: it stays, as
// the place's create, and the move starts from the emptied place, also
// when the mover moves on. The same file's edit and move still empty the
// old place.
TEST(RemoteChangeTree, MoveAwayFromAPlaceAnotherFileTookKeepsTheNewOne) {
  struct Step {
    EventAction action;
    const char* to;
    const char* from;
  };
  struct Case {
    const char* what;
    const char* editedID;
    std::vector<Step> away;  // the steps of file A, which stood at /r/f
    V want;
  };
  const std::vector<Case> cases = {
      {"moved, another file took the place",
       "B",
       {{EventAction::Move, "/r/d/f", "/r/f"}},
       {"d/f:Move</r/f", "f:Create"}},
      {"renamed, another file took the place",
       "B",
       {{EventAction::Rename, "/r/g", "/r/f"}},
       {"f:Create", "g:Rename</r/f"}},
      {"moved and renamed on, another file took the place",
       "B",
       {{EventAction::Move, "/r/d/f", "/r/f"}, {EventAction::Rename, "/r/d/h", "/r/d/f"}},
       {"d/h:Move</r/f", "f:Create"}},
      {"the same file edited, then moved",
       "A",
       {{EventAction::Move, "/r/d/f", "/r/f"}},
       {"d/f:Modify", "d:NoOp", "f:Delete"}},
      {"the same file edited, then renamed", "A", {{EventAction::Rename, "/r/g", "/r/f"}}, {"f:Delete", "g:Modify"}},
      // Two devices' moves of the file, the later answered last: it ends
      // edited where it was, the place in between emptied.
      {"the same file edited, moved, then moved back",
       "A",
       {{EventAction::Move, "/r/d/f", "/r/f"}, {EventAction::Move, "/r/f", "/r/d/f"}},
       {"d/f:Delete", "d:NoOp", "f:Modify"}},
      {"the same file edited, renamed, then renamed back",
       "A",
       {{EventAction::Rename, "/r/g", "/r/f"}, {EventAction::Rename, "/r/f", "/r/g"}},
       {"f:Modify", "g:Delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    auto edit = Ev(EventAction::Modify, "/r/f", "", false, fsevent::EventSource::Cloud);
    edit->FileID = c.editedID;
    remote->AddNodeByEvent(ctx, edit);
    for (const auto& step : c.away) {
      auto away = Ev(step.action, step.to, step.from, false, fsevent::EventSource::Cloud);
      away->FileID = "A";
      remote->AddNodeByEvent(ctx, away);
    }
    EXPECT_EQ(Flat(*remote, R), c.want);
    auto held = remote->BaseTree().LoadEntryByPath(ctx, "/r/f", nullptr);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->Event->FileID, c.editedID);
  }
}

// Cloud items renamed round a chain of names (e to c, d to e) after c was
// deleted, reported late (a scan, in a pass that holds c's delete already):
// e, listed at its new name after d was listed at e's, stepped aside under
// its spare name, and lands from there on the deleted name. The changes
// fold as they do reported in the order they were made: c's delete stands
// as the place the item lands on anew, e's place is deleted in turn, and no
// spare name stays in the tree.
TEST(RemoteChangeTree, AParkedItemLandingOnADeletedNameFoldsAsInTheOrderMade) {
  const auto cloud = [](EventAction action, const std::string& path, const std::string& from, bool dir,
                        const std::string& id) {
    auto e = Ev(action, path, from, dir, fsevent::EventSource::Cloud);
    e->FileID = id;
    return e;
  };
  struct Case {
    const char* what;
    bool dir;
    V want;
  };
  const std::vector<Case> cases = {
      // A file's content comes whole; a folder keeps its source for the
      // resolver.
      {"a file", false, {"c:Create", "d:Delete", "e:Create"}},
      {"a folder", true, {"c:Create</r/e", "d:Delete", "e:Create</r/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inOrder = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    inOrder->AddNodeByEvent(ctx, cloud(EventAction::Delete, "/r/c", "", c.dir, "C"));
    inOrder->AddNodeByEvent(ctx, cloud(EventAction::Rename, "/r/c", "/r/e", c.dir, "E"));
    inOrder->AddNodeByEvent(ctx, cloud(EventAction::Rename, "/r/e", "/r/d", c.dir, "D"));
    ASSERT_EQ(Flat(*inOrder, R), c.want);

    auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    remote->AddNodeByEvent(ctx, cloud(EventAction::Delete, "/r/c", "", c.dir, "C"));
    remote->AddNodeByEvent(ctx, cloud(EventAction::Rename, "/r/e.~cycle-E", "/r/e", c.dir, "E"));
    remote->AddNodeByEvent(ctx, cloud(EventAction::Rename, "/r/e", "/r/d", c.dir, "D"));
    remote->AddNodeByEvent(ctx, cloud(EventAction::Rename, "/r/c", "/r/e.~cycle-E", c.dir, "E"));
    EXPECT_EQ(Flat(*remote, R), c.want);
  }
}

// Folds events made for one side into a new change tree of that side: the
// flat tree, and how many folds logged a failure.
struct Folded {
  V flat;
  long failed;
};
Folded FoldOnSide(fsevent::EventSource source, const std::vector<EventPtr>& events,
                  sylvane::testutil::ScopedLogCapture& logs) {
  const bool cloud = source == fsevent::EventSource::Cloud;
  auto local = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
  auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  const auto before = static_cast<long>(logs.sink().Messages().size());
  for (const auto& e : events) {
    if (cloud) {
      remote->AddNodeByEvent(ctx, e);
    } else {
      local->AddNodeByEvent(ctx, e);
    }
  }
  auto msgs = logs.sink().Messages();
  return {cloud ? Flat(*remote, R) : Flat(*local, R),
          std::count(msgs.begin() + before, msgs.end(), "AddNodeByEventErr")};
}

using Make = EventPtr (*)(fsevent::EventSource);

// Steps made on either side, one file and one folder id, folded into a tree
// of that side.
struct StepsCase {
  const char* what;
  std::vector<Make> steps;
  V want;
};

void ExpectFoldsOnBothSides(const std::vector<StepsCase>& cases) {
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto source : {fsevent::EventSource::Local, fsevent::EventSource::Cloud}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source == fsevent::EventSource::Cloud ? "cloud: " : "local: ") + c.what);
      std::vector<EventPtr> events;
      for (auto make : c.steps) events.push_back(make(source));
      for (const auto& e : events) e->FileID = e->IsDir() ? "D" : "F";
      const auto folded = FoldOnSide(source, events, logs);
      EXPECT_EQ(folded.flat, c.want);
      EXPECT_EQ(folded.failed, 0);
    }
  }
}

TEST(ChangeTreeBothSides, DeleteAfterARenameInsideAFolderRenamedInThePass) {
  struct Case {
    const char* what;
    std::vector<EventPtr (*)(fsevent::EventSource)> prior;
    const char* deleted;
    V want;
    const char* deletePath;
  };
  const std::vector<Case> cases = {
      {"renamed, then its folder",
       {[](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/d/b", "/r/d/a", false, s); },
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e", "/r/d", true, s); }},
       "/r/e/b",
       {"e/a:Delete", "e:Rename</r/d"},
       "/r/e/a"},
      {"its folder renamed, then the file",
       {[](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e", "/r/d", true, s); },
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e/b", "/r/e/a", false, s); }},
       "/r/e/b",
       {"e/a:Delete", "e:Rename</r/d"},
       "/r/e/a"},
      {"moved, then the folder it went into",
       {[](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/b", "/r/d/a", false, s); },
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/n", "/r/m", true, s); }},
       "/r/n/b",
       {"d/a:Delete", "d:NoOp", "n:Rename</r/m"},
       "/r/d/a"},
  };
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto source : {fsevent::EventSource::Local, fsevent::EventSource::Cloud}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source == fsevent::EventSource::Cloud ? "cloud: " : "local: ") + c.what);
      std::vector<EventPtr> events;
      for (auto make : c.prior) events.push_back(make(source));
      auto del = Ev(EventAction::Delete, c.deleted, "", false, source);
      events.push_back(del);
      const auto folded = FoldOnSide(source, events, logs);
      EXPECT_EQ(folded.flat, c.want);
      EXPECT_EQ(del->Path, c.deletePath);
      EXPECT_EQ(folded.failed, 0);
    }
  }
}

// A file moved out of its folder, the folder renamed or moved in the same
// pass (before the file's move or after it), then the file deleted: the
// delete goes back to the file's old name in the folder's new place, where
// the folder's rename leaves the file. Filed under the folder's old name it
// found nothing once the folder had moved, and the file stayed.
TEST(ChangeTreeBothSides, DeleteAfterAMoveOutOfAFolderThatMovedInThePass) {
  struct Case {
    const char* what;
    std::vector<Make> steps;
    const char* deleted;
    V want;
    const char* deletePath;
  };
  const Make moveOut = [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/d/a", false, s); };
  const Make renameFolder = [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e", "/r/d", true, s); };
  const std::vector<Case> cases = {
      {"moved out, then its folder renamed",
       {moveOut, renameFolder},
       "/r/m/a",
       {"e/a:Delete", "e:Rename</r/d"},
       "/r/e/a"},
      {"its folder renamed, then moved out",
       {renameFolder, [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/e/a", false, s); }},
       "/r/m/a",
       {"e/a:Delete", "e:Rename</r/d"},
       "/r/e/a"},
      {"moved out under a new name, then its folder renamed",
       {[](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/b", "/r/d/a", false, s); }, renameFolder},
       "/r/m/b",
       {"e/a:Delete", "e:Rename</r/d"},
       "/r/e/a"},
      {"moved out, then its folder moved after it",
       {moveOut, [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/d", "/r/d", true, s); }},
       "/r/m/a",
       {"m/d/a:Delete", "m/d:Move</r/d", "m:NoOp"},
       "/r/m/d/a"},
      {"moved out, then the folder above its folder renamed",
       {[](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/p/d/a", false, s); },
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/q", "/r/p", true, s); }},
       "/r/m/a",
       {"q/d/a:Delete", "q/d:NoOp", "q:Rename</r/p"},
       "/r/q/d/a"},
  };
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto source : {fsevent::EventSource::Local, fsevent::EventSource::Cloud}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source == fsevent::EventSource::Cloud ? "cloud: " : "local: ") + c.what);
      std::vector<EventPtr> events;
      for (auto make : c.steps) events.push_back(make(source));
      auto del = Ev(EventAction::Delete, c.deleted, "", false, source);
      events.push_back(del);
      for (const auto& e : events) e->FileID = e->IsDir() ? "D" : "F";
      const auto folded = FoldOnSide(source, events, logs);
      EXPECT_EQ(folded.flat, c.want);
      EXPECT_EQ(del->Path, c.deletePath);
      EXPECT_EQ(folded.failed, 0);
    }
  }
}

// The same for an edit after the move or rename: the edit lands at the new
// place and the old place is emptied where the folder's rename leaves it.
// Emptied under the folder's old name, the old copy stayed beside the edit.
TEST(ChangeTreeBothSides, EditAfterAMoveOutOfAFolderThatMovedInThePass) {
  const Make renameFolder = [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e", "/r/d", true, s); };
  const Make editMoved = [](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/m/a", "", false, s); };
  const std::vector<StepsCase> cases = {
      {"moved out, its folder renamed, edited",
       {[](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/d/a", false, s); }, renameFolder,
        editMoved},
       {"e/a:Delete", "e:Rename</r/d", "m/a:Modify"}},
      {"its folder renamed, moved out, edited",
       {renameFolder, [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/e/a", false, s); },
        editMoved},
       {"e/a:Delete", "e:Rename</r/d", "m/a:Modify"}},
      {"renamed, its folder renamed, edited",
       {[](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/d/b", "/r/d/a", false, s); }, renameFolder,
        [](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/e/b", "", false, s); }},
       {"e/a:Delete", "e/b:Modify", "e:Rename</r/d"}},
  };
  ExpectFoldsOnBothSides(cases);
}

// A file edited, its folder renamed around it in the same pass, then the
// file renamed or moved: the edit goes with the file and its old place in
// the folder's new place is emptied. Emptied at the stale place instead, the
// edit stayed behind too, and came down as a second copy of the file.
TEST(ChangeTreeBothSides, EditRenamedOnInsideAFolderRenamedInThePass) {
  const Make renameFolder = [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e", "/r/d", true, s); };
  const std::vector<StepsCase> cases = {
      {"renamed, edited, the folder renamed, renamed back",
       {[](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/d/b", "/r/d/a", false, s); },
        [](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/d/b", "", false, s); }, renameFolder,
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e/a", "/r/e/b", false, s); }},
       {"e/a:Modify", "e/b:Delete", "e:Rename</r/d"}},
      {"edited, the folder renamed, renamed",
       {[](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/d/a", "", false, s); }, renameFolder,
        [](fsevent::EventSource s) { return Ev(EventAction::Rename, "/r/e/b", "/r/e/a", false, s); }},
       {"e/a:Delete", "e/b:Modify", "e:Rename</r/d"}},
      {"edited, the folder renamed, moved out",
       {[](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/d/a", "", false, s); }, renameFolder,
        [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/e/a", false, s); }},
       {"e/a:Delete", "e:Rename</r/d", "m/a:Modify", "m:NoOp"}},
      {"edited two levels down, the folder renamed, moved out",
       {[](fsevent::EventSource s) { return Ev(EventAction::Modify, "/r/d/s/a", "", false, s); }, renameFolder,
        [](fsevent::EventSource s) { return Ev(EventAction::Move, "/r/m/a", "/r/e/s/a", false, s); }},
       {"e/s/a:Delete", "e:Rename</r/d", "m/a:Modify", "m:NoOp"}},
  };
  ExpectFoldsOnBothSides(cases);
}

// A folder removed after a rename inside it, below a folder that has no
// entry of its own: the folder's delete still takes the placeholder the
// rename's delete left, or the folder would stay behind. Only the root's
// delete is left out.
TEST(ChangeTreeBothSides, FolderDeleteTakesThePlaceholderBelowAFolderWithNoEntry) {
  sylvane::testutil::ScopedLogCapture logs;
  for (const auto source : {fsevent::EventSource::Local, fsevent::EventSource::Cloud}) {
    const bool cloud = source == fsevent::EventSource::Cloud;
    SCOPED_TRACE(cloud ? "cloud" : "local side");
    auto local = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
    auto remote = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
    auto fold = [&](const EventPtr& e) {
      if (cloud) {
        remote->AddNodeByEvent(ctx, e);
      } else {
        local->AddNodeByEvent(ctx, e);
      }
    };
    auto flat = [&] { return cloud ? Flat(*remote, R) : Flat(*local, R); };
    fold(Ev(EventAction::Rename, "/r/s/d/b", "/r/s/d/a", false, source));
    fold(Ev(EventAction::Delete, "/r/s/d/b", "", false, source));
    EXPECT_EQ(flat(), (V{"s/d/a:Delete", "s/d:NoOp"}));
    fold(Ev(EventAction::Delete, "/r/s/d", "", true, source));
    EXPECT_EQ(flat(), (V{"s/d/a:Delete", "s/d:Delete"}));
    fold(Ev(EventAction::Delete, R, "", true, source));
    auto rootAction = [&](auto& tree) {
      auto root = tree.BaseTree().LoadEntryByPath(ctx, R, nullptr);
      return root ? (*root)->Event->Action : EventAction::Delete;
    };
    EXPECT_EQ(cloud ? rootAction(*remote) : rootAction(*local), EventAction::NoOp);
  }
}

// A synced file's name taken over by a rename (a save through a working
// file) whose report comes in after its folder moved on reads as the file's
// delete, and the scan of the folder's new place then finds a new file
// there: one edit of the synced file, not a new file beside it in the
// cloud. A removal, or a delete of an item never synced, stays apart from
// what is made there next.
TEST_F(LocalChangeTreeFixture, SyncedFileReplacedByARenameIsAnEdit) {
  struct Case {
    const char* what;
    bool removal;
    const char* syncedFrom;
    bool dir;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"replaced by a rename", false, "cloud-f", false, "Modify"},
      {"removed, then made again", true, "cloud-f", false, "Create"},
      {"never synced", false, "", false, "Create"},
      {"a folder made on the name", false, "cloud-f", true, "Create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
    auto del = Ev(EventAction::Delete, "/r/d/f");
    del->Removal = c.removal;
    del->SyncFromFileID = c.syncedFrom;
    del->RevisionID = "rev-1";
    del->FileID = "ino-1";
    Fold(del);
    Fold(Ev(EventAction::Rename, "/r/e", "/r/d", true));
    auto made = Ev(EventAction::Create, "/r/e/f", "", c.dir);
    made->FileID = "ino-2";
    Fold(made);
    auto f = At("/r/e/f");
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(fsevent::String(f->Event->Action)), c.want);
    EXPECT_EQ(f->Event->FileID, "ino-2");
    EXPECT_EQ(made->Action, EventAction::Create);
  }
}

// A folder's modify after its move or rename in the pass (a scan of the
// folder at its new place) leaves the move whole; a file's modify still
// splits it into the old place's delete and the change.
TEST_F(LocalChangeTreeFixture, FolderModifyLeavesItsMoveWhole) {
  Fold(Ev(EventAction::Move, "/r/x/d", "/r/d", true));
  Fold(Ev(EventAction::Rename, "/r/e", "/r/f", true));
  Fold(Ev(EventAction::Modify, "/r/x/d", "", true));
  Fold(Ev(EventAction::Modify, "/r/e", "", true));
  EXPECT_EQ(Flat(*tree, R), (V{"e:Rename</r/f", "x/d:Move</r/d", "x:NoOp"}));
  Fold(Ev(EventAction::Rename, "/r/b", "/r/a"));
  Fold(Ev(EventAction::Modify, "/r/b"));
  EXPECT_EQ(Flat(*tree, R), (V{"a:Delete", "b:Modify", "e:Rename</r/f", "x/d:Move</r/d", "x:NoOp"}));
}

// A file's modify that reports the file its rename moved, as it was then
// (a second scan of its folder), leaves the rename whole; any other change
// of the file still splits it.
TEST_F(LocalChangeTreeFixture, FileModifyOfTheRenamedFileAsItWasLeavesTheRename) {
  constexpr std::int64_t kAt = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    std::function<void(fsevent::Event&)> change;  // applied to the modify
    V want;
  };
  const V whole{"b:Rename</r/a"}, split{"a:Delete", "b:Modify"};
  const std::vector<Case> cases = {
      {"the same file", [](fsevent::Event&) {}, whole},
      {"no change time", [](fsevent::Event& e) { e.ChangeNanos = 0; }, split},
      {"another size", [](fsevent::Event& e) { e.Size = 9; }, split},
      {"another time", [](fsevent::Event& e) { e.LocalModifyTime = runtime::Time::FromUnixNano(kAt + 1); }, split},
      {"another change time", [](fsevent::Event& e) { e.ChangeNanos = 2; }, split},
      {"another number", [](fsevent::Event& e) { e.FileID = "8"; }, split},
      {"no number", [](fsevent::Event& e) { e.FileID.clear(); }, split},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
    auto stamp = [&](const EventPtr& e) {
      e->FileID = "7";
      e->Size = 3;
      e->LocalModifyTime = runtime::Time::FromUnixNano(kAt);
      e->ChangeNanos = 1;
      return e;
    };
    Fold(stamp(Ev(EventAction::Rename, "/r/b", "/r/a")));
    auto modify = stamp(Ev(EventAction::Modify, "/r/b"));
    c.change(*modify);
    Fold(modify);
    EXPECT_EQ(Flat(*tree, R), c.want);
  }
}

// What changed inside a folder travels with the folder, so that each entry
// names the item's place now.
TEST_F(LocalChangeTreeFixture, MoveOfAFolderKnownOnlyAsAPlaceholder) {
  Fold(Ev(EventAction::Create, "/r/x/f"));
  Fold(Ev(EventAction::Move, "/r/d/x", "/r/x", true));
  EXPECT_EQ(Flat(*tree, R), (V{"d/x/f:Create", "d/x:Move</r/x", "d:NoOp"}));
  Fold(Ev(EventAction::NoOp, "/r/n"));
  Fold(Ev(static_cast<EventAction>(42), "/r/n"));
  EXPECT_EQ(Flat(*tree, R), (V{"d/x/f:Create", "d/x:Move</r/x", "d:NoOp"}));
}

// A move inside a folder that moved earlier in the pass keeps the place the
// item had before the pass.
TEST_F(LocalChangeTreeFixture, MoveInsideAMovedFolderKeepsThePlaceBeforeThePass) {
  Fold(Ev(EventAction::Rename, "/r/b", "/r/a", true));
  Fold(Ev(EventAction::Move, "/r/c/x", "/r/b/x"));
  EXPECT_EQ(Flat(*tree, R), (V{"b:Rename</r/a", "c/x:Move</r/a/x"}));
}

// A folder moved out under a new name into the folder where a placeholder
// of the old name stands (here "b", which holds only other entries'
// places): the moved folder does not take that placeholder's children.
TEST_F(LocalChangeTreeFixture, MoveWithANewNamePastAPlaceholderOfTheOldName) {
  Fold(Ev(EventAction::Create, "/r/b/a/c", "", true));
  Fold(Ev(EventAction::Create, "/r/b/f"));
  Fold(Ev(EventAction::Move, "/r/c", "/r/b/a/b", true));
  EXPECT_EQ(Flat(*tree, R), (V{"b/a/c:Create", "b/f:Create", "c:Move</r/b/a/b"}));
  // And back again, by the delete that undoes the move.
  Fold(Ev(EventAction::Delete, "/r/c", "", true));
  EXPECT_EQ(Flat(*tree, R), (V{"b/a/b:Delete", "b/a/c:Create", "b/a:NoOp", "b/f:Create"}));
}

// A folder renamed or moved into the name of a folder deleted earlier in
// the pass lands there as made anew (keeping its source for the resolver),
// and its old place is deleted; the deleted folder's own deletes stay.
TEST_F(LocalChangeTreeFixture, FolderMovedOntoAFolderDeletedInThePass) {
  Fold(Ev(EventAction::Delete, "/r/c/g"));
  Fold(Ev(EventAction::Delete, "/r/c", "", true));
  Fold(Ev(EventAction::Rename, "/r/c", "/r/b", true));
  EXPECT_EQ(Flat(*tree, R), (V{"b:Delete", "c/g:Delete", "c:Create</r/b"}));
  Fold(Ev(EventAction::Delete, "/r/d/x", "", true));
  Fold(Ev(EventAction::Move, "/r/d/x", "/r/e", true));
  EXPECT_EQ(Flat(*tree, R), (V{"b:Delete", "c/g:Delete", "c:Create</r/b", "d/x:Create</r/e", "e:Delete"}));
}

// Folders renamed round a cycle (e to c, d to e, a new d) after c was
// deleted, reported late: e stepped aside under its spare name for d, then
// its own report brings it onto the deleted name. The changes fold as they
// do reported in the order they were made: c's delete stands as the place
// a folder lands on anew, and no spare name stays in the tree.
TEST_F(LocalChangeTreeFixture, AParkedFolderLandingOnADeletedNameKeepsTheDelete) {
  const auto cycleStart = [](const std::shared_ptr<LocalChangeTree>& t) {
    t->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/c/c.txt"));
    t->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/c", "", true));
  };
  auto inOrder = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
  cycleStart(inOrder);
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/c", "/r/e", true));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/e", "/r/d", true));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/d", "", true));
  const V want{"c/c.txt:Delete", "c:Create</r/e", "d:Create", "e:Create</r/d"};
  ASSERT_EQ(Flat(*inOrder, R), want);

  cycleStart(tree);
  auto park = Ev(EventAction::Rename, "/r/e.~cycle-E", "/r/e", true);
  park->FileID = "E";
  Fold(park);
  Fold(Ev(EventAction::Rename, "/r/e", "/r/d", true));
  auto land = Ev(EventAction::Rename, "/r/c", "/r/e.~cycle-E", true);
  land->FileID = "E";
  Fold(land);
  Fold(Ev(EventAction::Create, "/r/d", "", true));
  EXPECT_EQ(Flat(*tree, R), want);

  // A name of the user's that only looks like a working one is a rename as
  // any other.
  auto own = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
  cycleStart(own);
  auto named = Ev(EventAction::Rename, "/r/e.~cycle-E", "/r/e", true);
  named->FileID = "F";
  own->AddNodeByEvent(ctx, named);
  EXPECT_EQ(Flat(*own, R), (V{"c/c.txt:Delete", "c:Delete", "e.~cycle-E:Rename</r/e"}));
}

// A parked folder found gone (moved out of the tree, its own report never
// to come) after another folder took its name and a third that one's: its
// delete, with its items', stands at the place it had, as it does
// reported in the order the changes were made.
TEST_F(LocalChangeTreeFixture, AParkedFolderFoundGoneIsDeletedAtItsOwnName) {
  auto inOrder = NewLocalChangeTree(R, "inode-1", log::GetDefaultLogger());
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/A/a"));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/A", "", true));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/A", "/r/C", true));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/C", "/r/B", true));
  inOrder->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/B", "", true));
  const V want{"A/a:Delete", "A:Create</r/C", "B:Create", "C:Create</r/B"};
  ASSERT_EQ(Flat(*inOrder, R), want);

  auto park = Ev(EventAction::Rename, "/r/A.~cycle-A", "/r/A", true);
  park->FileID = "A";
  Fold(park);
  Fold(Ev(EventAction::Rename, "/r/A", "/r/C", true));
  Fold(Ev(EventAction::Rename, "/r/C", "/r/B", true));
  Fold(Ev(EventAction::Create, "/r/B", "", true));
  EXPECT_EQ(tree->ParkedPaths(ctx), V{"/r/A.~cycle-A"});
  // As the handler deletes a folder: its items first, then the folder,
  // whose walk names it once more.
  Fold(Ev(EventAction::Delete, "/r/A.~cycle-A/a"));
  for (int i = 0; i < 2; ++i) {
    auto gone = Ev(EventAction::Delete, "/r/A.~cycle-A", "", true);
    gone->FileID = "A";
    Fold(gone);
  }
  EXPECT_EQ(Flat(*tree, R), want);
  EXPECT_TRUE(tree->ParkedPaths(ctx).empty());
}

TEST_F(LocalChangeTreeFixture, FailuresAreLoggedNotReturned) {
  Fold(Ev(EventAction::Create, "/r/a"));
  Fold(Ev(EventAction::Create, "/r/b"));
  // A move of the root path fails inside the rule and is only logged.
  Fold(Ev(EventAction::Move, "/r/x/r", R, true));
  EXPECT_EQ(logs.sink().Messages().back(), "AddNodeByEventErr");
  auto rec = logs.sink().Records().back();
  EXPECT_EQ(rec["Level"], "ERROR");
  EXPECT_EQ(rec.value("error", ""), "ErrMoveRootNode");
}

TEST_F(LocalChangeTreeFixture, DeleteFollowUpCarriesTheIncomingIdAndTheOldEventsIds) {
  auto rename = Ev(EventAction::Rename, "/r/b", "/r/a", true);
  rename->SyncFromFileID = "sf-1";
  rename->RevisionID = "rev-1";
  rename->FileID = "ino-1";
  Fold(rename);
  auto create = Ev(EventAction::Create, "/r/b");
  create->ID = {3, 9};
  Fold(create);
  auto a = At("/r/a");
  ASSERT_TRUE(a);
  const auto& f = *a->Event;
  EXPECT_EQ(f.Action, EventAction::Delete);
  EXPECT_EQ(f.Name, "a");
  EXPECT_EQ(f.Path, "/r/a");
  EXPECT_TRUE(f.MoveFromPath.empty());
  EXPECT_TRUE(f.IsDir());
  EXPECT_EQ(f.EventSource, fsevent::EventSource::Local);
  EXPECT_EQ(f.ID.Epoch, 3u);
  EXPECT_EQ(f.ID.Num, 9u);
  EXPECT_EQ(f.SyncFromFileID, "sf-1");
  EXPECT_EQ(f.RevisionID, "rev-1");
  EXPECT_TRUE(f.FileID.empty());
  EXPECT_EQ(At("/r/b")->Event, create);
}

// A synced file removed and a new one made at its name in one pass: the new
// file replaces the synced one and keeps its cloud link, or its upload would
// meet that cloud file as another device's and keep both. A folder on either
// side replaces nothing. (A delete read from a rename report, a file written
// anew through a temporary one, folds into an edit instead.)
TEST_F(LocalChangeTreeFixture, FileMadeWhereASyncedFileWentKeepsItsLink) {
  struct Case {
    const char* name;
    bool deletedDir, createdDir;
    bool keeps;
  };
  const Case cases[] = {
      {"file over file", false, false, true},
      {"file over folder", true, false, false},
      {"folder over file", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "/r/p" + std::to_string(n++);
    auto del = Ev(EventAction::Delete, p, "", c.deletedDir);
    del->SyncFromFileID = "cloud-1";
    del->RevisionID = "rev-1";
    del->Removal = true;
    Fold(del);
    auto create = Ev(EventAction::Create, p, "", c.createdDir);
    Fold(create);
    auto at = At(p);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->Event, create);
    EXPECT_EQ(create->Action, EventAction::Create);
    EXPECT_EQ(create->SyncFromFileID, c.keeps ? "cloud-1" : "");
    EXPECT_EQ(create->RevisionID, c.keeps ? "rev-1" : "");
  }
}

TEST(RemoteChangeTreeEdges, RootAndDirectoryMoves) {
  sylvane::testutil::ScopedLogCapture logs;
  auto tree = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  auto root = *tree->BaseTree().LoadEntryByPath(ctx, R, nullptr);
  EXPECT_EQ(root->Event->FileID, "cloud-root");
  EXPECT_EQ(root->Event->Name, R);
  EXPECT_EQ(root->Event->Path, "");
  EXPECT_EQ(root->Event->EventSource, fsevent::EventSource::Cloud);
  EXPECT_FALSE(root->merged);
  EXPECT_TRUE(logs.sink().Messages().empty());

  auto cloud = fsevent::EventSource::Cloud;
  // A folder renamed with no entry at its old place ends at the new place.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/x/b", "/r/x/a", true, cloud));
  EXPECT_EQ(Flat(*tree, R), V{"x/b:Rename</r/x/a"});
  // Entries below a placeholder travel with the folder.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/s/f", "", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Move, "/r/t/s", "/r/s", true, cloud));
  EXPECT_EQ(Flat(*tree, R), (V{"t/s/f:Create", "t/s:Move</r/s", "t:NoOp", "x/b:Rename</r/x/a"}));
  // A file moved with no entry at its old place adds only the new place.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Move, "/r/t/g", "/r/g", false, cloud));
  EXPECT_EQ(Flat(*tree, R).size(), 5u);
}

// A cloud file renamed and then overwritten in one pass: the change lands at
// the new name and the old name is deleted, carrying the file's id; a folder
// keeps its rename, and an old place the pass filled again is left alone.
TEST(RemoteChangeTreeEdges, FileChangedAfterItsRenameEmptiesTheOldPlace) {
  sylvane::testutil::ScopedLogCapture logs;
  auto cloud = fsevent::EventSource::Cloud;
  auto tree = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  auto rename = Ev(EventAction::Rename, "/r/b", "/r/a", false, cloud);
  rename->FileID = "F";
  tree->AddNodeByEvent(ctx, rename);
  auto modify = Ev(EventAction::Modify, "/r/b", "", false, cloud);
  modify->FileID = "F";
  modify->RevisionID = "r2";
  tree->AddNodeByEvent(ctx, modify);
  EXPECT_EQ(Flat(*tree, R), (V{"a:Delete", "b:Modify"}));
  auto old = *tree->BaseTree().LoadEntryByPath(ctx, "/r/a", nullptr);
  EXPECT_EQ(old->Event->FileID, "F");
  EXPECT_EQ(old->Event->Name, "a");

  auto folders = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  folders->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/y", "/r/x", true, cloud));
  folders->AddNodeByEvent(ctx, Ev(EventAction::Modify, "/r/y", "", true, cloud));
  EXPECT_EQ(Flat(*folders, R), V{"y:Modify"});

  auto refilled = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  refilled->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/b", "/r/a", false, cloud));
  refilled->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/a", "", false, cloud));
  refilled->AddNodeByEvent(ctx, Ev(EventAction::Modify, "/r/b", "", false, cloud));
  EXPECT_EQ(Flat(*refilled, R), (V{"a:Create", "b:Modify"}));
}

TEST(RemoteChangeTreeEdges, FolderMovesOnTheCloudSide) {
  sylvane::testutil::ScopedLogCapture logs;
  auto tree = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  auto cloud = fsevent::EventSource::Cloud;
  auto at = [&](const std::string& p) {
    auto r = tree->BaseTree().LoadEntryByPath(ctx, p, nullptr);
    return r ? *r : nullptr;
  };
  // A folder moved under a folder with no entry: the parent is a NoOp cloud
  // folder entry.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Move, "/r/d/a", "/r/a", true, cloud));
  auto d = at("/r/d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Event->Action, EventAction::NoOp);
  EXPECT_EQ(d->Event->EventSource, fsevent::EventSource::Cloud);
  EXPECT_TRUE(d->Event->IsDir());
  EXPECT_EQ(d->Event->Path, "/r/d");
  // Moved and renamed at once, with no entry at the old place: one entry.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Move, "/r/d/y", "/r/x", true, cloud));
  EXPECT_EQ(Flat(*tree, R), (V{"d/a:Move</r/a", "d/y:Move</r/x", "d:NoOp"}));
  // A folder renamed while its old place has an entry.
  tree->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/k", "", true, cloud));
  const auto before = logs.sink().Messages().size();
  tree->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/k2", "/r/k", true, cloud));
  auto msgs = logs.sink().Messages();
  EXPECT_NE(std::find(msgs.begin() + static_cast<long>(before), msgs.end(), "ChangeNodeAlreadyExisted"), msgs.end());
  EXPECT_EQ(at("/r/k2")->Event->Action, EventAction::Create);
  EXPECT_FALSE(at("/r/k"));
}

TEST(RemoteChangeTreeEdges, LogLinesOfTheCloudSide) {
  sylvane::testutil::ScopedLogCapture logs;
  auto tree = NewRemoteChangeTree(R, "cloud-root", log::GetDefaultLogger());
  auto cloud = fsevent::EventSource::Cloud;
  tree->AddNodeByEvent(ctx, Ev(EventAction::Create, "/r/a", "", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/a", "", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Rename, "/r/c", "/r/b", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Delete, "/r/c", "", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Modify, "/r/m", "", false, cloud));
  tree->AddNodeByEvent(ctx, Ev(EventAction::Move, "/r/d/m", "/r/m", false, cloud));
  auto msgs = logs.sink().Messages();
  for (auto want : {"DeleteOldEntry", "RenameEventChangeToDelete", "RemoteEventChange", "ChangeNodeAlreadyExisted"})
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "CreateChangeNode"), msgs.end());
  EXPECT_EQ(Flat(*tree, R), (V{"b:Delete", "d/m:Modify", "d:NoOp", "m:Delete"}));
}

}  // namespace
}  // namespace sylvane::changedtree
