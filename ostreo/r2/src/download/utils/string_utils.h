#pragma once

// Text helpers of the download, cache, settings and statistics code. Stateless
// and callable from any thread.

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velora {

// Stateless text helpers shared by the download, cache, settings and
// statistics code. Texts are byte strings; only ASCII counts as white space,
// letters or digits.
class StringUtils {
public:
    using StringMap = std::map<std::string, std::string>;
    // URL, request headers and options of the stream to switch to.
    using SwitchVideoOption = std::tuple<std::string, StringMap, StringMap>;

    // Splitting: the output is appended to, never cleared. Unlike
    // turbo::util::split these keep empty pieces, except after a trailing
    // separator.
    static void splitString(const std::string& text, std::vector<std::string>& out, const std::string& sep);
    static void splitString(const std::string& text, std::set<std::string>& out, const std::string& sep);
    static void splitString(const std::string& text, std::pair<std::string, std::string>& out, const std::string& sep);
    static void splitString(const std::string& text, StringMap& out, const std::string& itemSep,
                            const std::string& kvSep);

    static bool startsWith(const std::string& text, const std::string& prefix);
    static bool endWith(const std::string& text, const std::string& suffix);
    static bool startsWithOne(const char* text, const char* const* prefixes, int count);
    static bool containsOne(const char* text, const char* const* words, int count);
    static bool contains(const std::string& text, const std::string& part, unsigned long limit);
    static std::size_t findCaseInsensitive(const std::string& text, const std::string& part, unsigned long start);
    static bool startsWithInsensitive(const std::string& text, const std::string& prefix);
    static bool isNumber(const std::string& text);
    static bool isInvalidMediaName(const std::string& name);

    static std::string trim(const std::string& text, char c);
    static std::string trim(const std::string& text, const char* set);
    static std::string toLowerString(const std::string& text);
    static std::string extractAlphabetsAndUnderscores(const std::string& text);
    static std::string removeProtocolHeader(const std::string& url);
    static std::string bytesToHexString(const unsigned char* bytes, int length);
    // Allocates with malloc; the caller frees *out. Empty or odd text gives 0
    // and leaves *out alone.
    static int hexToBytes(const std::string& hex, unsigned char** out);
    static std::string escapeJson(const std::string& text);
    // "+" is a space. A "%" without two bytes behind it ends decoding; a "%"
    // not followed by a hex digit is kept as it is.
    static std::string urlDecode(const std::string& text);
    static StringMap urlEncodeStringToMap(const std::string& text);
    static std::string mapToString(const StringMap& map);
    static std::string fixInvalidUTFString(const std::string& text);
    static std::string base64Encode(const std::string& text);
    static std::string base64Encode(const unsigned char* bytes, unsigned long length);
    static SwitchVideoOption parseSwitchVideoOptionValue(const std::string& value);

    // printf-style formatting; a formatting error or empty result gives "".
    // clang-format off
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    static std::string stringFormat(const char* format, Args... args) {
        // clang-format on
        return formatV(format, args...);
    }

private:
    static std::string formatV(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace velora
