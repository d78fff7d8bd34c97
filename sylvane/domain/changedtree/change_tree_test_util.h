/*
 * Builds events in memory and turns a change tree into sorted strings, so that a test can compare
 * a whole tree with one literal list.
 */
#pragma once

// Test helpers: events by hand and a flat view of a change tree.

#include <algorithm>
#include <string>
#include <vector>

#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/common/runtime/path.h"

namespace sylvane::changedtree::testutil {

using fsevent::EventAction;

inline EventPtr Ev(EventAction action, std::string path, std::string from = "", bool dir = false,
                   fsevent::EventSource source = fsevent::EventSource::Local) {
  auto e = std::make_shared<fsevent::Event>();
  e->Action = action;
  // The base name has to be taken before the next line moves the path away.
  e->Name = runtime::BaseName(path);
  e->Path = std::move(path);
  e->MoveFromPath = std::move(from);
  e->Type = dir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  e->EventSource = source;
  return e;
}

// "path:Action" or "path:Action<from" for every entry below the root, sorted.
template <class Tree>
std::vector<std::string> Flat(Tree& tree, const std::string& root) {
  std::vector<std::string> out;
  (void)tree.BaseTree().Traversal(runtime::Context(), root, [&](const std::string& p, const auto& e) {
    // The root has no relative part: substr would start one past its end and throw. For root "/r",
    // the entry "/r/a/b" gives "a/b". Returning false lets the walk go on below the entry.
    if (p == root) return false;
    std::string s = p.substr(root.size() + 1) + ":" + std::string(fsevent::String(e->Event->Action));
    if (!e->Event->MoveFromPath.empty()) s += "<" + e->Event->MoveFromPath;
    out.push_back(s);
    return false;
  });
  // Sorting frees the expected lists from the order of the walk.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sylvane::changedtree::testutil
