#include "sylvane/sdk/tolk-client/client_tag.h"

#include <string>
#include <utility>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

void WriteOptional(JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.Text(*v);
  } else {
    w.Null();
  }
}

}  // namespace

clienterror::Error TagResources(const Client& c, const std::string& project, const ResourceTags& tags) {
  return ManagementRecordCall(c, project, "POST", "/tag", tags);
}

clienterror::Error UnTagResources(const Client& c, const std::string& project, const ResourceUnTags& tags) {
  return ManagementRecordCall(c, project, "POST", "/untag", tags);
}

clienterror::Error ListTagResources(const Client& c, const std::string& project, const std::string& resource_type,
                                    const Names& resource_ids, const FilterTags& filters, const std::string& next_token,
                                    TagPage& out) {
  out = {};
  JsonWriter tags;
  if (filters.empty()) {
    tags.Null();
  } else {
    tags.BeginArray();
    for (const auto& f : filters) {
      tags.Begin().Key("key");
      WriteOptional(tags, f.Key);
      tags.Key("value");
      WriteOptional(tags, f.Value);
      tags.End();
    }
    tags.EndArray();
  }
  JsonWriter ids;
  if (resource_ids.empty()) {
    ids.Null();
  } else {
    ids.BeginArray();
    for (const auto& id : resource_ids) ids.Text(id);
    ids.EndArray();
  }
  auto tags_text = tags.Finish();
  if (!tags_text) return tags_text.error();
  auto ids_text = ids.Finish();
  if (!ids_text) return ids_text.error();
  std::string query;
  if (!next_token.empty()) query = "nextToken=" + kettu::FormEscape(next_token) + "&";
  query += "resourceId=" + kettu::FormEscape(*ids_text) + "&resourceType=" + kettu::FormEscape(resource_type) +
           "&tags=" + kettu::FormEscape(*tags_text);
  auto r = ManagementRequest(c, project, "GET", "/tags?" + query, std::nullopt);
  if (!r) return r.error();
  ListTagResp resp;
  auto err = DecodeTolk(r->body, resp);
  out.tags = std::move(resp.TagResource);
  out.next_token = std::move(resp.NextToken);
  return err;
}

Result<std::string> GetProjectPolicy(const Client& c, const std::string& project) {
  SYLVANE_TRY(auto reply, ManagementRequest(c, project, "GET", "/policy", std::nullopt));
  return std::move(reply.body);
}

clienterror::Error UpdateProjectPolicy(const Client& c, const std::string& project, const std::string& policy) {
  return ManagementCall(c, project, "POST", "/policy", policy);
}

clienterror::Error DeleteProjectPolicy(const Client& c, const std::string& project) {
  return ManagementCall(c, project, "DELETE", "/policy", std::nullopt);
}

}  // namespace sylvane::sdk::tolk
