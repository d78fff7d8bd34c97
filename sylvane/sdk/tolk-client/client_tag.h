#pragma once

// Resource tags and the project policy over the management request
// convention: tag, untag and list resources by tag; read, replace and
// delete the policy as opaque text. Failures as `request` of the Client
// returned them; the listing returns what decoded beside a client error.
//
//   tolk::TagPage page;
//   if (auto err = tolk::ListTagResources(client, "proj", "project", ids, {}, "", page)) ...

#include <optional>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/tag.h"

namespace sylvane::sdk::tolk {

// A filter of the listing; an absent key or value is written as null.
struct ResourceFilterTag {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};
using FilterTags = std::vector<ResourceFilterTag>;

struct TagPage {
  std::vector<ResourceTagResponse> tags;
  std::string next_token;
};

[[nodiscard]] clienterror::Error TagResources(const Client& c, const std::string& project, const ResourceTags& tags);
[[nodiscard]] clienterror::Error UnTagResources(const Client& c, const std::string& project,
                                                const ResourceUnTags& tags);
// Filters and ids go out as JSON text in the query; empty lists as null.
[[nodiscard]] clienterror::Error ListTagResources(const Client& c, const std::string& project,
                                                  const std::string& resource_type, const Names& resource_ids,
                                                  const FilterTags& filters, const std::string& next_token,
                                                  TagPage& out);
// The reply body as it came.
Result<std::string> GetProjectPolicy(const Client& c, const std::string& project);
[[nodiscard]] clienterror::Error UpdateProjectPolicy(const Client& c, const std::string& project,
                                                     const std::string& policy);
[[nodiscard]] clienterror::Error DeleteProjectPolicy(const Client& c, const std::string& project);

}  // namespace sylvane::sdk::tolk
