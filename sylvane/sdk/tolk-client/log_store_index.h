#pragma once

// The index and the shippers of one log store, through the handle's retried
// request; failures of the request come back as they are. The index goes as
// a typed record or as raw JSON text; a shipper hands the store's data to a
// target, and "pelk" (object storage) is the only target type that decodes.
//
//   auto store = tolk::ConvertLogstore(client, "proj", "app");
//   auto exists = tolk::CheckIndexExist(store);

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/log_store.h"

namespace sylvane::sdk::tolk {

struct JsonKey {
  std::string Type;       // "type"
  std::string Alias;      // "alias", omitted when empty
  bool DocValue = false;  // "doc_value", omitted when false

  bool operator==(const JsonKey&) const = default;
};

struct IndexKey {
  std::optional<std::vector<std::string>> Token;           // "token", null when never set
  bool CaseSensitive = false;                              // "caseSensitive"
  std::string Type;                                        // "type"
  bool DocValue = false;                                   // "doc_value", omitted when false
  std::string Alias;                                       // "alias", omitted when empty
  bool Chn = false;                                        // "chn"
  std::map<std::string, std::optional<JsonKey>> JsonKeys;  // "json_keys", omitted when empty

  bool operator==(const IndexKey&) const = default;
};

struct IndexLine {
  std::optional<std::vector<std::string>> Token;  // "token", null when never set
  bool CaseSensitive = false;                     // "caseSensitive"
  std::vector<std::string> IncludeKeys;           // "include_keys", omitted when empty
  std::vector<std::string> ExcludeKeys;           // "exclude_keys", omitted when empty
  bool Chn = false;                               // "chn"

  bool operator==(const IndexLine&) const = default;
};

struct Index {
  std::map<std::string, IndexKey> Keys;             // "keys", omitted when empty
  std::optional<IndexLine> Line;                    // "line", omitted when absent
  std::uint32_t Ttl = 0;                            // "ttl", omitted when 0
  std::uint32_t MaxTextLen = 0;                     // "max_text_len", omitted when 0
  bool LogReduce = false;                           // "log_reduce"
  std::vector<std::string> LogReduceWhiteListDict;  // "log_reduce_white_list", omitted when empty
  std::vector<std::string> LogReduceBlackListDict;  // "log_reduce_black_list", omitted when empty

  bool operator==(const Index&) const = default;
};

clienterror::Result<std::string> EncodeTolk(const Index& index);
// The first member of the wrong type fails the decoding.
[[nodiscard]] clienterror::Error DecodeTolk(std::string_view body, Index& out);

struct ShipperStorage {
  std::string Format;     // "format"
  nlohmann::json Detail;  // "detail", any value

  bool operator==(const ShipperStorage&) const = default;
};

struct PELKShipperConfig {
  std::string PelkBucket;           // "pelkBucket"
  std::string PelkPrefix;           // "pelkPrefix"
  std::string RoleArn;              // "roleArn"
  std::int64_t BufferInterval = 0;  // "bufferInterval"
  std::int64_t BufferSize = 0;      // "bufferSize"
  std::string CompressType;         // "compressType"
  std::string PathFormat;           // "pathFormat"
  std::string Format;               // "format"
  ShipperStorage Storage;           // "storage"

  bool operator==(const PELKShipperConfig&) const = default;
};

struct Shipper {
  std::string ShipperName;                               // "shipperName"
  std::string TargetType;                                // "targetType"
  std::string RawTargetConfiguration;                    // "targetConfiguration" as received, never written
  std::optional<PELKShipperConfig> TargetConfiguration;  // written as "targetConfiguration"

  bool operator==(const Shipper&) const = default;
};

// Name, type and the typed configuration (null when absent).
clienterror::Result<std::string> EncodeTolk(const Shipper& shipper);
// Only the target type "pelk" decodes ("unknown target type <type>"
// otherwise); on any failure `out` is left as it was.
[[nodiscard]] clienterror::Error DecodeTolk(std::string_view body, Shipper& out);

[[nodiscard]] clienterror::Error CreateIndex(LogStore& store, Index index);
[[nodiscard]] clienterror::Error UpdateIndex(LogStore& store, Index index);
// The text goes as it stands, JSON or not: the service judges it.
[[nodiscard]] clienterror::Error CreateIndexString(LogStore& store, const std::string& index_json);
[[nodiscard]] clienterror::Error UpdateIndexString(LogStore& store, const std::string& index_json);
[[nodiscard]] clienterror::Error DeleteIndex(LogStore& store);
// A reply that does not decode is a BadResponseError.
Result<Index> GetIndex(LogStore& store);
Result<std::string> GetIndexString(LogStore& store);
// False without error only for "IndexConfigNotExist".
Result<bool> CheckIndexExist(LogStore& store);

[[nodiscard]] clienterror::Error CreateShipper(LogStore& store, const Shipper& shipper);
[[nodiscard]] clienterror::Error UpdateShipper(LogStore& store, const Shipper& shipper);
[[nodiscard]] clienterror::Error DeleteShipper(LogStore& store, const std::string& name);
// A reply that does not decode, another target type included, is a
// BadResponseError.
Result<Shipper> GetShipper(LogStore& store, const std::string& name);
// The names that decode; none (and no error) for a body that is not JSON.
Result<std::vector<std::string>> ListShipper(LogStore& store);

}  // namespace sylvane::sdk::tolk
