#pragma once

// ETL jobs of a project over the management request convention: one
// single-shot `request` of the Client per call, failures returned as they
// are. Reads fill the caller's record as far as the reply decodes and
// return the decoding failure as a client error.
//
//   tolk::ETL job;
//   if (auto err = tolk::GetETL(client, "proj", "clean-up", job)) ...

#include <string>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/etl.h"

namespace sylvane::sdk::tolk {

[[nodiscard]] clienterror::Error CreateETL(const Client& c, const std::string& project, ETL etl);
[[nodiscard]] clienterror::Error GetETL(const Client& c, const std::string& project, const std::string& name, ETL& out);
[[nodiscard]] clienterror::Error UpdateETL(const Client& c, const std::string& project, ETL etl);
[[nodiscard]] clienterror::Error DeleteETL(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error ListETL(const Client& c, const std::string& project, int offset, int size,
                                         ListETLResponse& out);
[[nodiscard]] clienterror::Error StartETL(const Client& c, const std::string& project, const std::string& name);
[[nodiscard]] clienterror::Error StopETL(const Client& c, const std::string& project, const std::string& name);
// The whole record goes; the name in the path is its own.
[[nodiscard]] clienterror::Error RestartETL(const Client& c, const std::string& project, ETL etl);

}  // namespace sylvane::sdk::tolk
