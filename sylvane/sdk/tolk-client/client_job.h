#pragma once

// Ingestion and export jobs of a project over the management request
// convention: one single-shot `request` of the Client per call, failures
// returned as they are. Reads fill the caller's record as far as the reply
// decodes and return the decoding failure as a client error; an export
// configuration that does not decode (an unknown sink kind, a missing
// member) is such a failure.
//
//   tolk::ExportList page;
//   if (auto err = tolk::ListExport(client, "proj", "store", "", "", 0, 10, page)) ...

#include <string>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/job.h"

namespace sylvane::sdk::tolk {

// Updates take the path's name from the record, the others from the argument.
[[nodiscard]] clienterror::Error CreateIngestion(const Client& c, const std::string& project, const Ingestion& job);
[[nodiscard]] clienterror::Error UpdateIngestion(const Client& c, const std::string& project, const Ingestion& job);
[[nodiscard]] clienterror::Error GetIngestion(const Client& c, const std::string& project, const std::string& name,
                                              Ingestion& out);
// The filters go in the standard query order; the display name only when given.
[[nodiscard]] clienterror::Error ListIngestion(const Client& c, const std::string& project, const std::string& logstore,
                                               const std::string& name, const std::string& display_name, int offset,
                                               int size, IngestionList& out);
[[nodiscard]] clienterror::Error DeleteIngestion(const Client& c, const std::string& project, const std::string& name);

[[nodiscard]] clienterror::Error CreateExport(const Client& c, const std::string& project, const Export& job);
[[nodiscard]] clienterror::Error UpdateExport(const Client& c, const std::string& project, const Export& job);
[[nodiscard]] clienterror::Error GetExport(const Client& c, const std::string& project, const std::string& name,
                                           Export& out);
[[nodiscard]] clienterror::Error ListExport(const Client& c, const std::string& project, const std::string& logstore,
                                            const std::string& name, const std::string& display_name, int offset,
                                            int size, ExportList& out);
[[nodiscard]] clienterror::Error DeleteExport(const Client& c, const std::string& project, const std::string& name);
// The whole record goes; the name in the path is its own.
[[nodiscard]] clienterror::Error RestartExport(const Client& c, const std::string& project, const Export& job);

}  // namespace sylvane::sdk::tolk
