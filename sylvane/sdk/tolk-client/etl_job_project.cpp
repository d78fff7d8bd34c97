#include "sylvane/sdk/tolk-client/etl_job_project.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::string EtlJobPath(const std::string& name) { return "/etljobs/" + EscapeName(name); }

clienterror::Error Write(LogProject& p, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body) {
  auto r = ProjectRequest(p, method, path, body);
  return r ? clienterror::Error() : r.error();
}

clienterror::Error WriteJob(LogProject& p, const std::string& method, const std::string& path, const ETLJob& job) {
  auto body = EncodeTolk(job);
  if (!body) return body.error();
  return Write(p, method, path, *body);
}

// The text of a parameter as a JSON object, nested no deeper than a reply.
clienterror::Result<nlohmann::json> ParameterObject(const std::string& text) {
  if (!JsonDepthWithin(text, kMaxTolkJsonDepth)) return std::unexpected(clienterror::Plain("json: exceeded max depth"));
  auto doc = ParseTolkJson(text);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(clienterror::Plain("json: functionParameter text is not a JSON object"));
  }
  return doc;
}

}  // namespace

clienterror::Error DecodeETLJob(std::string_view body, ETLJob& out) {
  ETLJob job;
  auto err = DecodeTolkBody(body, [&job](const nlohmann::json& j, TolkDecode& st) { ReadTolk(j, job, st); });
  if (err) return err;
  if (job.FunctionParameter.is_string()) {
    auto object = ParameterObject(job.FunctionParameter.get<std::string>());
    if (!object) return object.error();
    job.FunctionParameter = std::move(*object);
  }
  out = std::move(job);
  return {};
}

clienterror::Error CreateETLJob(LogProject& p, const ETLJob& job) { return WriteJob(p, "POST", "/etljobs", job); }

Result<ETLJob> GetETLJob(LogProject& p, const std::string& name) {
  auto r = ProjectRequest(p, "GET", EtlJobPath(name), std::nullopt);
  if (!r) return std::unexpected(r.error());
  ETLJob job;
  if (auto err = DecodeETLJob(r->body, job)) return std::unexpected(err);
  return job;
}

clienterror::Error UpdateETLJob(LogProject& p, const std::string& name, const ETLJob& job) {
  return WriteJob(p, "PUT", EtlJobPath(name), job);
}

clienterror::Error DeleteETLJob(LogProject& p, const std::string& name) {
  return Write(p, "DELETE", EtlJobPath(name), std::nullopt);
}

Result<std::vector<std::string>> ListETLJobs(LogProject& p) {
  auto r = ProjectRequest(p, "GET", "/etljobs", std::nullopt);
  if (!r) return std::unexpected(r.error());
  ETLJobNameList list;
  auto err = DecodeTolkBody(r->body, [&list](const nlohmann::json& j, TolkDecode& st) { ReadTolk(j, list, st); });
  if (err) return std::unexpected(err);
  return std::move(list.Names);
}

}  // namespace sylvane::sdk::tolk
