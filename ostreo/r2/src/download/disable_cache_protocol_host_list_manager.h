#pragma once

// Hosts for which the media source plays without the media cache, set from
// the option "rw.global.disable_cache_protocol_host_list". Process-wide;
// thread-safe (replaced on the option thread, read on any).

#include <string>

#include "ostreo/r2/src/download/host_list.h"

class DisableCacheProtocolHostListManager {
public:
    static DisableCacheProtocolHostListManager& getInstance();

    void parseDisableCacheProtocolHostList(const std::string& text) { _list.parse(text); }
    bool isHostDisableCache(const std::string& host) const { return _list.matches(host); }

private:
    HostList _list;
};
