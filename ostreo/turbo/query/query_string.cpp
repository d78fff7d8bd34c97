#include "ostreo/turbo/query/query_string.h"

#include <string_view>

namespace turbo {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

}  // namespace

QueryString::QueryString(const char* text) {
    const std::string copy = text ? text : "";
    const std::string_view s = trimmed(copy);
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const std::size_t amp = s.find('&', pos);
        const std::size_t end = amp == std::string_view::npos ? s.size() : amp;
        const std::string_view item = s.substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        // An item without "=" or with an empty key carries nothing usable.
        if (!item.empty() && eq != std::string_view::npos && eq != 0) {
            _items.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
}

QueryString::~QueryString() = default;

unsigned QueryString::getItems(std::vector<_Pair>& out) const {
    out.clear();
    out.insert(out.end(), _items.begin(), _items.end());
    return static_cast<unsigned>(out.size());
}

}  // namespace turbo
