#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace velora {

namespace {

bool hlsAttrIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void hlsAttrStore(const DLHLSAttributeSlot& slot, char c) {
    if (slot.value != nullptr && slot.value->size() < slot.maxLength) slot.value->push_back(c);
}

// One attribute as the reader walks it: the name with its "=", and the value
// as written ([valueBegin, valueEnd), quotes included).
struct HlsAttrSpan {
    std::string_view nameWithEquals;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};

// The one walk over an attribute list behind both the reader and the URI
// rewriting, so they always agree on where a value lies. `onName` answers
// where the value's characters go.
template <class OnName, class OnValue>
void hlsAttrWalk(std::string_view text, OnName&& onName, OnValue&& onValue) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && (hlsAttrIsBlank(text[i]) || text[i] == ',')) ++i;
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) return;
        HlsAttrSpan span;
        span.nameWithEquals = text.substr(i, eq + 1 - i);
        const DLHLSAttributeSlot slot = onName(span.nameWithEquals);
        if (slot.value != nullptr) slot.value->clear();
        i = eq + 1;
        span.valueBegin = i;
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
        span.valueEnd = i;
        onValue(span);
    }
}

}  // namespace

void DLHLSParser::parseKeyValue(std::string_view text, const KeyValueCallback& callback) {
    hlsAttrWalk(
        text, [&](std::string_view name) { return callback ? callback(name) : DLHLSAttributeSlot{}; },
        [](const HlsAttrSpan&) {});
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

std::string DLHLSParser::replaceUriAttribute(std::string_view attributes, std::string_view uri) {
    // The last URI attribute is the one the readers report.
    bool found = false;
    HlsAttrSpan last;
    hlsAttrWalk(
        attributes, [](std::string_view) { return DLHLSAttributeSlot{}; },
        [&](const HlsAttrSpan& span) {
            if (span.nameWithEquals != "URI=") return;
            found = true;
            last = span;
        });
    std::string out(attributes);
    if (!found) return out;
    // Written back quoted, escaped the way the reader (and the demuxer) undo it.
    std::string value = "\"";
    for (const char c : uri) {
        if (c == '"' || c == '\\') value.push_back('\\');
        value.push_back(c);
    }
    value.push_back('"');
    out.replace(last.valueBegin, last.valueEnd - last.valueBegin, value);
    return out;
}

}  // namespace velora
