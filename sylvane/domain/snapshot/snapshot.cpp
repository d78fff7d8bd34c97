/*
 * The outcome of each tree call passes through ParseErr, directly or by way of Parsed, before a
 * caller sees it. Successful moves and renames are also noted in moves_, a bounded queue with its
 * own mutex, and PathAfterRecentMoves replays that queue to bring an old path up to date.
 * NewSnapshot joins a tree to its repository, and the instantiations at the end fix the entry
 * types this code is built for.
 */
#include "sylvane/domain/snapshot/snapshot.h"

#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::snapshot {

clienterror::Error ParseErr(const clienterror::Error& err) {
  if (!err) return err;
  if (err.Is(treecache::treecacheerr::ErrNodeNotExists)) return clienterror::Wrap(ErrorEntryNotFound, err, "");
  if (err.Is(treecache::treecacheerr::ErrNodeAlreadyExists)) return clienterror::Wrap(ErrorEntryExists, err, "");
  return err;
}

namespace {
// Gives a Result the same error mapping as ParseErr; a value passes through untouched.
template <class T>
clienterror::Result<T> Parsed(clienterror::Result<T> r) {
  if (!r) return std::unexpected(ParseErr(r.error()));
  return r;
}

// Enough for the reports read late after a burst of the engine's own moves.
constexpr std::size_t kRecentMoves = 128;

// True for `top` itself and for paths below it. The check for a slash keeps out names that only
// start alike: with top "/d/a", "/d/a/x" is covered, but "/d/ab" has 'b' at index 4 and is not.
bool Covers(const std::string& path, const std::string& top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}
}  // namespace

template <class E>
clienterror::Error SnapshotImpl<E>::AddFileParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                                      EntryPtr entry) {
  return ParseErr(tree_->AddEntryByParentPath(ctx, parentPath, std::move(entry)));
}
template <class E>
clienterror::Error SnapshotImpl<E>::Clear(const runtime::Context& ctx) {
  return ParseErr(tree_->Clear(ctx));
}
template <class E>
auto SnapshotImpl<E>::DeleteFileByPath(const runtime::Context& ctx, const std::string& path)
    -> clienterror::Result<EntryPtr> {
  return Parsed(tree_->DeleteEntryByPath(ctx, path));
}
template <class E>
auto SnapshotImpl<E>::GetChildrenByParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                              const std::vector<repo::OpFunc>& opts)
    -> clienterror::Result<std::vector<EntryPtr>> {
  return Parsed(tree_->GetChildrenByParentPath(ctx, parentPath, opts));
}
template <class E>
auto SnapshotImpl<E>::GetFileByID(const runtime::Context& ctx, const std::string& id) -> clienterror::Result<EntryPtr> {
  return Parsed(tree_->LoadEntryByID(ctx, id));
}
template <class E>
auto SnapshotImpl<E>::GetFileByPath(const runtime::Context& ctx, const std::string& path)
    -> clienterror::Result<EntryPtr> {
  return Parsed(tree_->LoadEntryByPath(ctx, path, nullptr));
}
template <class E>
clienterror::Result<std::string> SnapshotImpl<E>::GetFilePathByID(const runtime::Context& ctx, const std::string& id) {
  return Parsed(tree_->GetPathByID(ctx, id));
}
template <class E>
clienterror::Error SnapshotImpl<E>::MoveFileByPath(const runtime::Context& ctx, const std::string& path,
                                                   const std::string& newParentPath) {
  auto err = ParseErr(tree_->MoveEntryByPath(ctx, path, newParentPath));
  // Noted only once the tree has accepted the move, since a failed one leaves the record where it
  // was. A move keeps the item's name, so moving "/r/b" into "/r/into" notes "/r/b" to
  // "/r/into/b".
  if (!err) NoteMove(path, runtime::JoinPath(newParentPath, runtime::BaseName(path)));
  return err;
}
template <class E>
clienterror::Error SnapshotImpl<E>::RenameFileByPath(const runtime::Context& ctx, const std::string& path,
                                                     const std::string& newName) {
  auto err = ParseErr(tree_->RenameEntryByPath(ctx, path, newName));
  // A rename keeps the parent folder: "/r/a" renamed to "b" notes "/r/a" to "/r/b".
  if (!err) NoteMove(path, runtime::JoinPath(runtime::DirPath(path), newName));
  return err;
}
template <class E>
void SnapshotImpl<E>::NoteMove(const std::string& from, std::string to) {
  // A move to the same place changes no path, and noting it could push out a move that still
  // matters.
  if (from == to) return;
  std::lock_guard l(movesMu_);
  // Dropping the oldest before adding keeps the queue at 128 moves or fewer; paths that only the
  // dropped move covered are no longer followed.
  if (moves_.size() == kRecentMoves) moves_.pop_front();
  moves_.emplace_back(from, std::move(to));
}
template <class E>
std::string SnapshotImpl<E>::PathAfterRecentMoves(const std::string& path) {
  std::lock_guard l(movesMu_);
  // The newest move that covers the path took it; those after it may have
  // taken it on.
  std::size_t i = moves_.size();
  while (i > 0 && !Covers(path, moves_[i - 1].first)) --i;
  if (i == 0) return path;
  std::string at = path;
  // Replays from the move found above to the newest, testing the path as it stands after each
  // step. With the moves a to old, a to b and b to c, the path a/x is first caught by the second
  // move and goes to b/x, then c/x. The first move belongs to an earlier folder named a and is not
  // applied.
  for (--i; i < moves_.size(); ++i) {
    const auto& [from, to] = moves_[i];
    // The part below the moved folder is kept as it was; for the folder itself that part is empty.
    if (Covers(at, from)) at = to + at.substr(from.size());
  }
  return at;
}
template <class E>
clienterror::Error SnapshotImpl<E>::Store(const runtime::Context& ctx) {
  return ParseErr(tree_->Store(ctx));
}
template <class E>
clienterror::Result<bool> SnapshotImpl<E>::StoreEntryByPath(const runtime::Context& ctx, const std::string& path) {
  return Parsed(tree_->StoreEntryByPath(ctx, path));
}
template <class E>
clienterror::Error SnapshotImpl<E>::UpdateEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                      EntryPtr entry, const std::vector<Condition>& conditions) {
  return ParseErr(tree_->UpdateEntryByPath(ctx, path, std::move(entry), conditions));
}
template <class E>
clienterror::Error SnapshotImpl<E>::WalkPath(const runtime::Context& ctx, const std::string& path,
                                             const Visitor& visitor) {
  return ParseErr(tree_->Traversal(ctx, path, visitor));
}

