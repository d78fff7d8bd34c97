#pragma once

// Log-store administration of one project: list, read, create, change,
// delete and check log stores through the project's retried request. Each
// takes the project handle (the Client forms build one per call). A service
// refusal comes back as Error, any other failure as a client error; the
// existence check returns its failures as they are.
//
//   auto store = tolk::GetLogStore(project, "app-logs");   // bound to project

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/log_store.h"

namespace sylvane::sdk::tolk {

// The record as the service reads it (field order, omit rules).
std::string EncodeLogStore(const LogStore& store);
// A reply into a record; members that are missing or mistyped stay zero.
LogStore DecodeLogStore(const std::string& body);

Result<std::vector<std::string>> ListLogStore(LogProject& p);
Result<std::vector<std::string>> ListLogStoreV2(LogProject& p, int offset, int size, const std::string& telemetry_type);
Result<LogStore> GetLogStore(LogProject& p, const std::string& name);
[[nodiscard]] clienterror::Error CreateLogStore(LogProject& p, const std::string& name, int ttl, int shard_count,
                                                bool auto_split, int max_split_shard);
[[nodiscard]] clienterror::Error CreateLogStoreV2(LogProject& p, const LogStore& store);
[[nodiscard]] clienterror::Error DeleteLogStore(LogProject& p, const std::string& name);
[[nodiscard]] clienterror::Error UpdateLogStore(LogProject& p, const std::string& name, int ttl, int shard_count);
[[nodiscard]] clienterror::Error UpdateLogStoreV2(LogProject& p, const LogStore& store);
// False without error only for the code "LogStoreNotExist".
Result<bool> CheckLogstoreExist(LogProject& p, const std::string& name);

}  // namespace sylvane::sdk::tolk
