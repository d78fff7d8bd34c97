#include "sylvane/sdk/tolk-client/client_etl.h"

#include <string>

#include "sylvane/sdk/tolk-client/client_saved_search.h"

namespace sylvane::sdk::tolk {
namespace {

std::string JobPath(const std::string& name) { return "/jobs/" + EscapeName(name); }

template <class Record>
clienterror::Error ReadJob(const Client& c, const std::string& project, const std::string& path, Record& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", path, std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

}  // namespace

clienterror::Error CreateETL(const Client& c, const std::string& project, ETL etl) {
  return ManagementRecordCall(c, project, "POST", "/jobs", etl);
}

clienterror::Error GetETL(const Client& c, const std::string& project, const std::string& name, ETL& out) {
  return ReadJob(c, project, JobPath(name), out);
}

clienterror::Error UpdateETL(const Client& c, const std::string& project, ETL etl) {
  return ManagementRecordCall(c, project, "PUT", JobPath(etl.Name), etl);
}

clienterror::Error DeleteETL(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", JobPath(name), std::nullopt);
}

clienterror::Error ListETL(const Client& c, const std::string& project, int offset, int size, ListETLResponse& out) {
  return ReadJob(c, project,
                 "/jobs?offset=" + std::to_string(offset) + "&size=" + std::to_string(size) + "&jobType=ETL", out);
}

clienterror::Error StartETL(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "PUT", JobPath(name) + "?action=START", std::nullopt);
}

clienterror::Error StopETL(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "PUT", JobPath(name) + "?action=STOP", std::nullopt);
}

clienterror::Error RestartETL(const Client& c, const std::string& project, ETL etl) {
  return ManagementRecordCall(c, project, "PUT", JobPath(etl.Name) + "?action=RESTART", etl);
}

}  // namespace sylvane::sdk::tolk
