#include "ostreo/r2/src/download/dl_hls_parser.h"

namespace velora {

namespace {

bool hlsAttrIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void hlsAttrStore(const DLHLSAttributeSlot& slot, char c) {
    if (slot.value != nullptr && slot.value->size() < slot.maxLength) slot.value->push_back(c);
}

}  // namespace

void DLHLSParser::parseKeyValue(std::string_view text, const KeyValueCallback& callback) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && (hlsAttrIsBlank(text[i]) || text[i] == ',')) ++i;
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) return;
        DLHLSAttributeSlot slot = callback ? callback(text.substr(i, eq + 1 - i)) : DLHLSAttributeSlot{};
        if (slot.value != nullptr) slot.value->clear();
        i = eq + 1;
        if (i < n && text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\') {
                    if (++i >= n) break;
                }
                hlsAttrStore(slot, text[i]);
                ++i;
            }
            if (i < n) ++i;  // the closing quote
        } else {
            while (i < n && !hlsAttrIsBlank(text[i]) && text[i] != ',') hlsAttrStore(slot, text[i++]);
        }
    }
}

void DLHLSParser::parseExtXKey(std::string_view attributes, const AttributeCallback& callback) {
    std::string method;
    std::string uri;
    std::string iv;
    parseKeyValue(attributes, [&](std::string_view name) {
        if (name == "METHOD=") return DLHLSAttributeSlot{&method, kKeyMethodMax};
        if (name == "URI=") return DLHLSAttributeSlot{&uri, kUriMax};
        if (name == "IV=") return DLHLSAttributeSlot{&iv, kKeyIvMax};
        return DLHLSAttributeSlot{};
    });
    if (!callback) return;
    callback("METHOD", method);
    callback("URI", uri);
    callback("IV", iv);
}

void DLHLSParser::parseExtXMap(std::string_view attributes, const AttributeCallback& callback) {
    std::string uri;
    std::string byteRange;
    parseKeyValue(attributes, [&](std::string_view name) {
        if (name == "URI=") return DLHLSAttributeSlot{&uri, kUriMax};
        if (name == "BYTERANGE=") return DLHLSAttributeSlot{&byteRange, kByteRangeMax};
        return DLHLSAttributeSlot{};
    });
    if (!callback) return;
    callback("URI", uri);
    callback("BYTERANGE", byteRange);
}

}  // namespace velora
