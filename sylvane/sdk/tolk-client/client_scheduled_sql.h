#pragma once

// Scheduled SQL jobs of a project and their runs (job instances), over the
// management request convention: one single-shot `request` of the Client
// per call, failures returned as they are. Reads fill the caller's record as
// far as the reply decodes and return the decoding failure as a client
// error. Creation checks the job's time range first and sends nothing when
// it is refused; a run's state can only be set to "RUNNING".
//
//   tolk::ScheduledSQL job;
//   job.Name = "hourly";
//   job.Configuration.emplace().FromTime = 1700000000;
//   if (auto err = tolk::CreateScheduledSQL(client, "proj", job)) ...

#include <cstdint>
#include <string>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/scheduled_sql.h"

namespace sylvane::sdk::tolk {

// The filter of a run listing, sent as query parameters only.
struct InstanceStatus {
  std::int64_t FromTime = 0;  // "start"
  std::int64_t ToTime = 0;    // "end"
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  std::string State;  // left out when empty
};

// The one run state the client sets.
inline constexpr std::string_view kScheduledSQLRunning = "RUNNING";
// Creation refuses a job that starts at or before this time.
inline constexpr std::int64_t kScheduledSQLEarliestFrom = 1451577600;

[[nodiscard]] clienterror::Error CreateScheduledSQL(const Client& c, const std::string& project,
                                                    const ScheduledSQL& job);
[[nodiscard]] clienterror::Error DeleteScheduledSQL(const Client& c, const std::string& project,
                                                    const std::string& name);
// No time-range check; the path names the record's Name.
[[nodiscard]] clienterror::Error UpdateScheduledSQL(const Client& c, const std::string& project,
                                                    const ScheduledSQL& job);
[[nodiscard]] clienterror::Error GetScheduledSQL(const Client& c, const std::string& project, const std::string& name,
                                                 ScheduledSQL& out);
// "displayName" only when display_name is set; "jobName" always.
[[nodiscard]] clienterror::Error ListScheduledSQL(const Client& c, const std::string& project, const std::string& name,
                                                  const std::string& display_name, int offset, int size,
                                                  ScheduledSqlList& out);
[[nodiscard]] clienterror::Error GetScheduledSQLJobInstance(const Client& c, const std::string& project,
                                                            const std::string& job_name, const std::string& instance_id,
                                                            bool result, ScheduledSQLJobInstance& out);
[[nodiscard]] clienterror::Error ModifyScheduledSQLJobInstanceState(const Client& c, const std::string& project,
                                                                    const std::string& job_name,
                                                                    const std::string& instance_id,
                                                                    const std::string& state);
[[nodiscard]] clienterror::Error ListScheduledSQLJobInstances(const Client& c, const std::string& project,
                                                              const std::string& job_name, const InstanceStatus& status,
                                                              ScheduledSqlJobInstances& out);

// The path and query of the two listings, in their fixed orders.
std::string ListScheduledSQLPath(const std::string& name, const std::string& display_name, int offset, int size);
std::string ListScheduledSQLJobInstancesPath(const std::string& job_name, const InstanceStatus& status);

}  // namespace sylvane::sdk::tolk
