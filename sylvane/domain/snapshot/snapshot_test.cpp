/*
 * Tests the snapshot through its public interface, over a real tree and a fake repository whose
 * rows and read counts can be checked. The fixture builds a fresh snapshot of cloud entries for
 * each test, holding just the root. The tests cover the error mapping, which changes reach the
 * repository, how old paths are followed through moves, and how updates treat conditions.
 */
#include "sylvane/domain/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::snapshot {
namespace {

using entity::EntryState;
using entity::RemoteSnapshotEntry;
using Entry = std::shared_ptr<RemoteSnapshotEntry>;

const runtime::Context ctx;
// The mapping's root path, which is also the root entry's Name, so the paths used below all start
// with it.
const std::string kRoot = "/home/u/Drive";

// Synced by default, so an entry made without a state passes the fixture's store filter. Type
// keeps its default; tests that want a folder set it themselves.
Entry Make(std::string id, std::string name, EntryState state = EntryState::Synced) {
  auto e = std::make_shared<RemoteSnapshotEntry>();
  e->ID = std::move(id);
  e->Name = std::move(name);
  e->State = state;
  e->DriveID = "drv";
  return e;
}

// Members are initialised in the order they are declared, so repo and root must stay above snap,
// whose initialiser uses both.
struct SnapshotFixture : ::testing::Test {
  std::shared_ptr<treecache::testutil::FakeRepo<RemoteSnapshotEntry>> repo =
      std::make_shared<treecache::testutil::FakeRepo<RemoteSnapshotEntry>>();
  sylvane::testutil::ScopedLogCapture logs;
  Entry root = [] {
    auto r = Make("cloud-root", kRoot);
    r->Type = entity::EntryType::Dir;
    return r;
  }();
  // The first function clones an entry by copying it; the second is the store filter, which lets
  // only Synced entries through.
  std::shared_ptr<Snapshot<RemoteSnapshotEntry>> snap = NewSnapshot<RemoteSnapshotEntry>(
      root, repo, log::GetDefaultLogger(), [](const Entry& e) { return std::make_shared<RemoteSnapshotEntry>(*e); },
      [](const Entry& e) { return e->State == EntryState::Synced; });
};

TEST_F(SnapshotFixture, ConstructionReadsNothing) {
  EXPECT_EQ(repo->reads + repo->lists, 0);
  auto got = snap->GetFileByPath(ctx, kRoot);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, *root);
  // The entry read back equals the root but is another object, so a caller who changes it does not
  // change the one passed in.
  EXPECT_NE(got->get(), root.get());
}

TEST_F(SnapshotFixture, AbsenceBecomesEntryNotFoundKeepingTheTreeError) {
  ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot, Make("d", "d")));
  struct Case {
    const char* name;
    clienterror::Error err;
    clienterror::Error treeErr;
  };
  // The calls run in order while the list is built. Since each one fails, the tree still holds
  // only the root and d for the next.
  const std::vector<Case> cases = {
      {"path", snap->GetFileByPath(ctx, kRoot + "/d/x").error(), treecache::treecacheerr::ErrNodeNotExists},
      {"id", snap->GetFileByID(ctx, "nope").error(), treecache::treecacheerr::ErrNodeNotExists},
      {"path of id", snap->GetFilePathByID(ctx, "nope").error(), treecache::treecacheerr::ErrNodeNotExists},
      {"move target", snap->MoveFileByPath(ctx, kRoot + "/d", kRoot + "/x/y"),
       treecache::treecacheerr::ErrTgtParentNodeNotExist},
      {"move source", snap->MoveFileByPath(ctx, kRoot + "/x", kRoot), treecache::treecacheerr::ErrSrcNodeNotExist},
      {"delete", snap->DeleteFileByPath(ctx, kRoot + "/x").error(), treecache::treecacheerr::ErrDeleteEntryByPath},
      {"rename", snap->RenameFileByPath(ctx, kRoot + "/x", "y"), treecache::treecacheerr::ErrNodeNotExists},
      {"children", snap->GetChildrenByParentPath(ctx, kRoot + "/x").error(), treecache::treecacheerr::ErrNodeNotExists},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), "ErrorEntryNotFound") << c.name;
    // One error must answer to three codes: the snapshot's own, the specific tree failure, and the
    // general ErrNodeNotExists that ParseErr looks for. Losing any of them would break callers
    // that test for it.
    EXPECT_TRUE(c.err.Is(ErrorEntryNotFound)) << c.name;
    EXPECT_TRUE(c.err.Is(c.treeErr)) << c.name;
    EXPECT_TRUE(c.err.Is(treecache::treecacheerr::ErrNodeNotExists)) << c.name;
  }
}

TEST_F(SnapshotFixture, TakenNameBecomesEntryExists) {
  for (auto n : {"a", "b"}) ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot, Make(n, n)));
  // A second item named a, inside b, makes the move of a into b below run into a taken name.
  ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot + "/b", Make("a2", "a")));
  // In turn: a taken name, a taken id under the free name z, a rename onto a sibling's name, and a
  // move into a folder that already has that name.
  const std::vector<clienterror::Error> errs = {
      snap->AddFileParentPath(ctx, kRoot, Make("a3", "a")),
      snap->AddFileParentPath(ctx, kRoot, Make("a", "z")),
      snap->RenameFileByPath(ctx, kRoot + "/a", "b"),
      snap->MoveFileByPath(ctx, kRoot + "/a", kRoot + "/b"),
  };
  for (const auto& e : errs) {
    EXPECT_TRUE(e.Is(ErrorEntryExists)) << e.ErrorChain();
    EXPECT_TRUE(e.Is(treecache::treecacheerr::ErrNodeAlreadyExists));
  }
}

