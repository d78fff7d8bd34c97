#pragma once

// Where an exception that escapes a continuation goes. The sink runs inside
// the catch block, so it may rethrow to read what was thrown. The layer that
// keeps the uncaught-error listeners (the monitor) installs it; this layer
// knows nothing of them. With no sink the error is dropped, as it would be
// with no listener. UI thread only.
//
//   try { callback(); } catch (...) { reportUncaughtException(); }

#include <functional>
#include <utility>

namespace app {

inline std::function<void()>& uncaughtErrorSink() {
    static std::function<void()> sink;
    return sink;
}

inline void setUncaughtErrorSink(std::function<void()> sink) { uncaughtErrorSink() = std::move(sink); }

// Hands the exception being handled to the sink; call inside a catch block.
// What the sink itself throws is dropped: it must never reach the loop.
inline void reportUncaughtException() noexcept {
    try {
        if (const auto& sink = uncaughtErrorSink()) sink();
    } catch (...) {
    }
}

}  // namespace app
