#pragma once

// Saved searches of a project, over the management request convention: one
// single-shot `request` of the Client per call, failures returned as they
// are. Reads fill the caller's record as far as the reply decodes and
// return the first decoding failure as a client error.
//
//   tolk::SavedSearch s;
//   if (auto err = tolk::GetSavedSearch(client, "proj", "errors", s)) ...

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"

namespace sylvane::sdk::tolk {

struct SavedSearch {
  std::string SavedSearchName;  // "savedsearchName"
  std::string SearchQuery;      // "searchQuery"
  std::string Logstore;         // "logstore"
  std::string Topic;            // "topic"
  std::string DisplayName;      // "displayName"
};

struct ResponseSavedSearchItem {
  std::string SavedSearchName;  // "savedsearchName"
  std::string DisplayName;      // "displayName"
};

struct SavedSearchList {
  std::vector<std::string> names;              // "savedsearches"
  std::vector<ResponseSavedSearchItem> items;  // "savedsearchItems" (V2 only)
  std::int64_t total = 0;
  std::int64_t count = 0;
};

// One exchange of the management convention: "Content-Type" always,
// "x-log-bodyrawsize" the body's length, `extra` headers added.
Result<Reply> ManagementRequest(const Client& c, const std::string& project, const std::string& method,
                                const std::string& path, const std::optional<std::string>& body,
                                const HeaderMap& extra = {});

// As ManagementRequest for the operations that return an error alone: the
// reply is released unread.
[[nodiscard]] clienterror::Error ManagementCall(const Client& c, const std::string& project, const std::string& method,
                                                const std::string& path, const std::optional<std::string>& body);
// ManagementCall with a record of the log-service convention as the body;
// an encoding failure is returned and nothing is sent.
template <class Record>
[[nodiscard]] clienterror::Error ManagementRecordCall(const Client& c, const std::string& project,
                                                      const std::string& method, const std::string& path,
                                                      const Record& record) {
  auto body = EncodeTolk(record);
  if (!body) return body.error();
  return ManagementCall(c, project, method, path, *body);
}

// "/jobs/<name>": one job of the project's job collection (alerts, ETL,
// ingestion, export and scheduled SQL jobs alike).
std::string JobPath(const std::string& name);

std::string EncodeSavedSearch(const SavedSearch& s);

[[nodiscard]] clienterror::Error CreateSavedSearch(const Client& c, const std::string& project, const SavedSearch& s);
[[nodiscard]] clienterror::Error UpdateSavedSearch(const Client& c, const std::string& project, const SavedSearch& s);
[[nodiscard]] clienterror::Error DeleteSavedSearch(const Client& c, const std::string& project,
                                                   const std::string& name);
[[nodiscard]] clienterror::Error GetSavedSearch(const Client& c, const std::string& project, const std::string& name,
                                                SavedSearch& out);
[[nodiscard]] clienterror::Error ListSavedSearch(const Client& c, const std::string& project,
                                                 const std::string& name_filter, int offset, int size,
                                                 SavedSearchList& out);
// As ListSavedSearch, also reading "savedsearchItems".
[[nodiscard]] clienterror::Error ListSavedSearchV2(const Client& c, const std::string& project,
                                                   const std::string& name_filter, int offset, int size,
                                                   SavedSearchList& out);

}  // namespace sylvane::sdk::tolk
