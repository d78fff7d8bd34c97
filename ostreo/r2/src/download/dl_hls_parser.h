#pragma once

// Reading of HLS playlist text. For now the attribute-list readers of key and
// map lines, which the playlist localisation of the media cache also uses.
// The static readers keep no state and may be called from any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velora {

// Where the attribute-list reader stores one value: at most `maxLength`
// characters go into `*value`; a null `value` skips the attribute.
struct DLHLSAttributeSlot {
    std::string* value = nullptr;
    std::size_t maxLength = 0;
};

class DLHLSParser {
public:
    // Longest stored values of key and map attributes.
    static constexpr std::size_t kKeyMethodMax = 10;
    static constexpr std::size_t kUriMax = 8190;
    static constexpr std::size_t kKeyIvMax = 34;
    static constexpr std::size_t kByteRangeMax = 31;

    // Gets each attribute name with its "=" and answers where its value goes.
    using KeyValueCallback = std::function<DLHLSAttributeSlot(std::string_view nameWithEquals)>;
    // Gets one known attribute: its name without "=" and its value.
    using AttributeCallback = std::function<void(const std::string& name, const std::string& value)>;

    // Reads NAME=value pairs separated by commas and blanks. A quoted value
    // loses its quotes and a backslash in it passes the next character on;
    // any other value runs to the next blank or comma.
    static void parseKeyValue(std::string_view text, const KeyValueCallback& callback);

    // The attributes after "#EXT-X-KEY:": calls back with ("METHOD", ..),
    // ("URI", ..) and ("IV", ..) in this order; an absent one is empty.
    static void parseExtXKey(std::string_view attributes, const AttributeCallback& callback);

    // The attributes after "#EXT-X-MAP:": calls back with ("URI", ..) and
    // ("BYTERANGE", ..) in this order; an absent one is empty.
    static void parseExtXMap(std::string_view attributes, const AttributeCallback& callback);
};

}  // namespace velora
