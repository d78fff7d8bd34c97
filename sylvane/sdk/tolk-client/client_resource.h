#pragma once

// Resources and their records, kept by the service outside any project:
// one single-shot `request` of the Client per call, addressed to the
// endpoint's own host. Failures of the request come back as they are; reads
// fill the caller's record as far as the reply decodes and return the
// decoding failure as a client error.
//
//   tolk::ListResourceResponse page;
//   if (auto err = tolk::ListResource(client, "", "", 0, 100, page)) ...

#include <string>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/resource.h"

namespace sylvane::sdk::tolk {

[[nodiscard]] clienterror::Error CreateResource(const Client& c, const Resource& resource);
[[nodiscard]] clienterror::Error CreateResourceString(const Client& c, const std::string& resource_json);
[[nodiscard]] clienterror::Error UpdateResource(const Client& c, const Resource& resource);
[[nodiscard]] clienterror::Error UpdateResourceString(const Client& c, const std::string& name,
                                                      const std::string& resource_json);
[[nodiscard]] clienterror::Error DeleteResource(const Client& c, const std::string& name);
[[nodiscard]] clienterror::Error GetResource(const Client& c, const std::string& name, Resource& out);
Result<std::string> GetResourceString(const Client& c, const std::string& name);
// An empty type or names filter still sends its key.
[[nodiscard]] clienterror::Error ListResource(const Client& c, const std::string& type, const std::string& names,
                                              int offset, int size, ListResourceResponse& out);

[[nodiscard]] clienterror::Error CreateResourceRecord(const Client& c, const std::string& resource,
                                                      const ResourceRecord& record);
[[nodiscard]] clienterror::Error CreateResourceRecordString(const Client& c, const std::string& resource,
                                                            const std::string& record_json);
[[nodiscard]] clienterror::Error UpdateResourceRecord(const Client& c, const std::string& resource,
                                                      const ResourceRecord& record);
// To the record collection: an id travels only inside the text.
[[nodiscard]] clienterror::Error UpdateResourceRecordString(const Client& c, const std::string& resource,
                                                            const std::string& record_json);
// The ids text is the single value of "ids", as given.
[[nodiscard]] clienterror::Error DeleteResourceRecord(const Client& c, const std::string& resource,
                                                      const std::string& ids);
[[nodiscard]] clienterror::Error GetResourceRecord(const Client& c, const std::string& resource, const std::string& id,
                                                   ResourceRecord& out);
Result<std::string> GetResourceRecordString(const Client& c, const std::string& resource, const std::string& id);
[[nodiscard]] clienterror::Error ListResourceRecord(const Client& c, const std::string& resource, int offset, int size,
                                                    ListResourceRecordResponse& out);

}  // namespace sylvane::sdk::tolk
