#include "sylvane/sdk/tolk-client/client_job.h"

#include <optional>
#include <string>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"

namespace sylvane::sdk::tolk {
namespace {

// The standard form of the listing query: its keys in ascending order.
std::string ListPath(const char* job_type, const std::string& logstore, const std::string& name,
                     const std::string& display_name, int offset, int size) {
  std::string path = "/jobs?";
  if (!display_name.empty()) path += "displayName=" + kettu::FormEscape(display_name) + "&";
  return path + "jobName=" + kettu::FormEscape(name) + "&jobType=" + job_type +
         "&logstore=" + kettu::FormEscape(logstore) + "&offset=" + std::to_string(offset) +
         "&size=" + std::to_string(size);
}

template <class Record>
clienterror::Error Read(const Client& c, const std::string& project, const std::string& path, Record& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", path, std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

}  // namespace

clienterror::Error CreateIngestion(const Client& c, const std::string& project, const Ingestion& job) {
  return ManagementRecordCall(c, project, "POST", "/jobs", job);
}

clienterror::Error UpdateIngestion(const Client& c, const std::string& project, const Ingestion& job) {
  return ManagementRecordCall(c, project, "PUT", JobPath(job.Name), job);
}

clienterror::Error GetIngestion(const Client& c, const std::string& project, const std::string& name, Ingestion& out) {
  return Read(c, project, JobPath(name), out);
}

clienterror::Error ListIngestion(const Client& c, const std::string& project, const std::string& logstore,
                                 const std::string& name, const std::string& display_name, int offset, int size,
                                 IngestionList& out) {
  return Read(c, project, ListPath("Ingestion", logstore, name, display_name, offset, size), out);
}

clienterror::Error DeleteIngestion(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", JobPath(name), std::nullopt);
}

clienterror::Error CreateExport(const Client& c, const std::string& project, const Export& job) {
  return ManagementRecordCall(c, project, "POST", "/jobs", job);
}

clienterror::Error UpdateExport(const Client& c, const std::string& project, const Export& job) {
  return ManagementRecordCall(c, project, "PUT", JobPath(job.Name), job);
}

clienterror::Error GetExport(const Client& c, const std::string& project, const std::string& name, Export& out) {
  return Read(c, project, JobPath(name), out);
}

clienterror::Error ListExport(const Client& c, const std::string& project, const std::string& logstore,
                              const std::string& name, const std::string& display_name, int offset, int size,
                              ExportList& out) {
  return Read(c, project, ListPath("Export", logstore, name, display_name, offset, size), out);
}

clienterror::Error DeleteExport(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", JobPath(name), std::nullopt);
}

clienterror::Error RestartExport(const Client& c, const std::string& project, const Export& job) {
  return ManagementRecordCall(c, project, "PUT", JobPath(job.Name) + "?action=RESTART", job);
}

}  // namespace sylvane::sdk::tolk
