#include "sylvane/sdk/tolk-client/client_resource.h"

#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/client_saved_search.h"

namespace sylvane::sdk::tolk {
namespace {

// Resources name no project: the request goes to the endpoint's own host.
const std::string kNoProject;

std::string ResourcePath(const std::string& name) { return "/resources/" + EscapeName(name); }
std::string RecordsPath(const std::string& resource) { return ResourcePath(resource) + "/records"; }

template <class Record>
clienterror::Error Read(const Client& c, const std::string& path, Record& out) {
  out = {};
  auto r = ManagementRequest(c, kNoProject, "GET", path, std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

Result<std::string> ReadText(const Client& c, const std::string& path) {
  SYLVANE_TRY(auto reply, ManagementRequest(c, kNoProject, "GET", path, std::nullopt));
  return std::move(reply.body);
}

std::string Page(int offset, int size) { return "offset=" + std::to_string(offset) + "&size=" + std::to_string(size); }

}  // namespace

clienterror::Error CreateResource(const Client& c, const Resource& resource) {
  return ManagementRecordCall(c, kNoProject, "POST", "/resources", resource);
}

clienterror::Error CreateResourceString(const Client& c, const std::string& resource_json) {
  return ManagementCall(c, kNoProject, "POST", "/resources", resource_json);
}

clienterror::Error UpdateResource(const Client& c, const Resource& resource) {
  return ManagementRecordCall(c, kNoProject, "PUT", ResourcePath(resource.Name), resource);
}

clienterror::Error UpdateResourceString(const Client& c, const std::string& name, const std::string& resource_json) {
  return ManagementCall(c, kNoProject, "PUT", ResourcePath(name), resource_json);
}

clienterror::Error DeleteResource(const Client& c, const std::string& name) {
  return ManagementCall(c, kNoProject, "DELETE", ResourcePath(name), std::nullopt);
}

clienterror::Error GetResource(const Client& c, const std::string& name, Resource& out) {
  return Read(c, ResourcePath(name), out);
}

Result<std::string> GetResourceString(const Client& c, const std::string& name) {
  return ReadText(c, ResourcePath(name));
}

clienterror::Error ListResource(const Client& c, const std::string& type, const std::string& names, int offset,
                                int size, ListResourceResponse& out) {
  return Read(c, "/resources?type=" + EscapeName(type) + "&names=" + EscapeName(names) + "&" + Page(offset, size), out);
}

clienterror::Error CreateResourceRecord(const Client& c, const std::string& resource, const ResourceRecord& record) {
  return ManagementRecordCall(c, kNoProject, "POST", RecordsPath(resource), record);
}

clienterror::Error CreateResourceRecordString(const Client& c, const std::string& resource,
                                              const std::string& record_json) {
  return ManagementCall(c, kNoProject, "POST", RecordsPath(resource), record_json);
}

clienterror::Error UpdateResourceRecord(const Client& c, const std::string& resource, const ResourceRecord& record) {
  return ManagementRecordCall(c, kNoProject, "PUT", RecordsPath(resource) + "/" + EscapeName(record.Id), record);
}

clienterror::Error UpdateResourceRecordString(const Client& c, const std::string& resource,
                                              const std::string& record_json) {
  return ManagementCall(c, kNoProject, "PUT", RecordsPath(resource), record_json);
}

clienterror::Error DeleteResourceRecord(const Client& c, const std::string& resource, const std::string& ids) {
  return ManagementCall(c, kNoProject, "DELETE", RecordsPath(resource) + "?ids=" + EscapeName(ids), std::nullopt);
}

clienterror::Error GetResourceRecord(const Client& c, const std::string& resource, const std::string& id,
                                     ResourceRecord& out) {
  return Read(c, RecordsPath(resource) + "/" + EscapeName(id), out);
}

Result<std::string> GetResourceRecordString(const Client& c, const std::string& resource, const std::string& id) {
  return ReadText(c, RecordsPath(resource) + "/" + EscapeName(id));
}

clienterror::Error ListResourceRecord(const Client& c, const std::string& resource, int offset, int size,
                                      ListResourceRecordResponse& out) {
  return Read(c, RecordsPath(resource) + "?" + Page(offset, size), out);
}

}  // namespace sylvane::sdk::tolk
