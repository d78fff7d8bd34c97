#pragma once

// The network layer's option keys: connectivity type, pre-connect, pre-resolved
// records, host lists, dump clean-up and the network module, wired to the units
// that act on them. registerDefaultNetworkKeys, called once when the player
// library starts, registers them wired to those units; until then the
// settings store them as plain values. Registering is thread-safe (the key
// registry holds its own lock).

#include <functional>
#include <string>

namespace velora {

// Targets of the download and network keys. An empty member makes its key a
// no-op.
struct NetworkKeyTargets {
    std::function<void(int type)> setNetworkType;
    std::function<void(int subtype)> setNetworkSubType;
    std::function<void(int kind, int count)> deleteDumpFiles;
    std::function<void(const std::string& value)> processPreConnect;
    std::function<void(const std::string& value)> parsePreDnsRecord;
    std::function<void(const std::string& value)> parseDisableCacheProtocolHostList;
    std::function<void(const std::string& value)> parseInterceptHostList;
    std::function<void(int type)> setNetModuleType;
};
// Installs (or replaces) the network keys with these targets.
void registerNetworkKeys(NetworkKeyTargets targets);

}  // namespace velora

namespace net::qo {

velora::NetworkKeyTargets defaultNetworkKeyTargets();
// The network layer's start-up call:
// registerNetworkKeys(defaultNetworkKeyTargets()).
void registerDefaultNetworkKeys();

}  // namespace net::qo
