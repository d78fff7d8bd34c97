#include "sylvane/sdk/tolk-client/json_kit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {

void JsonWriter::Separate() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::Begin() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::End() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJson(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view value) {
  Separate();
  AppendJson(out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) { return Raw(std::to_string(value)); }
JsonWriter& JsonWriter::Bool(bool value) { return Raw(value ? "true" : "false"); }
JsonWriter& JsonWriter::Null() { return Raw("null"); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

void ReadText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_string()) out = v->get<std::string>();
}

void ReadInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_number_integer()) out = v->get<std::int64_t>();
}

void ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

}  // namespace sylvane::sdk::tolk
