/*
 * Turns an XML text into nested Json by walking the pugixml tree from the root down, dropping
 * namespace prefixes on the way. The form with a target scans by hand for the root's name and
 * looks for the record field of that name; a name without a field is answered before the body is
 * parsed at all. Otherwise the parsed content goes through RecordDecode and RecordJson, so that it
 * comes back in the field's own shape.
 */
#include "sylvane/sdk/kettu-xml/xml.h"

#include <pugixml.hpp>

#include <string_view>

namespace sylvane::sdk::kettu_xml {

namespace {

std::string XmlLocalName(std::string_view name) {
  const auto colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool XmlBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Calls itself for each child element, so the recursion goes as deep as the document. The result
// is text or an object, never an array; an array found under a name in the loop below therefore
// always stems from repeated elements.
Json XmlElementValue(const pugi::xml_node& node) {
  bool has_children = false;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) {
      has_children = true;
      break;
    }
  }
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  // Blank text is kept in this case: an empty element gives the empty string.
  if (!has_children && node.first_attribute().empty()) return Json(text);
  Json::Object obj;
  for (const auto& attr : node.attributes()) {
    // Built by appending: g++ 12 misreads a prepend at -O3.
    std::string key = "-";
    key += XmlLocalName(attr.name());
    // Attributes that differ only in their prefix share a key, and the later one wins.
    obj[key] = Json(attr.value());
  }
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = XmlLocalName(child.name());
    Json value = XmlElementValue(child);
    auto it = obj.find(name);
    // Three Item elements holding 1, 2 and 3: the first is stored as "1", the second turns that
    // into ["1","2"], the third is pushed onto the list. A single Item stays a plain value.
    if (it == obj.end()) {
      obj.emplace(name, std::move(value));
    } else if (auto* arr = it->second.AsArray()) {
      arr->push_back(std::move(value));
    } else {
      Json::Array both;
      both.reserve(2);
      both.push_back(std::move(it->second));
      both.push_back(std::move(value));
      it->second = Json(std::move(both));
    }
  }
  if (!XmlBlank(text)) obj["#text"] = Json(text);
  return Json(std::move(obj));
}

// The local name of the first element the text opens, scanning by hand so a
// document that breaks later still names its root.
std::string XmlStartName(std::string_view text) {
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '!')) {
      const auto end = text.find('>', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '>' && text[j] != '/' && text[j] != ' ' && text[j] != '\t' &&
           text[j] != '\n' && text[j] != '\r') {
      ++j;
    }
    return XmlLocalName(text.substr(i + 1, j - i - 1));
  }
  return {};
}

}  // namespace

std::optional<Json> ParseXml(const std::optional<std::string>& body) {
  const std::string text = body.value_or(std::string());
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default)) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (root.empty()) return std::nullopt;
  Json::Object out;
  out.emplace(XmlLocalName(root.name()), XmlElementValue(root));
  return Json(std::move(out));
}

Json::Object ParseXml(const std::optional<std::string>& body, const kettu::RecordInfo& target, void* scratch) {
  const std::string text = body.value_or(std::string());
  const std::string start = XmlStartName(text);
  const kettu::FieldInfo* field = nullptr;
  for (const auto& f : target.fields) {
    if (start == f.key) {
      field = &f;
      break;
    }
  }
  Json::Object out;
  if (field == nullptr) {
    out.emplace(start, Json());
    return out;
  }
  auto whole = ParseXml(body);
  if (!whole) return {};
  // The map made by ParseXml has exactly one entry, the root's, and the reference is good as long
  // as whole lives.
  const Json& content = whole->AsObject()->begin()->second;
  // Decode into the scratch record's field, then hand back its JSON form.
  Json::Object wrapper{{field->key, content}};
  // scratch must point to a value of the type that target describes: it is written here and read
  // back by RecordJson. A decoding failure gives an empty map.
  if (kettu::RecordDecode(target, Json(std::move(wrapper)), scratch)) return {};
  auto decoded = kettu::RecordJson(target, scratch);
  const Json* value = decoded ? decoded->Find(field->key) : nullptr;
  out.emplace(start, value ? *value : Json());
  return out;
}

}  // namespace sylvane::sdk::kettu_xml
