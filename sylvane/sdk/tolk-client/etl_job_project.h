#pragma once

// ETL jobs of one project, functions of its handle alone (the Client has no
// forms of them): the handle's retried request, its failures returned as
// they are, not as client errors. Reads decode the whole reply or return
// the decoder's failure with no result.
//
//   tolk::LogProject p = tolk::Convert(client, "proj");
//   auto job = tolk::GetETLJob(p, "enrich");

#include <string>
#include <string_view>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/project_etl_job.h"

namespace sylvane::sdk::tolk {

[[nodiscard]] clienterror::Error CreateETLJob(LogProject& p, const ETLJob& job);
Result<ETLJob> GetETLJob(LogProject& p, const std::string& name);
// Sent to the path of `name`; the record's own name goes in the body as it is.
[[nodiscard]] clienterror::Error UpdateETLJob(LogProject& p, const std::string& name, const ETLJob& job);
[[nodiscard]] clienterror::Error DeleteETLJob(LogProject& p, const std::string& name);
// The names of "etlJobNameList"; none when the reply has no such member.
Result<std::vector<std::string>> ListETLJobs(LogProject& p);

// Decodes a job; a "functionParameter" that came as text must hold a JSON
// object, which replaces it. On failure `out` is left as it was.
[[nodiscard]] clienterror::Error DecodeETLJob(std::string_view body, ETLJob& out);

}  // namespace sylvane::sdk::tolk
