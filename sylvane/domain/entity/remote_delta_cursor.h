#pragma once

// The saved position in the drive service's change feed of one mapping.

#include <string>

#include "sylvane/common/runtime/timetext.h"

namespace sylvane::entity {

struct RemoteDeltaCursor {
  std::string ID;                       // the mapping's sync root id
  std::string DeltaCursor;              // cursor of the last processed cloud event
  ::sylvane::runtime::Time ModifyTime;  // that event's cloud modification time

  friend bool operator==(const RemoteDeltaCursor&, const RemoteDeltaCursor&) = default;
};

}  // namespace sylvane::entity
