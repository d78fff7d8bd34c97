#include "sylvane/sdk/tolk-client/client_scheduled_sql.h"

#include <optional>
#include <string>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {
namespace {

std::string InstancePath(const std::string& job_name, const std::string& instance_id) {
  return JobPath(job_name) + "/jobinstances/" + EscapeName(instance_id);
}

template <class Record>
clienterror::Error ReadRecord(const Client& c, const std::string& project, const std::string& path, Record& out) {
  out = {};
  auto r = ManagementRequest(c, project, "GET", path, std::nullopt);
  if (!r) return r.error();
  return DecodeTolk(r->body, out);
}

}  // namespace

clienterror::Error CreateScheduledSQL(const Client& c, const std::string& project, const ScheduledSQL& job) {
  // The time range cannot be checked without a configuration, and the
  // service would only refuse such a job later.
  if (!job.Configuration) {
    return clienterror::Plain("invalid configuration: scheduled SQL job \"" + job.Name + "\" has none");
  }
  const std::int64_t from = job.Configuration->FromTime;
  const std::int64_t to = job.Configuration->ToTime;
  if (from <= kScheduledSQLEarliestFrom || (to <= from && to != 0)) {
    return clienterror::Plain("invalid fromTime: " + std::to_string(from) + " toTime: " + std::to_string(to) +
                              ", please ensure fromTime more than " + std::to_string(kScheduledSQLEarliestFrom));
  }
  return ManagementRecordCall(c, project, "POST", "/jobs", job);
}

clienterror::Error DeleteScheduledSQL(const Client& c, const std::string& project, const std::string& name) {
  return ManagementCall(c, project, "DELETE", JobPath(name), std::nullopt);
}

clienterror::Error UpdateScheduledSQL(const Client& c, const std::string& project, const ScheduledSQL& job) {
  return ManagementRecordCall(c, project, "PUT", JobPath(job.Name), job);
}

clienterror::Error GetScheduledSQL(const Client& c, const std::string& project, const std::string& name,
                                   ScheduledSQL& out) {
  return ReadRecord(c, project, JobPath(name), out);
}

clienterror::Error ListScheduledSQL(const Client& c, const std::string& project, const std::string& name,
                                    const std::string& display_name, int offset, int size, ScheduledSqlList& out) {
  return ReadRecord(c, project, ListScheduledSQLPath(name, display_name, offset, size), out);
}

clienterror::Error GetScheduledSQLJobInstance(const Client& c, const std::string& project, const std::string& job_name,
                                              const std::string& instance_id, bool result,
                                              ScheduledSQLJobInstance& out) {
  return ReadRecord(c, project, InstancePath(job_name, instance_id) + (result ? "?result=true" : "?result=false"), out);
}

clienterror::Error ModifyScheduledSQLJobInstanceState(const Client& c, const std::string& project,
                                                      const std::string& job_name, const std::string& instance_id,
                                                      const std::string& state) {
  if (state != kScheduledSQLRunning) {
    return NewClientError("Invalid state: " + state + ", state must be RUNNING.");
  }
  return ManagementCall(c, project, "PUT", InstancePath(job_name, instance_id) + "?state=" + state, std::nullopt);
}

clienterror::Error ListScheduledSQLJobInstances(const Client& c, const std::string& project,
                                                const std::string& job_name, const InstanceStatus& status,
                                                ScheduledSqlJobInstances& out) {
  return ReadRecord(c, project, ListScheduledSQLJobInstancesPath(job_name, status), out);
}

std::string ListScheduledSQLPath(const std::string& name, const std::string& display_name, int offset, int size) {
  std::string q = "/jobs?";
  if (!display_name.empty()) q += "displayName=" + kettu::FormEscape(display_name) + "&";
  return q + "jobName=" + kettu::FormEscape(name) + "&jobType=ScheduledSQL&offset=" + std::to_string(offset) +
         "&size=" + std::to_string(size);
}

std::string ListScheduledSQLJobInstancesPath(const std::string& job_name, const InstanceStatus& status) {
  std::string q = JobPath(job_name) + "/jobinstances?end=" + std::to_string(status.ToTime) +
                  "&jobType=ScheduledSQL&offset=" + std::to_string(status.Offset) +
                  "&size=" + std::to_string(status.Size) + "&start=" + std::to_string(status.FromTime);
  if (!status.State.empty()) q += "&state=" + kettu::FormEscape(status.State);
  return q;
}

}  // namespace sylvane::sdk::tolk
