#pragma once

// Function tables of velora_player.h take their header from the table's type.

#include "ostreo/r2/src/api/velora_player.h"
#include "ostreo/turbo/c_object.h"

namespace r2 {

using turbo::vtableHeader;

}  // namespace r2
