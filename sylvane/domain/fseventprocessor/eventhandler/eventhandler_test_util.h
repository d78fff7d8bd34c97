/*
 * Builds a handler's inputs and keeps its output for a test to check. A test fills a snapshot from
 * the root down, since an entry takes its parent's id from what the snapshot already holds, then
 * hands a made event and the recording tree to a handler and reads back both tree and snapshot. By
 * default events carry a later sequence id than entries, {1, 10} against {1, 5}, so they count as
 * newer.
 */
#pragma once

// Test helpers for the handlers: snapshots over in-memory stores, a change
// tree that records what it is given, in order, and events and entries by
// hand.

#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace sylvane::eventhandler::handlertest {

using entity::EntryState;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;
using fsevent::EventAction;
using fsevent::EventPtr;
using idgenerator::SequenceID;

inline const std::string kRoot = "/r";

// Records every event in arrival order as "Action path" (plus "<from").
class RecordingTree final : public changedtree::ChangeTree {
 public:
  // Keeps the pointer, not a copy: a change made to the event after this call shows in EventAt and
  // Lines too.
  void AddNodeByEvent(const runtime::Context&, const EventPtr& event) override { events.push_back(event); }
  // The last event recorded at `path`.
  EventPtr EventAt(const runtime::Context&, const std::string& path) const override {
    // Searched from the back, so of several events at one path the latest wins; the path must
    // match exactly.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if ((*it)->Path == path) return *it;
    return nullptr;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string s = std::string(fsevent::String(e->Action)) + " " + e->Path;
      // A rename of /r/a to /r/b ends in "/r/b</r/a"; an event without an old path has no "<".
      if (!e->MoveFromPath.empty()) s += "<" + e->MoveFromPath;
      out.push_back(s);
    }
    return out;
  }
  std::vector<EventPtr> events;
};

template <class E>
struct SnapWithRepo {
  std::shared_ptr<treecache::testutil::FakeRepo<E>> repo = std::make_shared<treecache::testutil::FakeRepo<E>>();
  std::shared_ptr<snapshot::Snapshot<E>> snap;

  explicit SnapWithRepo(std::string rootID, std::string rootPath = kRoot) {
    auto root = std::make_shared<E>();
    root->ID = std::move(rootID);
    // The root's name is its whole path, while entries added by Put carry just their last path
    // element.
    root->Name = std::move(rootPath);
    root->Type = entity::EntryType::Dir;
    root->State = EntryState::Synced;
    snap = snapshot::NewSnapshot<E>(
        root, repo, log::GetDefaultLogger(), [](const std::shared_ptr<E>& e) { return std::make_shared<E>(*e); },
        [](const std::shared_ptr<E>& e) { return e->State == EntryState::Synced; });
  }

  // Adds an entry at `path` (its parent must exist); the name is the last element.
  std::shared_ptr<E> Put(const std::string& path, std::string id, bool dir = false,
                         EntryState state = EntryState::Synced, SequenceID seq = {1, 5}) {
    auto e = std::make_shared<E>();
    e->ID = std::move(id);
    e->Name = runtime::BaseName(path);
    e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    e->State = state;
    e->SeqID = seq;
    auto parent = snap->GetFileByPath(runtime::Context(), runtime::DirPath(path));
    // For /r/a/b.txt the id comes from the entry at /r/a; if that lookup finds nothing, ParentID
    // stays empty.
    if (parent && *parent) e->ParentID = (*parent)->GetID();
    auto err = snap->AddFileParentPath(runtime::Context(), runtime::DirPath(path), e);
    if (err) throw std::runtime_error("fixture put " + path + ": " + err.Text());
    // Looked up again, so the caller gets what the snapshot returns for the path, not the entry
    // built here.
    return Get(path);
  }
  std::shared_ptr<E> Get(const std::string& path) {
    auto got = snap->GetFileByPath(runtime::Context(), path);
    // A failed lookup and a missing entry both come back as null.
    return got ? *got : nullptr;
  }
  void Update(const std::string& path, const std::shared_ptr<E>& e) {
    if (auto err = snap->UpdateEntryByPath(runtime::Context(), path, e)) throw std::runtime_error(err.Text());
  }
};

// Without a fileID the event names no file, which the shared rules refuse for all actions but a
// delete. Size, times and ParentFileID keep their defaults.
inline EventPtr LocalEv(EventAction action, const std::string& path, const std::string& from = "", bool dir = false,
                        std::string fileID = "", SequenceID id = {1, 10}) {
  auto e = std::make_shared<fsevent::Event>();
  e->Action = action;
  e->Name = runtime::BaseName(path);
  e->Path = path;
  e->MoveFromPath = from;
  e->Type = dir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  e->EventSource = fsevent::EventSource::Local;
  e->FileID = std::move(fileID);
  e->ID = id;
  return e;
}

// Path and MoveFromPath stay empty: the item's place is given by its name and its parent's id
// alone.
inline EventPtr CloudEv(EventAction action, std::string name, std::string fileID, std::string parentID,
                        bool dir = false, SequenceID id = {1, 10}) {
  auto e = std::make_shared<fsevent::Event>();
  e->Action = action;
  e->Name = std::move(name);
  e->FileID = std::move(fileID);
  e->ParentFileID = std::move(parentID);
  e->Type = dir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  e->EventSource = fsevent::EventSource::Cloud;
  e->ID = id;
  return e;
}

}  // namespace sylvane::eventhandler::handlertest
