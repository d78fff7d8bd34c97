#pragma once

// Where the log factory hands every record that leaves the process for the
// log service: the logger's name and the record's JSON line. The factory
// calls Ship on every logging thread, so implementations must be
// thread-safe and must never block on the network or a credential (queue,
// drop and count instead).

#include <string_view>

namespace sylvane::tolk {

class ShippingSink {
 public:
  virtual ~ShippingSink() = default;
  // `line` is one JSON object without its line ending.
  virtual void Ship(std::string_view logger, std::string_view line) = 0;
};

}  // namespace sylvane::tolk
