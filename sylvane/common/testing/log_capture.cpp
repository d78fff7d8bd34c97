/*
 * Reads captured log lines back as JSON records or as their message texts.
 */
#include "sylvane/common/testing/log_capture.h"

#include <nlohmann/json.hpp>

namespace sylvane::testutil {

std::vector<nlohmann::json> CaptureSink::Records() const {
  // Held while parsing, so writers wait until the copy is complete.
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
  return out;
}

std::vector<std::string> CaptureSink::Messages() const {
  std::vector<std::string> out;
  // Records takes the non-recursive lock itself, so this method must not hold it. A record without
  // a Message gives an empty string.
  for (const auto& r : Records()) out.push_back(r.value("Message", ""));
  return out;
}

}  // namespace sylvane::testutil
