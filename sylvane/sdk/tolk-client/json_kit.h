#pragma once

// Compact JSON of the log-service records, written the way the service's
// own encoder writes it ("<", ">", "&", U+2028, U+2029 escaped, no blanks),
// and reading helpers that match keys without regard to letter case. Plain
// functions; any thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace sylvane::sdk::tolk {

class JsonWriter {
 public:
  JsonWriter& Begin();
  JsonWriter& End();
  JsonWriter& Key(std::string_view key);
  JsonWriter& Text(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value already written as JSON.
  JsonWriter& Raw(std::string_view json);
  const std::string& str() const { return out_; }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// The member of `obj` under `key`: an exact match first, else the first
// key equal without regard to case; null when none.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);
// Typed reads that leave `out` as it is when the member is missing or of
// another type.
void ReadText(const nlohmann::json& obj, std::string_view key, std::string& out);
void ReadInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
void ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);

}  // namespace sylvane::sdk::tolk
