#pragma once

// XML bodies of the drive API client (error answers of services that speak
// XML). ParseXml turns a body into a map keyed by the root element's name.
// Conventions of the map: an element with neither attributes nor child
// elements is its text; otherwise an object whose attributes appear as
// "-name", child elements by local name (repeated ones as a list) and
// non-blank text as "#text". Pure; any thread.

#include <optional>
#include <string>

#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::kettu_xml {

using kettu::Json;

// Without a target: {root name: content}; nullopt when the text is not
// well-formed XML (an absent body counts as empty text).
std::optional<Json> ParseXml(const std::optional<std::string>& body);

// With a target record type: the first field (declared order) whose key is
// the root element's name gets the whole document decoded into a fresh value
// of its type (leniently, by key), returned as {root name: value's JSON}.
// No matching field: {root name: null}. Unreadable XML: an empty map.
Json::Object ParseXml(const std::optional<std::string>& body, const kettu::RecordInfo& target, void* scratch);

template <class R>
Json::Object ParseXml(const std::optional<std::string>& body, const R* /*target*/) {
  R scratch;
  return ParseXml(body, kettu::RecordInfoOf<R>(), &scratch);
}

}  // namespace sylvane::sdk::kettu_xml
