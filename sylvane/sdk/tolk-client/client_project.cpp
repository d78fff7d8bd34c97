#include "sylvane/sdk/tolk-client/client_project.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

Result<LogProject> ProjectWrite(const Client& c, const std::string& method, const std::string& name,
                                const std::string& body) {
  LogProject p = Convert(c, name);
  HeaderMap h{{"Content-Type", "application/json"},
              {"Accept-Encoding", "deflate"},
              {"x-log-bodyrawsize", std::to_string(body.size())}};
  auto r = Request(p, method, "/", h, body);
  if (!r) return std::unexpected(r.error());
  return p;
}

void ProjectFields(const nlohmann::json& obj, LogProject& p) {
  ReadText(obj, "projectName", p.Name);
  ReadText(obj, "description", p.Description);
  ReadText(obj, "status", p.Status);
  ReadText(obj, "owner", p.Owner);
  ReadText(obj, "region", p.Region);
  ReadText(obj, "createTime", p.CreateTime);
  ReadText(obj, "lastModifyTime", p.LastModifyTime);
}

Result<std::string> ProjectGet(LogProject& p, const std::string& path) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(p, "GET", path, h, std::nullopt);
  if (!r) return std::unexpected(NewClientError(r.error()));
  return std::move(r->body);
}

}  // namespace

Result<LogProject> CreateProject(const Client& c, const std::string& name, const std::string& description) {
  JsonWriter w;
  w.Begin().Key("projectName").Text(name).Key("description").Text(description).End();
  return ProjectWrite(c, "POST", name, w.str());
}

Result<LogProject> UpdateProject(const Client& c, const std::string& name, const std::string& description) {
  JsonWriter w;
  w.Begin().Key("description").Text(description).End();
  return ProjectWrite(c, "PUT", name, w.str());
}

Result<ProjectWithError> GetProject(const Client& c, const std::string& name) {
  ProjectWithError out{Convert(c, name), {}};
  SYLVANE_TRY(const std::string body, ProjectGet(out.project, "/"));
  const auto doc = ParseTolkJson(body);
  if (!doc.is_object()) {
    out.decode_error = NewClientError("project reply is not a JSON object");
  } else {
    ProjectFields(doc, out.project);
  }
  return out;
}

Result<std::vector<std::string>> ListProject(const Client& c) {
  LogProject p = Convert(c, "");
  SYLVANE_TRY(const std::string body, ProjectGet(p, "/"));
  std::vector<std::string> names;
  if (auto err = TolkReplyNotJson(body)) return std::unexpected(err);
  const auto doc = ParseTolkJson(body);
  if (const auto* list = FindMember(doc, "projects"); list && list->is_array()) {
    for (const auto& item : *list) {
      std::string n;
      ReadText(item, "projectName", n);
      names.push_back(n);
    }
  }
  return names;
}

Result<ProjectPage> ListProjectV2(const Client& c, int offset, int size) {
  LogProject p = Convert(c, "");
  SYLVANE_TRY(const std::string body,
              ProjectGet(p, "/?offset=" + std::to_string(offset) + "&size=" + std::to_string(size)));
  ProjectPage page;
  if (auto err = TolkReplyNotJson(body)) return std::unexpected(err);
  const auto doc = ParseTolkJson(body);
  if (const auto* list = FindMember(doc, "projects"); list && list->is_array()) {
    for (const auto& item : *list) {
      LogProject one;
      ProjectFields(item, one);
      page.projects.push_back(std::move(one));
    }
  }
  ReadInt(doc, "count", page.count);
  ReadInt(doc, "total", page.total);
  return page;
}

Result<bool> CheckProjectExist(const Client& c, const std::string& name) {
  LogProject p = Convert(c, name);
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(p, "GET", "/", h, std::nullopt);
  if (r) return true;
  if (const auto* e = AsServiceError(r.error()); e && e->Code == "ProjectNotExist") return false;
  return std::unexpected(r.error());
}

clienterror::Error DeleteProject(const Client& c, const std::string& name) {
  LogProject p = Convert(c, name);
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(p, "DELETE", "/", h, std::nullopt);
  return r ? clienterror::Error() : r.error();
}

}  // namespace sylvane::sdk::tolk
