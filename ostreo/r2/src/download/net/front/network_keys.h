#pragma once

// The network layer's option keys: connectivity type, pre-connect, pre-resolved
// records, host lists, dump clean-up and the network module, wired to the units
// that act on them. The player registers these when its network layer starts;
// registering is thread-safe (the key registry holds its own lock).

#include "ostreo/r2/src/settings/global_key_registry.h"

namespace net::qo {

velora::NetworkKeyTargets defaultNetworkKeyTargets();
// registerNetworkKeys(defaultNetworkKeyTargets()).
void registerDefaultNetworkKeys();

}  // namespace net::qo
