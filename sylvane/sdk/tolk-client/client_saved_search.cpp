#include "sylvane/sdk/tolk-client/client_saved_search.h"

#include <nlohmann/json.hpp>
#include <string>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

// Keeps the first wrong-typed member as the decoding error.
struct SearchDecoder {
  const nlohmann::json& obj;
  clienterror::Error first;

  void Text(std::string_view key, std::string& out) {
    const auto* v = FindMember(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else if (!first) {
      first = NewClientError("json: cannot decode member \"" + std::string(key) + "\" as text");
    }
  }
  void Int(std::string_view key, std::int64_t& out) {
    const auto* v = FindMember(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else if (!first) {
      first = NewClientError("json: cannot decode member \"" + std::string(key) + "\" as an integer");
    }
  }
};

clienterror::Error SearchParse(const std::string& body, nlohmann::json& doc) {
  doc = ParseTolkJson(body);
  if (doc.is_discarded()) return NewClientError("json: reply is not well-formed JSON");
  return {};
}

clienterror::Error SearchList(const Client& c, const std::string& project, const std::string& filter, int offset,
                              int size, bool v2, SavedSearchList& out) {
  out = {};
  const HeaderMap extra{
      {"savedsearchName", filter}, {"offset", std::to_string(offset)}, {"size", std::to_string(size)}};
  auto r = ManagementRequest(c, project, "GET", "/savedsearches", std::nullopt, extra);
  if (!r) return r.error();
  nlohmann::json doc;
  if (auto err = SearchParse(r->body, doc)) return err;
  SearchDecoder d{doc, {}};
  d.Int("total", out.total);
  d.Int("count", out.count);
  if (const auto* list = FindMember(doc, "savedsearches"); list && list->is_array()) {
    for (const auto& v : *list) out.names.push_back(v.is_string() ? v.get<std::string>() : std::string());
  }
  if (v2) {
    if (const auto* list = FindMember(doc, "savedsearchItems"); list && list->is_array()) {
      for (const auto& v : *list) {
        SearchDecoder item{v, {}};
        ResponseSavedSearchItem it;
        item.Text("savedsearchName", it.SavedSearchName);
        item.Text("displayName", it.DisplayName);
        if (!d.first) d.first = item.first;
        out.items.push_back(std::move(it));
      }
    }
  }
  return d.first;
}

}  // namespace

Result<Reply> ManagementRequest(const Client& c, const std::string& project, const std::string& method,
                                const std::string& path, const std::optional<std::string>& body,
                                const HeaderMap& extra) {
  HeaderMap h{{"Content-Type", "application/json"},
              {"x-log-bodyrawsize", body ? std::to_string(body->size()) : std::string("0")}};
  for (const auto& [k, v] : extra) h[k] = v;
  return c.Request(project, method, path, h, body);
}

std::string JobPath(const std::string& name) { return "/jobs/" + EscapeName(name); }

clienterror::Error ManagementCall(const Client& c, const std::string& project, const std::string& method,
                                  const std::string& path, const std::optional<std::string>& body) {
  auto r = ManagementRequest(c, project, method, path, body);
  return r ? clienterror::Error() : r.error();
}

std::string EncodeSavedSearch(const SavedSearch& s) {
  JsonWriter w;
  w.Begin().Key("savedsearchName").Text(s.SavedSearchName).Key("searchQuery").Text(s.SearchQuery);
  w.Key("logstore").Text(s.Logstore).Key("topic").Text(s.Topic).Key("displayName").Text(s.DisplayName).End();
  return w.str();
}

clienterror::Error CreateSavedSearch(const Client& c, const std::string& project, const SavedSearch& s) {
  auto r = ManagementRequest(c, project, "POST", "/savedsearches", EncodeSavedSearch(s));
  return r ? clienterror::Error() : r.error();
}

clienterror::Error UpdateSavedSearch(const Client& c, const std::string& project, const SavedSearch& s) {
  auto r =
      ManagementRequest(c, project, "PUT", "/savedsearches/" + EscapeName(s.SavedSearchName), EncodeSavedSearch(s));
  return r ? clienterror::Error() : r.error();
}

clienterror::Error DeleteSavedSearch(const Client& c, const std::string& project, const std::string& name) {
  auto r = ManagementRequest(c, project, "DELETE", "/savedsearches/" + EscapeName(name), std::nullopt);
  return r ? clienterror::Error() : r.error();
}

clienterror::Error GetSavedSearch(const Client& c, const std::string& project, const std::string& name,
                                  SavedSearch& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", "/savedsearches/" + EscapeName(name), std::nullopt);
  if (!r) return r.error();
  nlohmann::json doc;
  if (auto err = SearchParse(r->body, doc)) return err;
  SearchDecoder d{doc, {}};
  d.Text("savedsearchName", out.SavedSearchName);
  d.Text("searchQuery", out.SearchQuery);
  d.Text("logstore", out.Logstore);
  d.Text("topic", out.Topic);
  d.Text("displayName", out.DisplayName);
  return d.first;
}

clienterror::Error ListSavedSearch(const Client& c, const std::string& project, const std::string& name_filter,
                                   int offset, int size, SavedSearchList& out) {
  return SearchList(c, project, name_filter, offset, size, false, out);
}

clienterror::Error ListSavedSearchV2(const Client& c, const std::string& project, const std::string& name_filter,
                                     int offset, int size, SavedSearchList& out) {
  return SearchList(c, project, name_filter, offset, size, true, out);
}

}  // namespace sylvane::sdk::tolk
