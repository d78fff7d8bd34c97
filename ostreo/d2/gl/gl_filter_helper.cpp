/*
 * Turns a filter text into a filter object: the text is split into name, type and raw key/value
 * pairs, and the type selects a creator from a fixed table. Adding a kind of filter means adding
 * an entry to that table. Values stay encoded here, so a filter has to decode them itself.
 */
#include "ostreo/d2/gl/gl_filter_helper.h"

#include <string_view>

#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/turbo/log.h"

namespace d2 {

const std::map<std::string, GLFilterHelper::Creator>& GLFilterHelper::creators() {
    // A local static is built once, on first use, and that is thread-safe, so callers on different
    // threads can share the reference.
    static const std::map<std::string, Creator> table = {
        {std::string(GLStaticFilter::kTypeName),
         [](const std::string& name, const FilterParameters& parameters) -> std::shared_ptr<GLFilter> {
             return std::make_shared<GLStaticFilter>(name, parameters);
         }},
        {std::string(GLBlindFilter::kTypeName),
         [](const std::string& name, const FilterParameters& parameters) -> std::shared_ptr<GLFilter> {
             return std::make_shared<GLBlindFilter>(name, parameters);
         }},
    };
    return table;
}

void GLFilterHelper::parseFilterNameAndParams(const std::string& text, std::string& name, std::string& type,
                                              FilterParameters& parameters) {
    const std::size_t semicolon = text.find(';');
    const std::string head = text.substr(0, semicolon);
    const std::size_t colon = head.find(':');
    if (colon == std::string::npos || colon + 1 == head.size()) {
        name = head;
        type = head;
    } else {
        name = head.substr(0, colon);
        type = head.substr(colon + 1);
    }
    // Cleared before the early return, so entries left in the caller's map never mix with this
    // text's.
    parameters.clear();
    if (semicolon == std::string::npos) return;
    const std::string_view list = std::string_view(text).substr(semicolon + 1);
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. For "a=1&" start reaches 4,
    // equal to the size, and gives one empty piece that is skipped.
    while (start <= list.size()) {
        std::size_t end = list.find('&', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view piece = list.substr(start, end - start);
        // Advanced before the checks, since continue would otherwise repeat the same piece
        // forever.
        start = end + 1;
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size()) continue;
        // Only the first '=' separates, so "a=b=c" stores "b=c" under a.
        parameters[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    }
}

std::string GLFilterHelper::parseFilterName(const std::string& text) { return text.substr(0, text.find(':')); }

bool GLFilterHelper::hasFilter(const std::string& text) { return creators().contains(parseFilterName(text)); }

std::shared_ptr<GLFilter> GLFilterHelper::create(const std::string& text) {
    if (text.empty()) return nullptr;
    std::string name;
    std::string type;
    FilterParameters parameters;
    parseFilterNameAndParams(text, name, type, parameters);
    const auto& table = creators();
    const auto creator = table.find(type);
    if (creator == table.end()) {
        VLOGW("filter not found:%s", name.c_str());
        return nullptr;
    }
    return creator->second(name, parameters);
}

}  // namespace d2