template <class E>
std::shared_ptr<Snapshot<E>> NewSnapshot(std::shared_ptr<E> root, std::shared_ptr<repo::SnapshotRepo<E>> snapshotRepo,
                                         log::Logger logger, CloneFunc<E> cloneFunc, StoreFilter<E> storeFilter) {
  auto tree = treecache::NewBaseTree<E>(std::move(root), std::move(snapshotRepo), std::move(cloneFunc), logger);
  // Set before the snapshot is handed out, so no caller can run a Store without the filter.
  tree->SetShouldStore(std::move(storeFilter));
  return std::make_shared<SnapshotImpl<E>>(std::move(tree), std::move(logger));
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A further entry type needs both its class and its NewSnapshot instantiated.
template class SnapshotImpl<entity::LocalSnapshotEntry>;
template class SnapshotImpl<entity::RemoteSnapshotEntry>;
template std::shared_ptr<Snapshot<entity::LocalSnapshotEntry>> NewSnapshot(
    std::shared_ptr<entity::LocalSnapshotEntry>, std::shared_ptr<repo::SnapshotRepo<entity::LocalSnapshotEntry>>,
    log::Logger, CloneFunc<entity::LocalSnapshotEntry>, StoreFilter<entity::LocalSnapshotEntry>);
template std::shared_ptr<Snapshot<entity::RemoteSnapshotEntry>> NewSnapshot(
    std::shared_ptr<entity::RemoteSnapshotEntry>, std::shared_ptr<repo::SnapshotRepo<entity::RemoteSnapshotEntry>>,
    log::Logger, CloneFunc<entity::RemoteSnapshotEntry>, StoreFilter<entity::RemoteSnapshotEntry>);

}  // namespace sylvane::snapshot
