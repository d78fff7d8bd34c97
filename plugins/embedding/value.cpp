#include "plugins/embedding/value.h"

#include <cstdio>
#include <string>

namespace embedding {

const Value* Value::find(const std::string& key) const {
    const ValueMap* map = asMap();
    if (map == nullptr) return nullptr;
    auto it = map->find(key);
    return it == map->end() ? nullptr : &it->second;
}

namespace {

std::string quotedText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string Value::debugString() const {
    struct Printer {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int32_t n) const { return std::to_string(n); }
        std::string operator()(int64_t n) const { return std::to_string(n) + "L"; }
        std::string operator()(double d) const {
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", d);
            return std::string(text) + "d";
        }
        std::string operator()(const std::string& s) const { return quotedText(s); }
        std::string operator()(const ValueList& list) const {
            std::string out = "[";
            for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debugString();
            return out + "]";
        }
        std::string operator()(const ValueMap& map) const {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, value] : map) {
                out += (first ? "" : ", ") + quotedText(key) + ": " + value.debugString();
                first = false;
            }
            return out + "}";
        }
    };
    return std::visit(Printer{}, _v);
}

}  // namespace embedding
