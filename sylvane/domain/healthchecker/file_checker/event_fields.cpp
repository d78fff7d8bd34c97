/*
 * Builds one log field holding a scan event as a JSON object, with its type, action and source
 * written as text.
 */
#include "sylvane/domain/healthchecker/file_checker/event_fields.h"

#include <nlohmann/json.hpp>

namespace sylvane::filechecker {

log::Field EventField(std::string key, const fsevent::Event* evt) {
  // A missing side is logged as null, so its key still shows up.
  if (evt == nullptr) return log::Reflect(std::move(key), nullptr);
  nlohmann::json j = {
      {"Name", evt->Name},
      {"Path", evt->Path},
      {"Type", std::string(fsevent::String(evt->Type))},
      {"Action", std::string(fsevent::String(evt->Action))},
      {"Size", evt->Size},
      {"Hash", evt->Hash},
      {"EventSource", std::string(fsevent::String(evt->EventSource))},
      {"DriveID", evt->DriveID},
      {"FileID", evt->FileID},
  };
  return log::Reflect(std::move(key), j);
}

}  // namespace sylvane::filechecker
