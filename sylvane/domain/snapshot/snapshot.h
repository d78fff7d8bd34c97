#pragma once

// A snapshot: the engine's persistent record of one side of a mapping, kept
// in a tree cache over the snapshot repository. Each operation forwards to
// the tree and turns its absent/exists failures into the snapshot's own.
// Any thread may call; implementations must be thread-safe (this one is: each
// operation is one call under the tree's lock). WalkPath's visitor runs under
// that lock and must not call back into the snapshot.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/repo/list_option.h"
#include "sylvane/domain/repo/snapshot_repo.h"
#include "sylvane/domain/treecache/tree_cache.h"

namespace sylvane::snapshot {

SYLVANE_ERROR_CODE(ErrorEntryNotFound);
SYLVANE_ERROR_CODE(ErrorEntryExists);

template <class E>
class Snapshot {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using Visitor = typename treecache::TreeCache<E>::Visitor;
  using Condition = typename treecache::TreeCache<E>::Condition;

  virtual ~Snapshot() = default;

  virtual clienterror::Error AddFileParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                               EntryPtr entry) = 0;
  virtual clienterror::Error Clear(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& ctx, const std::string& path) = 0;
  virtual clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(
      const runtime::Context& ctx, const std::string& parentPath, const std::vector<repo::OpFunc>& opts = {}) = 0;
  virtual clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& ctx, const std::string& path) = 0;
  virtual clienterror::Result<std::string> GetFilePathByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Error MoveFileByPath(const runtime::Context& ctx, const std::string& path,
                                            const std::string& newParentPath) = 0;
  virtual clienterror::Error RenameFileByPath(const runtime::Context& ctx, const std::string& path,
                                              const std::string& newName) = 0;
  virtual clienterror::Error Store(const runtime::Context& ctx) = 0;
  // Writes the file entry at `path` at once, ahead of Store, when that row
  // settles nothing else the store holds; true when written.
  virtual clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& path) = 0;
  virtual clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                               const std::vector<Condition>& conditions = {}) = 0;
  virtual clienterror::Error WalkPath(const runtime::Context& ctx, const std::string& path, const Visitor& visitor) = 0;
  // Where an item once recorded at `path` stands after the latest moves and
  // renames of records at or above it, from a short memory of recent ones:
  // `path` itself when none of them covers it.
  virtual std::string PathAfterRecentMoves(const std::string& path) { return path; }
};

// The id a local record takes while another item holds its inode number
// (the number was freed and handed on before the record's own report came):
// no inode number reads so. That report, at the record's path, gives it the
// number found there.
inline std::string SetAsideLocalID(const std::string& id) { return "~" + id; }

// Absent (anywhere in the chain) becomes ErrorEntryNotFound, exists
// becomes ErrorEntryExists, both wrapping the tree's failure; anything else
// is handed on unchanged.
clienterror::Error ParseErr(const clienterror::Error& err);

template <class E>
class SnapshotImpl final : public Snapshot<E> {
 public:
  using typename Snapshot<E>::EntryPtr;
  using typename Snapshot<E>::Visitor;
  using typename Snapshot<E>::Condition;

  SnapshotImpl(std::shared_ptr<treecache::TreeCache<E>> tree, log::Logger logger)
      : tree_(std::move(tree)), logger_(std::move(logger)) {}

  clienterror::Error AddFileParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                       EntryPtr entry) override;
  clienterror::Error Clear(const runtime::Context& ctx) override;
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& ctx, const std::string& path) override;
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& ctx,
                                                                     const std::string& parentPath,
                                                                     const std::vector<repo::OpFunc>& opts) override;
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& ctx, const std::string& path) override;
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error MoveFileByPath(const runtime::Context& ctx, const std::string& path,
                                    const std::string& newParentPath) override;
  clienterror::Error RenameFileByPath(const runtime::Context& ctx, const std::string& path,
                                      const std::string& newName) override;
  clienterror::Error Store(const runtime::Context& ctx) override;
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& path) override;
  clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                       const std::vector<Condition>& conditions) override;
  clienterror::Error WalkPath(const runtime::Context& ctx, const std::string& path, const Visitor& visitor) override;
  std::string PathAfterRecentMoves(const std::string& path) override;

  // The tree beneath, for tests.
  treecache::TreeCache<E>& Tree() { return *tree_; }

 private:
  void NoteMove(const std::string& from, std::string to);

  std::shared_ptr<treecache::TreeCache<E>> tree_;
  log::Logger logger_;  // kept for the owner; no operation logs
  std::mutex movesMu_;
  std::deque<std::pair<std::string, std::string>> moves_;  // from, to; oldest first
};

template <class E>
using CloneFunc = treecache::CloneFunc<E>;
template <class E>
using StoreFilter = std::function<bool(const std::shared_ptr<E>&)>;

// Builds the tree over `root` and `snapshotRepo`, applies the store filter
// and reads nothing.
template <class E>
std::shared_ptr<Snapshot<E>> NewSnapshot(std::shared_ptr<E> root, std::shared_ptr<repo::SnapshotRepo<E>> snapshotRepo,
                                         log::Logger logger, CloneFunc<E> cloneFunc, StoreFilter<E> storeFilter);

}  // namespace sylvane::snapshot
