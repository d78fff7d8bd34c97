#pragma once

// The change trees of one event-processing pass: one entry per changed path
// holding the event that stands for the path's net change. They live in
// memory for one turn and are never stored. Fed by the pass's one worker:
// AddNodeByEvent is several tree calls in a row, so calls on one tree must not
// overlap, and implementations need not be thread-safe.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/treecache/tree_cache.h"

namespace sylvane::changedtree {
using fsevent::EventPtr;

struct LocalChangeEntry {
  std::string ID;
  std::string ParentID;
  std::string Name;
  EventPtr Event;

  const std::string& GetID() const { return ID; }
  const std::string& GetName() const { return Name; }
  void SetName(std::string name) { Name = std::move(name); }
  const std::string& GetParentID() const { return ParentID; }
  void SetParentID(std::string id) { ParentID = std::move(id); }
};

struct RemoteChangeEntry {
  std::string ID;
  std::string ParentID;
  std::string Name;
  EventPtr Event;
  bool merged = false;  // set by the merge once paired with a local entry

  const std::string& GetID() const { return ID; }
  const std::string& GetName() const { return Name; }
  void SetName(std::string name) { Name = std::move(name); }
  const std::string& GetParentID() const { return ParentID; }
  void SetParentID(std::string id) { ParentID = std::move(id); }
};

std::shared_ptr<LocalChangeEntry> NewLocalChangeEntry(EventPtr event);
std::shared_ptr<RemoteChangeEntry> NewRemoteChangeEntry(EventPtr event);

// Folds one applied event into the change tree of the current pass.
class ChangeTree {
 public:
  virtual ~ChangeTree() = default;
  virtual void AddNodeByEvent(const runtime::Context& ctx, const EventPtr& event) = 0;
  // The event the pass holds at `path` so far, or null.
  virtual EventPtr EventAt(const runtime::Context& ctx, const std::string& path) const = 0;
  // The paths of the entries standing under a working name, parked on
  // their way round a cycle of names. By default none.
  virtual std::vector<std::string> ParkedPaths(const runtime::Context& ctx) const {
    (void)ctx;
    return {};
  }
  // Where the entry holding a file's move or rename in the pass stands, by
  // the file's number; "" when the pass holds none. By default none.
  virtual std::string MovedFileAt(const runtime::Context& ctx, const std::string& fileID) const {
    (void)ctx;
    (void)fileID;
    return {};
  }
};

class LocalChangeTree final : public ChangeTree {
 public:
  // `rootPath` names the tree's root entry.
  LocalChangeTree(std::shared_ptr<treecache::TreeCache<LocalChangeEntry>> baseTree, log::Logger logger,
                  std::string rootPath = "")
      : baseTree_(std::move(baseTree)), logger_(std::move(logger)), rootPath_(std::move(rootPath)) {}

  void AddNodeByEvent(const runtime::Context& ctx, const EventPtr& event) override;
  EventPtr EventAt(const runtime::Context& ctx, const std::string& path) const override;
  std::vector<std::string> ParkedPaths(const runtime::Context& ctx) const override;
  std::string MovedFileAt(const runtime::Context& ctx, const std::string& fileID) const override;
  clienterror::Error UpdateEntryPath(const runtime::Context& ctx, const std::string& path,
                                     std::shared_ptr<LocalChangeEntry> entry);
  treecache::TreeCache<LocalChangeEntry>& BaseTree() const { return *baseTree_; }

 private:
  std::shared_ptr<treecache::TreeCache<LocalChangeEntry>> baseTree_;
  log::Logger logger_;
  std::string rootPath_;  // "" when not given: no entry is looked for by ParkedPaths
  // A file's number -> the id of the entry its latest move or rename was
  // filed in. Entries are replaced as changes fold, so each look checks the
  // entry still holds that move.
  std::unordered_map<std::string, std::string> movedFiles_;
};

class RemoteChangeTree final : public ChangeTree {
 public:
  RemoteChangeTree(std::shared_ptr<treecache::TreeCache<RemoteChangeEntry>> baseTree, log::Logger logger)
      : baseTree_(std::move(baseTree)), logger_(std::move(logger)) {}

  void AddNodeByEvent(const runtime::Context& ctx, const EventPtr& event) override;
  EventPtr EventAt(const runtime::Context& ctx, const std::string& path) const override;
  clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path,
                                       std::shared_ptr<RemoteChangeEntry> entry);
  treecache::TreeCache<RemoteChangeEntry>& BaseTree() const { return *baseTree_; }

 private:
  std::shared_ptr<treecache::TreeCache<RemoteChangeEntry>> baseTree_;
  log::Logger logger_;
};

// `rootID` is recorded as the root event's file id.
std::shared_ptr<LocalChangeTree> NewLocalChangeTree(const std::string& rootPath, const std::string& rootID,
                                                    log::Logger logger);
std::shared_ptr<RemoteChangeTree> NewRemoteChangeTree(const std::string& rootPath, const std::string& rootFileID,
                                                      log::Logger logger);

}  // namespace sylvane::changedtree
