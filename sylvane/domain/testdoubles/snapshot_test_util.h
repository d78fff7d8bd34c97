#pragma once

// Test double of a snapshot for the scanners and checkers: children by
// parent path and entries by path, set by the test (and the children's
// paths by id); every other operation answers "not supported". Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/snapshot/snapshot.h"

namespace sylvane::testdoubles {

SYLVANE_ERROR_CODE(ErrFakeSnapshotUnsupported);

template <class E>
class ChildrenSnapshot final : public snapshot::Snapshot<E> {
 public:
  using typename snapshot::Snapshot<E>::EntryPtr;
  using typename snapshot::Snapshot<E>::Visitor;
  using typename snapshot::Snapshot<E>::Condition;

  void AddChild(const std::string& parentPath, EntryPtr entry) {
    std::lock_guard l(mu_);
    children_[parentPath].push_back(std::move(entry));
  }

  void PutAtPath(const std::string& path, EntryPtr entry) {
    std::lock_guard l(mu_);
    byPath_[path] = std::move(entry);
  }
  // Every look-up by path fails with this error (none: normal answers).
  void FailPathLookupsWith(clienterror::Error err) {
    std::lock_guard l(mu_);
    pathFailure_ = std::move(err);
  }

  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context&,
                                                                     const std::string& parentPath,
                                                                     const std::vector<repo::OpFunc>&) override {
    std::lock_guard l(mu_);
    auto it = children_.find(parentPath);
    if (it == children_.end()) return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, ""));
    return it->second;
  }

  clienterror::Error AddFileParentPath(const runtime::Context&, const std::string&, EntryPtr) override {
    return ErrFakeSnapshotUnsupported;
  }
  clienterror::Error Clear(const runtime::Context&) override { return ErrFakeSnapshotUnsupported; }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context&, const std::string&) override {
    return std::unexpected(ErrFakeSnapshotUnsupported);
  }
  // Among the children added and the entries put at a path.
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    for (const auto& [parent, list] : children_)
      for (const auto& e : list)
        if (e->ID == id) return e;
    for (const auto& [path, e] : byPath_)
      if (e != nullptr && e->ID == id) return e;
    return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, id));
  }
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    if (pathFailure_) return std::unexpected(pathFailure_);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, "", "Path", path));
    return it->second;
  }
  // Where a child added with AddChild stands.
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    for (const auto& [parent, list] : children_)
      for (const auto& e : list)
        if (e && e->GetID() == id) return parent + "/" + e->GetName();
    return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, "", "ID", id));
  }
  clienterror::Error MoveFileByPath(const runtime::Context&, const std::string&, const std::string&) override {
    return ErrFakeSnapshotUnsupported;
  }
  clienterror::Error RenameFileByPath(const runtime::Context&, const std::string&, const std::string&) override {
    return ErrFakeSnapshotUnsupported;
  }
  clienterror::Error Store(const runtime::Context&) override { return ErrFakeSnapshotUnsupported; }
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context&, const std::string&) override {
    return std::unexpected(ErrFakeSnapshotUnsupported);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context&, const std::string&, EntryPtr,
                                       const std::vector<Condition>&) override {
    return ErrFakeSnapshotUnsupported;
  }
  clienterror::Error WalkPath(const runtime::Context&, const std::string&, const Visitor&) override {
    return ErrFakeSnapshotUnsupported;
  }
  // A folder's record moved from `from` to `to`, as the recent moves tell.
  void NoteMove(const std::string& from, const std::string& to) {
    std::lock_guard l(mu_);
    moves_[from] = to;
  }
  std::string PathAfterRecentMoves(const std::string& path) override {
    std::lock_guard l(mu_);
    for (const auto& [from, to] : moves_)
      if (path == from || path.starts_with(from + "/")) return to + path.substr(from.size());
    return path;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> moves_;
  std::map<std::string, std::vector<EntryPtr>> children_;
  std::map<std::string, EntryPtr> byPath_;
  clienterror::Error pathFailure_;
};

}  // namespace sylvane::testdoubles
