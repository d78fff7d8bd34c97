#pragma once

// The data of a placeholder node: a folder known only because something was
// added below it.

#include <string>

namespace sylvane::treecache::entry {

class VirtualEntry {
 public:
  VirtualEntry(std::string id, std::string parentID, std::string name)
      : id_(std::move(id)), parentID_(std::move(parentID)), name_(std::move(name)) {}

  const std::string& GetID() const { return id_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetParentID() const { return parentID_; }
  void SetName(std::string name) { name_ = std::move(name); }
  void SetParentID(std::string parentID) { parentID_ = std::move(parentID); }

 private:
  std::string id_;
  std::string parentID_;
  std::string name_;
};

// A placeholder with a fresh random id, so it never equals a real entry's id.
VirtualEntry NewVirtualEntry(std::string parentID, std::string name);

}  // namespace sylvane::treecache::entry
