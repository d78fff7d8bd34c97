#pragma once

// Turns the option "rw.global.pre_connect" ("url=<percent-encoded URL>&count=N")
// into a pre-connect request of the request layer. Stateless; callable from
// any thread (the option store calls it on the setting thread).

#include <string>

class DLPreConnect {
public:
    // Passes (decoded url, count) on when the url is not empty and count >= 0;
    // otherwise does nothing.
    static void processPreConnect(const std::string& text);
};
