/*
 * Checks how local and remote changes end up side by side in the merged tree. A test fills the two
 * side trees through L and Rm, runs Merge, and compares the flattened result with a sorted list of
 * strings. The table tests build a new set of trees per case, while the others use the fixture's
 * own. Some tests also look at root IDs, shared event pointers, the remote marks and the captured
 * log.
 */
#include "sylvane/domain/changedtree/merged_change_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/changedtree/change_tree_test_util.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::changedtree::merged_test {
namespace {

using fsevent::EventAction;
using testutil::Ev;
using V = std::vector<std::string>;

const runtime::Context ctx;
const std::string R = "/r";
const auto kCloud = fsevent::EventSource::Cloud;

// "path:L<action>/R<action>" per merged entry below the root ("-" when absent).
V FlatMerged(MergedChangeTree& m) {
  V out;
  (void)m.Traversal(ctx, [&](const std::string& p, const std::shared_ptr<MergedTreeEntry>& e) {
    // Skipped because substr would start past the end of the root's own path. Tests that care
    // about the root load it by path.
    if (p == R) return false;
    auto a = [](const EventPtr& ev) { return ev ? std::string(fsevent::String(ev->Action)) : std::string("-"); };
    out.push_back(p.substr(R.size() + 1) + ":" + a(e->LocalEvent) + "/" + a(e->RemoteEvent));
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// The three trees share one root path, so an event at "/r/a" on either side lands at the same
// place in the merge. Being default initialised, a plain local Sides gives a case empty trees.
struct Sides {
  std::shared_ptr<LocalChangeTree> local = NewLocalChangeTree(R, "ino", log::GetDefaultLogger());
  std::shared_ptr<RemoteChangeTree> remote = NewRemoteChangeTree(R, "cloud", log::GetDefaultLogger());
  std::shared_ptr<MergedChangeTree> merged = NewMergeChangeTree(R, log::GetDefaultLogger());
  void L(EventAction a, const std::string& p, bool dir = false) { local->AddNodeByEvent(ctx, Ev(a, p, "", dir)); }
  void Rm(EventAction a, const std::string& p, bool dir = false) {
    remote->AddNodeByEvent(ctx, Ev(a, p, "", dir, kCloud));
  }
};

// Wrapping the capture in a struct lets it be a base class, and bases are constructed in the order
// they are listed.
struct Capture {
  sylvane::testutil::ScopedLogCapture logs;
};

// The capture comes first so that the trees log into it.
struct MergeFixture : ::testing::Test, Capture, Sides {};

TEST_F(MergeFixture, NeitherTree) {
  auto err = merged->Merge(ctx, R, nullptr, nullptr);
  EXPECT_EQ(err, ErrBothLocalAndRemoteAreNil);
  EXPECT_EQ(err.Text(), "ErrBothLocalAndRemoteAreNil");
  auto root = merged->GetEntryByPath(ctx, R);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->LocalEvent->Action, EventAction::NoOp);
  EXPECT_EQ((*root)->RemoteEvent->Action, EventAction::NoOp);
  // Compares pointers: the two NoOp events are separate objects, not one shared by both sides.
  EXPECT_NE((*root)->LocalEvent, (*root)->RemoteEvent);
  EXPECT_EQ((*root)->RemoteEvent->Path, R);
  EXPECT_TRUE(FlatMerged(*merged).empty());
}

TEST_F(MergeFixture, OneSidedMergeKeepsTheRoot) {
  L(EventAction::Create, "/r/a/b");
  L(EventAction::Modify, "/r/c");
  // Kept to show that a one-sided merge leaves the root entry in place, unlike a two-sided one,
  // which replaces it.
  const std::string rootID = (*merged->GetEntryByPath(ctx, R))->ID;
  ASSERT_FALSE(merged->Merge(ctx, R, local, nullptr));
  // There is no line for "a": it exists only as the parent of b and has no event.
  EXPECT_EQ(FlatMerged(*merged), (V{"a/b:Create/-", "c:Modify/-"}));
  EXPECT_EQ((*merged->GetEntryByPath(ctx, R))->ID, rootID);
  int rootErrors = 0;
  for (const auto& r : logs.sink().Records())
    if (r["Message"] == "AddEntryByParentPath" && r["Level"] == "ERROR") ++rootErrors;
  // The single error comes from the root, which the walk tries to add under its own parent. The
  // adds for "a/b" and "c" log none.
  EXPECT_EQ(rootErrors, 1);

  auto remoteOnly = NewMergeChangeTree(R, log::GetDefaultLogger());
  Rm(EventAction::Delete, "/r/x");
  ASSERT_FALSE(remoteOnly->Merge(ctx, R, nullptr, remote));
  EXPECT_EQ(FlatMerged(*remoteOnly), V{"x:-/Delete"});
  // The walk can't start at a path the remote tree doesn't hold, and with one tree that error is
  // passed on to the caller.
  EXPECT_TRUE(remoteOnly->Merge(ctx, "/r/none", nullptr, remote).Is(treecache::treecacheerr::ErrNodeNotExists));
}

TEST_F(MergeFixture, PairsByPath) {
  L(EventAction::Modify, "/r/a");
  Rm(EventAction::Modify, "/r/a");
  Rm(EventAction::Create, "/r/b");
  ASSERT_FALSE(merged->Merge(ctx, R, local, remote));
  EXPECT_EQ(FlatMerged(*merged), (V{"a:Modify/Modify", "b:-/Create"}));
  // Only the remote entry with a local partner is marked. "/r/b" has none, so it stays unmarked
  // and is added by the second walk.
  EXPECT_TRUE((*remote->BaseTree().LoadEntryByPath(ctx, "/r/a", nullptr))->merged);
  EXPECT_FALSE((*remote->BaseTree().LoadEntryByPath(ctx, "/r/b", nullptr))->merged);
  auto a = *merged->GetEntryByPath(ctx, "/r/a");
  // Pointer equality: the merged entry holds the side tree's own event, not a copy of it.
  EXPECT_EQ(a->LocalEvent, (*local->BaseTree().LoadEntryByPath(ctx, "/r/a", nullptr))->Event);
  EXPECT_FALSE(a->ResolveConflict);
}

// Covers a folder delete on one side against changes on the other, at the folder, directly below
// it and deeper. In the expected lists "f/x:" precedes "f:" because '/' sorts before ':'.
TEST_F(MergeFixture, DeleteRules) {
  struct Case {
    const char* name;
    std::function<void(Sides&)> fill;
    V want;
  };
  const std::vector<Case> cases = {
      {"local delete, remote entries directly below",
       [](Sides& f) {
         f.L(EventAction::Delete, "/r/f", true);
         f.Rm(EventAction::Create, "/r/f/x");
       },
       {"f/x:-/Create", "f:Delete/-"}},
      {"local delete, remote changes only deeper",
       [](Sides& f) {
         f.L(EventAction::Delete, "/r/f", true);
         // Only x gets an event. The folder g between them is created without an entry, so no
         // "f/g" line is expected.
         f.Rm(EventAction::Create, "/r/f/g/x");
       },
       {"f/g/x:-/Create", "f:Delete/-"}},
      {"local delete with a remote entry at the path",
       [](Sides& f) {
         f.L(EventAction::Delete, "/r/f", true);
         // A remote event on the folder itself pairs with the local delete in one entry, while x
         // below it stays remote only.
         f.Rm(EventAction::Modify, "/r/f", true);
         f.Rm(EventAction::Create, "/r/f/x");
       },
       {"f/x:-/Create", "f:Delete/Modify"}},
      {"remote delete, local entries directly below",
       [](Sides& f) {
         f.Rm(EventAction::Delete, "/r/f", true);
         f.L(EventAction::Create, "/r/f/x");
       },
       {"f/x:Create/-", "f:-/Delete"}},
      {"remote delete, local changes only deeper",
       [](Sides& f) {
         f.Rm(EventAction::Delete, "/r/f", true);
         f.L(EventAction::Create, "/r/f/g/x");
       },
       {"f/g/x:Create/-", "f:-/Delete"}},
  };
  for (const auto& c : cases) {
    // Hides nothing needed from the fixture: new trees keep the events and remote marks of one
    // case out of the next.
    Sides f;
    c.fill(f);
    ASSERT_FALSE(f.merged->Merge(ctx, R, f.local, f.remote)) << c.name;
    EXPECT_EQ(FlatMerged(*f.merged), c.want) << c.name;
  }
}

// A folder delete stays in the merged tree whatever the other side did below
// it: the resolver decides whether it yields.
TEST_F(MergeFixture, FolderDeleteIsKeptForTheResolver) {
  using A = EventAction;
  struct Case {
    const char* name;
    std::function<void(Sides&)> fill;
    V want;
  };
  const std::vector<Case> cases = {
      {"local folder delete, remote deleted inside only",
       [](Sides& f) {
         f.L(A::Delete, "/r/f/x");
         f.L(A::Delete, "/r/f/y");
         // The folder's delete comes after those of its children and doesn't swallow them: x and y
         // keep their own lines in the result.
         f.L(A::Delete, "/r/f", true);
         f.Rm(A::Delete, "/r/f/x");
       },
       {"f/x:Delete/Delete", "f/y:Delete/-", "f:Delete/-"}},
      {"remote folder delete, local deleted inside only",
       [](Sides& f) {
         f.Rm(A::Delete, "/r/f/x");
         f.Rm(A::Delete, "/r/f", true);
         f.L(A::Delete, "/r/f/x");
         f.L(A::Delete, "/r/f/y", true);
       },
       {"f/x:Delete/Delete", "f/y:Delete/-", "f:-/Delete"}},
      {"deletes on both sides",
       [](Sides& f) {
         f.L(A::Delete, "/r/f/x");
         f.L(A::Delete, "/r/f", true);
         f.Rm(A::Delete, "/r/f/x");
         f.Rm(A::Delete, "/r/f", true);
       },
       {"f/x:Delete/Delete", "f:Delete/Delete"}},
      {"local folder delete, remote create beside a remote delete",
       [](Sides& f) {
         f.L(A::Delete, "/r/f", true);
         f.Rm(A::Delete, "/r/f/x");
         // The two remote changes below the deleted folder are kept apart, so a later step can
         // tell the create from the delete.
         f.Rm(A::Create, "/r/f/y");
       },
       {"f/x:-/Delete", "f/y:-/Create", "f:Delete/-"}},
      {"local folder delete, remote modify inside",
       [](Sides& f) {
         f.L(A::Delete, "/r/f", true);
         f.Rm(A::Modify, "/r/f/x");
       },
       {"f/x:-/Modify", "f:Delete/-"}},
      {"remote folder delete, local create inside",
       [](Sides& f) {
         f.Rm(A::Delete, "/r/f", true);
         f.L(A::Create, "/r/f/x");
       },
       {"f/x:Create/-", "f:-/Delete"}},
      {"remote folder delete, local modify beside a local delete",
       [](Sides& f) {
         f.Rm(A::Delete, "/r/f", true);
         f.L(A::Delete, "/r/f/x");
         f.L(A::Modify, "/r/f/y");
       },
       {"f/x:Delete/-", "f/y:Modify/-", "f:-/Delete"}},
      {"local folder delete, remote rename inside",
       [](Sides& f) {
         f.L(A::Delete, "/r/f", true);
         // Calls Ev directly because Rm has no way to pass the path moved from. The rename appears
         // only at its new path, with no entry for "/r/f/a".
         f.remote->AddNodeByEvent(ctx, Ev(A::Rename, "/r/f/b", "/r/f/a", true, kCloud));
       },
       {"f/b:-/Rename", "f:Delete/-"}},
  };
  for (const auto& c : cases) {
    Sides f;
    c.fill(f);
    ASSERT_FALSE(f.merged->Merge(ctx, R, f.local, f.remote)) << c.name;
    EXPECT_EQ(FlatMerged(*f.merged), c.want) << c.name;
  }
}

// A local create of "/r/f/x" makes f exist as a bare parent. The remote change to f must then fill
// that node without losing x.
TEST_F(MergeFixture, RemoteEntryReplacesALocalPlaceholder) {
  L(EventAction::Create, "/r/f/x");
  Rm(EventAction::Modify, "/r/f", true);
  ASSERT_FALSE(merged->Merge(ctx, R, local, remote));
  EXPECT_EQ(FlatMerged(*merged), (V{"f/x:Create/-", "f:-/Modify"}));
  auto placeholder = NewMergeChangeTree(R, log::GetDefaultLogger());
  ASSERT_FALSE(placeholder->Merge(ctx, R, local, nullptr));
  auto none = placeholder->GetEntryByPath(ctx, "/r/f");
  // With the local side alone, f remains a bare parent, and loading it reports the same error as a
  // path that doesn't exist.
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.error().Is(treecache::treecacheerr::ErrNodeNotExists));
}

// Even with no changes on either side, both trees hold a root entry. The merge pairs the two and
// puts the pair in place of the first root, hence the new ID with the same name.
TEST_F(MergeFixture, RootAfterATwoSidedMerge) {
  const std::string before = (*merged->GetEntryByPath(ctx, R))->ID;
  ASSERT_FALSE(merged->Merge(ctx, R, local, remote));
  auto root = *merged->GetEntryByPath(ctx, R);
  EXPECT_NE(root->ID, before);
  EXPECT_EQ(root->Name, R);
  EXPECT_EQ(root->LocalEvent, (*local->BaseTree().LoadEntryByPath(ctx, R, nullptr))->Event);
  EXPECT_EQ(root->RemoteEvent, (*remote->BaseTree().LoadEntryByPath(ctx, R, nullptr))->Event);
}

TEST_F(MergeFixture, ResolversAddAndTraversalPrunes) {
  L(EventAction::Create, "/r/a", true);
  L(EventAction::Create, "/r/a/b");
  ASSERT_FALSE(merged->Merge(ctx, R, local, remote));
  auto extra = std::make_shared<MergedTreeEntry>();
  extra->ID = "e1";
  extra->Name = "z";
  extra->ResolveConflict = true;
  // Neither "/r/n" nor "/r/n/m" exists yet; the add creates the parents it needs.
  ASSERT_FALSE(merged->AddEntryByParentPath(ctx, "/r/n/m", extra));
  EXPECT_TRUE((*merged->GetEntryByPath(ctx, "/r/n/m/z"))->ResolveConflict);
  V seen;
  ASSERT_FALSE(merged->Traversal(ctx, [&](const std::string& p, const std::shared_ptr<MergedTreeEntry>&) {
    seen.push_back(p);
    // Returning true skips what lies below the entry, so "/r/a/b" isn't visited though the walk
    // goes on elsewhere. The parents "/r/n" and "/r/n/m" are missing from the list too, as they
    // have no entry to visit.
    return p == "/r/a";
  }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (V{"/r", "/r/a", "/r/n/m/z"}));
}

}  // namespace
}  // namespace sylvane::changedtree::merged_test