TEST_F(SnapshotFixture, OtherTreeErrorsPassUnchanged) {
  ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot, Make("a", "a")));
  EXPECT_EQ(snap->DeleteFileByPath(ctx, kRoot).error(), treecache::treecacheerr::ErrDeleteRootNode);
  EXPECT_EQ(snap->RenameFileByPath(ctx, kRoot, "x"), treecache::treecacheerr::ErrRenameRootNode);
  EXPECT_EQ(snap->MoveFileByPath(ctx, kRoot, kRoot + "/a"), treecache::treecacheerr::ErrMoveRootNode);
  // The condition returns false for the current entry, so the update is refused as a conflict,
  // which is neither an absent nor an existing entry.
  auto conflict = snap->UpdateEntryByPath(ctx, kRoot + "/a", Make("a", "a"), {[](const Entry&) { return false; }});
  EXPECT_TRUE(conflict.Is(treecache::treecacheerr::ErrUpdateConflict));
  EXPECT_FALSE(conflict.Is(ErrorEntryNotFound));
  EXPECT_TRUE(snap->GetFileByPath(ctx, "relative").error().Is(treecache::treecacheerr::ErrPathInvalid));
  // An empty error means success and must stay empty.
  EXPECT_FALSE(ParseErr({}));
  const auto plain = clienterror::Plain("x");
  EXPECT_EQ(ParseErr(plain), plain);
}

TEST_F(SnapshotFixture, StoreWritesSyncedChangesAndAllRemovals) {
  ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot, Make("s", "s")));
  ASSERT_FALSE(snap->AddFileParentPath(ctx, kRoot, Make("u", "u", EntryState::Uploading)));
  ASSERT_FALSE(snap->Store(ctx));
  EXPECT_TRUE(repo->rows.contains("s"));
  // u is still Uploading, so the filter holds its row back while s is written.
  EXPECT_FALSE(repo->rows.contains("u"));
  auto removed = snap->DeleteFileByPath(ctx, kRoot + "/s");
  ASSERT_TRUE(removed);
  (*removed)->State = EntryState::Failed;
  // The removed entry is now Failed, a state the filter would refuse, yet its row must still go:
  // removals are stored whatever the state.
  ASSERT_FALSE(snap->Store(ctx));
  EXPECT_FALSE(repo->rows.contains("s"));

  std::vector<std::string> walked;
  // Returning false lets the walk go on: it is returned for the root, and u is still visited after
  // it.
  ASSERT_FALSE(snap->WalkPath(ctx, kRoot, [&](const std::string& p, const Entry&) {
    walked.push_back(p);
    return false;
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{kRoot, kRoot + "/u"}));
  ASSERT_FALSE(snap->Clear(ctx));
  EXPECT_TRUE(repo->rows.empty());
  // Clear takes the rows and the children, but the root can still be listed.
  EXPECT_TRUE(snap->GetChildrenByParentPath(ctx, kRoot)->empty());
}

// Where a path recorded once stands after the recent moves: the newest move
// covering it took it, and later ones may take it on. A move of an older
// folder of the same name, made before, does not.
TEST_F(SnapshotFixture, PathAfterRecentMovesFollowsTheNewestMoveCoveringIt) {
  auto dir = [&](const std::string& parent, const std::string& id, const std::string& name) {
    auto e = Make(id, name);
    e->Type = entity::EntryType::Dir;
    ASSERT_FALSE(snap->AddFileParentPath(ctx, parent, e)) << name;
  };
  const std::string r = kRoot + "/";
  dir(kRoot, "a", "a");
  dir(kRoot, "into", "into");
  EXPECT_EQ(snap->PathAfterRecentMoves(r + "a/x"), r + "a/x") << "nothing moved";
  ASSERT_FALSE(snap->RenameFileByPath(ctx, r + "a", "old"));  // an older a, then a new one
  dir(kRoot, "a2", "a");
  ASSERT_FALSE(snap->RenameFileByPath(ctx, r + "a", "b"));
  ASSERT_FALSE(snap->MoveFileByPath(ctx, r + "b", r + "into"));
  ASSERT_FALSE(snap->RenameFileByPath(ctx, r + "into", "in"));
  // The moves noted by now are a to old, a to b, b to into/b, and into to in. So a/x passes
  // through b/x and into/b/x to in/b/x, while old is only a destination and no move's source,
  // which leaves old/x alone.
  const std::pair<std::string, std::string> cases[] = {
      {"a/x", "in/b/x"},   // renamed, moved, its new folder renamed
      {"a", "in/b"},       // the folder itself
      {"ab/x", "ab/x"},    // a name that only starts alike
      {"old/x", "old/x"},  // never moved since
      {"into/y", "in/y"},
  };
  for (const auto& [from, want] : cases) EXPECT_EQ(snap->PathAfterRecentMoves(r + from), r + want) << from;
  // The root lies above the moved folders, so no move covers it.
  EXPECT_EQ(snap->PathAfterRecentMoves(kRoot), kRoot);
}

TEST_F(SnapshotFixture, UpdateOfRootIgnoresConditions) {
  auto newRoot = Make("cloud-root", kRoot);
  newRoot->Size = 5;
  // The same refusing condition makes the update of an ordinary entry fail as a conflict; for the
  // root it must not, and the new Size is read back.
  ASSERT_FALSE(snap->UpdateEntryByPath(ctx, kRoot, newRoot, {[](const Entry&) { return false; }}));
  EXPECT_EQ((*snap->GetFileByPath(ctx, kRoot))->Size, 5);
}

}  // namespace
}  // namespace sylvane::snapshot
