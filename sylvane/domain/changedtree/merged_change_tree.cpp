/*
 * Joins a local and a remote change tree into one tree keyed by path. With one side given, its
 * entries are copied over with the other event left null. With both, a walk of the local tree
 * pairs each entry with the remote one at the same path and marks that remote entry, then a walk
 * of the remote tree adds those left unmarked. The second walk relies on the marks of the first,
 * so their order matters. Deletes and conflicts are carried over as they are, with no decision
 * taken here.
 */
#include "sylvane/domain/changedtree/merged_change_tree.h"

#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/treecache/base_tree.h"
#include "sylvane/common/runtime/path.h"

SYLVANE_TREECACHE_INSTANTIATE(sylvane::changedtree::MergedTreeEntry)

namespace sylvane::changedtree {

using fsevent::EventAction;
using runtime::DirPath;

const clienterror::Error ErrBothLocalAndRemoteAreNil = clienterror::Plain("ErrBothLocalAndRemoteAreNil");

namespace {

std::shared_ptr<MergedTreeEntry> NewMerged(std::string name, EventPtr local, EventPtr remote) {
  auto e = std::make_shared<MergedTreeEntry>();
  e->ID = runtime::NewUuidString();
  e->Name = std::move(name);
  e->LocalEvent = std::move(local);
  e->RemoteEvent = std::move(remote);
  return e;
}

// Length without leading and trailing whitespace, used only for logging. Inner blanks count: " a b
// " gives 3, and a string of blanks gives 0.
std::size_t TrimmedSize(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return 0;
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return e - b + 1;
}

}  // namespace

std::shared_ptr<MergedChangeTree> NewMergeChangeTree(const std::string& rootPath, log::Logger logger) {
  // The root starts with a separate NoOp event on each side, so both pointers can be read before
  // any merge has run.
  auto root = NewMerged(rootPath, fsevent::NewNotifyEvent(rootPath, rootPath, EventAction::NoOp),
                        fsevent::NewNotifyEvent(rootPath, rootPath, EventAction::NoOp));
  // The copy function makes a new entry but shares its two events. Changing the Name of a copy
  // leaves the source entry alone, while a change inside an event is seen through both.
  auto tree = treecache::NewBaseTree<MergedTreeEntry>(
      root, nullptr, [](const std::shared_ptr<MergedTreeEntry>& e) { return std::make_shared<MergedTreeEntry>(*e); },
      logger);
  return std::make_shared<MergedChangeTree>(rootPath, std::move(tree), std::move(logger));
}

// A failed add is logged and not returned, so one bad entry doesn't stop the walk. Starting at the
// tree's root, the walk also hands over the root itself. Its parent lies outside the tree, so that
// add fails, logs one error and leaves the existing root as it was.
void MergedChangeTree::mergeOneSided(const runtime::Context& ctx, const std::string& path, const EventPtr& event,
                                     const std::string& name, bool local) {
  auto m = local ? NewMerged(name, event, nullptr) : NewMerged(name, nullptr, event);
  const std::string parent = DirPath(path);
  const std::string action(event ? fsevent::String(event->Action) : "");
  logger_.Debugf("AddEntryByParentPath", log::String("ParentPath", parent), log::String("Name", name),
                 log::String("Action", action));
  if (auto err = baseTree_->AddEntryByParentPath(ctx, parent, m))
    logger_.Errorf("AddEntryByParentPath", log::String("ParentPath", parent), log::String("Name", name),
                   log::String("Action", action), log::Error(err));
}

clienterror::Error MergedChangeTree::Merge(const runtime::Context& ctx, const std::string& path,
                                           const std::shared_ptr<LocalChangeTree>& local,
                                           const std::shared_ptr<RemoteChangeTree>& remote) {
  // This must come first: the two branches below each dereference the side that they take to be
  // present.
  if (!local && !remote) return ErrBothLocalAndRemoteAreNil;
  if (!remote)
    return local->BaseTree().Traversal(ctx, path,
                                       [&](const std::string& p, const std::shared_ptr<LocalChangeEntry>& e) {
                                         mergeOneSided(ctx, p, e->Event, e->Name, true);
                                         return false;
                                       });
  if (!local)
    return remote->BaseTree().Traversal(ctx, path,
                                        [&](const std::string& p, const std::shared_ptr<RemoteChangeEntry>& e) {
                                          mergeOneSided(ctx, p, e->Event, e->Name, false);
                                          return false;
                                        });

  auto& remoteTree = remote->BaseTree();
  auto& localTree = local->BaseTree();
  // Both walks' failures are dropped: a two-sided merge always completes.
  // A folder delete stays even where the other side changed something
  // below it: the resolver settles it, as it must also bring back what the
  // folder held.
  (void)localTree.Traversal(ctx, path, [&](const std::string& p, const std::shared_ptr<LocalChangeEntry>& l) {
    // A failed lookup counts as no remote change at this path, which leaves the remote event null.
    auto r = remoteTree.LoadEntryByPath(ctx, p, nullptr);
    std::shared_ptr<RemoteChangeEntry> found = r ? *r : nullptr;
    EventPtr localEvent = l->Event;
    EventPtr remoteEvent = found ? found->Event : nullptr;
    // The root entry is named by its full path, as in NewMergeChangeTree, and others by their own
    // name.
    auto m = NewMerged(p == rootPath_ ? rootPath_ : l->Name, localEvent, remoteEvent);
    // The starting entry is replaced in place, since for the root there is no parent in the tree
    // to add it under. The new entry brings a new ID.
    if (p == path) {
      (void)baseTree_->UpdateEntryByPath(ctx, p, m, {});
    } else {
      (void)baseTree_->AddEntryByParentPath(ctx, DirPath(p), m);
    }
    if (found) {
      // The mark is written back to the remote tree because the second walk reads it from there.
      // It stays set after the merge returns.
      found->merged = true;
      (void)remoteTree.UpdateEntryByPath(ctx, p, found, {});
    }
    return false;
  });
  (void)remoteTree.Traversal(ctx, path, [&](const std::string& p, const std::shared_ptr<RemoteChangeEntry>& r) {
    // Already paired in the first walk. Adding it again would bring an entry whose local event is
    // null.
    if (r->merged) return false;
    EventPtr remoteEvent = r->Event;
    auto m = NewMerged(p == rootPath_ ? rootPath_ : r->Name, nullptr, remoteEvent);
    const auto pathLen = static_cast<std::int64_t>(path.size());
    const auto entryLen = static_cast<std::int64_t>(p.size());
    const auto trimmedLen = static_cast<std::int64_t>(TrimmedSize(p));
    // The walk yields the starting path and paths below it, which are longer, so equal length
    // identifies the start: "/r" has 2 characters, "/r/a" has 4.
    if (p.size() == path.size()) {
      if (auto err = baseTree_->UpdateEntryByPath(ctx, p, m, {}))
        logger_.Errorf("UpdateEntryByPath", log::Int64("path", pathLen), log::Int64("entryPath", entryLen),
                       log::Int64("entryPath", trimmedLen), log::Error(err));
      return false;
    }
    logger_.Debugf("Traversal", log::Int64("path", pathLen), log::Int64("entryPath", entryLen),
                   log::Int64("entryPath", trimmedLen));
    // The path may already exist as a bare parent of a local entry. After a local "/r/f/x", adding
    // a remote "/r/f" fills that node and keeps x below it.
    if (auto err = baseTree_->AddEntryByParentPath(ctx, DirPath(p), m))
      logger_.Errorf("Traversal", log::Int64("path", pathLen), log::Int64("entryPath", entryLen),
                     log::Int64("entryPath", trimmedLen), log::Error(err));
    return false;
  });
  return {};
}

clienterror::Error MergedChangeTree::Traversal(const runtime::Context& ctx, const Visitor& visitor) {
  return baseTree_->Traversal(ctx, rootPath_, visitor);
}

clienterror::Error MergedChangeTree::AddEntryByParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                                          EntryPtr entry) {
  return baseTree_->AddEntryByParentPath(ctx, parentPath, std::move(entry));
}

clienterror::Result<MergedChangeTree::EntryPtr> MergedChangeTree::GetEntryByPath(const runtime::Context& ctx,
                                                                                 const std::string& path) {
  return baseTree_->LoadEntryByPath(ctx, path, nullptr);
}

}  // namespace sylvane::changedtree
