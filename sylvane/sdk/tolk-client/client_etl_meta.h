#pragma once

// ETL metadata and service logging of one project through the project
// handle's retried request. Metadata are listed by name, key and tag; the
// tag "__all_etl_meta_tag_match__" stands for every tag. A service refusal
// comes back as Error, any other failure as a client error.
//
//   auto meta = tolk::GetEtlMeta(p, "name", "key");   // none when absent

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/sdk/tolk-client/etl_meta.h"
#include "sylvane/sdk/tolk-client/log_project.h"

namespace sylvane::sdk::tolk {

inline constexpr std::string_view kAllEtlMetaTags = "__all_etl_meta_tag_match__";

struct EtlMetaPage {
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::vector<EtlMeta> metas;
};

[[nodiscard]] clienterror::Error CreateEtlMeta(LogProject& p, const EtlMeta& meta);
[[nodiscard]] clienterror::Error UpdateEtlMeta(LogProject& p, const EtlMeta& meta);
// Always across every tag.
[[nodiscard]] clienterror::Error DeleteEtlMeta(LogProject& p, const std::string& name, const std::string& key);
// An undecodable reply reads as empty; an item whose value text is not an
// object of texts fails the whole listing.
Result<EtlMetaPage> listEtlMeta(LogProject& p, const std::string& name, const std::string& key, const std::string& tag,
                                int offset, int size);
// The first record, or none (not an error) when nothing matches.
Result<std::optional<EtlMeta>> GetEtlMeta(LogProject& p, const std::string& name, const std::string& key);
Result<EtlMetaPage> ListEtlMeta(LogProject& p, const std::string& name, int offset, int size);
Result<EtlMetaPage> ListEtlMetaWithTag(LogProject& p, const std::string& name, const std::string& tag, int offset,
                                       int size);
Result<EtlMetaNamePage> ListEtlMetaName(LogProject& p, int offset, int size);

[[nodiscard]] clienterror::Error CreateLogging(LogProject& p, const Logging& logging);
[[nodiscard]] clienterror::Error UpdateLogging(LogProject& p, const Logging& logging);
Result<Logging> GetLogging(LogProject& p);
[[nodiscard]] clienterror::Error DeleteLogging(LogProject& p);

}  // namespace sylvane::sdk::tolk
