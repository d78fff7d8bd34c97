#pragma once

// Substores of a log store over the management request convention (none is
// in the client interface), and the validity checks of a layout. Writes pass
// request failures through NewClientError; reads return them unchanged and
// report decoding failures as the decoder's own. Any thread.
//
//   if (tolk::IsValid(sub)) err = tolk::CreateSubStore(client, "proj", "metrics", sub);

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/sub_store.h"

namespace sylvane::sdk::tolk {

// A name and exactly "text", "long" or "double".
bool IsValid(const SubStoreKey& key);
// Sort keys first, then at least one more key; the time column a "long"
// outside the sort key; no "double" among the sort keys; TTL 1 to 3650.
bool IsValid(const SubStore& sub);

Result<std::vector<std::string>> ListSubStore(const Client& c, const std::string& project, const std::string& logstore);
Result<SubStore> GetSubStore(const Client& c, const std::string& project, const std::string& logstore,
                             const std::string& name);
[[nodiscard]] clienterror::Error CreateSubStore(const Client& c, const std::string& project,
                                                const std::string& logstore, const SubStore& sub);
[[nodiscard]] clienterror::Error UpdateSubStore(const Client& c, const std::string& project,
                                                const std::string& logstore, const SubStore& sub);
[[nodiscard]] clienterror::Error DeleteSubStore(const Client& c, const std::string& project,
                                                const std::string& logstore, const std::string& name);
Result<std::int64_t> GetSubStoreTTL(const Client& c, const std::string& project, const std::string& logstore);
[[nodiscard]] clienterror::Error UpdateSubStoreTTL(const Client& c, const std::string& project,
                                                   const std::string& logstore, int ttl);

}  // namespace sylvane::sdk::tolk
