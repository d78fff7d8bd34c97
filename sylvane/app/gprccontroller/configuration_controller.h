#pragma once

// Serves the configuration service: reads and replaces the four per-user
// settings kept in the engine configuration (memory only: gone at the next
// start). Stateless; any handler thread.

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace proto {
class UpdateConfigRequest;
class UpdateConfigResponse;
class GetConfigRequest;
class GetConfigResponse;
}  // namespace proto

namespace sylvane::app::gprccontroller {

class ConfigurationController {
 public:
  // Replaces all four settings of the user; user tags that are not a JSON
  // list of {"key","value"} records fail with "ErrUserTagsInvalidFormat" and
  // change nothing; a request without settings fails with
  // "ErrConfigIsEmpty".
  clienterror::Error UpdateConfig(const runtime::Context& ctx, const proto::UpdateConfigRequest& req,
                                  proto::UpdateConfigResponse* resp) const;
  clienterror::Error GetConfig(const runtime::Context& ctx, const proto::GetConfigRequest& req,
                               proto::GetConfigResponse* resp) const;
};

// True for "" (never parsed), JSON null, and a JSON list whose items are
// objects (or null) with text (or null) "key" and "value" members.
bool IsValidUserTags(std::string_view text);

}  // namespace sylvane::app::gprccontroller
