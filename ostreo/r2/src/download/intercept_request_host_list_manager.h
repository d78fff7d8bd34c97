#pragma once

// Hosts whose requests a range task must not send, set from the option
// "rw.global.intercept_host_list". Process-wide; thread-safe (replaced on the
// option thread, read on the tasks' threads).

#include <string>

#include "ostreo/r2/src/download/host_list.h"

class InterceptRequestHostListManager {
public:
    static InterceptRequestHostListManager& getInstance();

    void parseHostList(const std::string& text) { _list.parse(text); }
    bool shouldIntercept(const std::string& host) const { return _list.matches(host); }

private:
    HostList _list;
};
