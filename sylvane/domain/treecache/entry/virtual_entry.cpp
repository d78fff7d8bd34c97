#include "sylvane/domain/treecache/entry/virtual_entry.h"

#include "sylvane/common/runtime/uuid.h"

namespace sylvane::treecache::entry {

VirtualEntry NewVirtualEntry(std::string parentID, std::string name) {
  return VirtualEntry(runtime::NewUuidString(), std::move(parentID), std::move(name));
}

}  // namespace sylvane::treecache::entry
