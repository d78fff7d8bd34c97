/*
 * Parses the text parameters of a filter and keeps the state shared by all filters: name,
 * ordering, parameter map and whether init was tried. The number parsers never report an error;
 * bad or missing text becomes 0, and range checks are left to callers such as
 * extractTextureParameters. A subclass supplies the GL work through onInit, onFilter and
 * onDestroy, which initIfNeeded and invalidate wrap so that init runs once between invalidations.
 */
#include "ostreo/d2/gl/gl_filter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Prefixes in the order they are compared, with the type each declares.
constexpr std::array<std::pair<std::string_view, ParameterType>, 9> kTypedPrefixes = {{
    {"i", ParameterType::Int},
    {"i2", ParameterType::IVec2},
    {"i3", ParameterType::IVec3},
    {"i4", ParameterType::IVec4},
    {"f", ParameterType::Float},
    {"f2", ParameterType::Vec2},
    {"f3", ParameterType::Vec3},
    {"f4", ParameterType::Vec4},
    {"t", ParameterType::Texture},
}};

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views, so the text has to outlive them.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

int32_t parseLeadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One above the int32 maximum, 2147483648, because the negative range reaches one further than
    // the positive.
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping at each digit keeps the product far inside int64 however long the text is.
        // "3000000000" stops at 2147483648, which becomes 2147483647, or with a minus sign
        // -2147483648.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), kLimit);
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

float parseLeadingFloat(std::string_view text) {
    // strtof needs a terminated text and stops at the first byte it cannot use.
    const std::string copy(text);
    return std::strtof(copy.c_str(), nullptr);
}

void parseIntVector(std::string_view text, int count, int32_t* out) {
    const auto pieces = splitAt(text, ',');
    for (int i = 0; i < count; ++i) {
        // An empty piece and a missing one both give 0: "1,,3" with a count of 4 fills 1, 0, 3, 0.
        out[i] = static_cast<std::size_t>(i) < pieces.size() ? parseLeadingInt(pieces[static_cast<std::size_t>(i)]) : 0;
    }
}

void parseFloatVector(std::string_view text, int count, float* out) {
    const auto pieces = splitAt(text, ',');
    for (int i = 0; i < count; ++i) {
        out[i] =
            static_cast<std::size_t>(i) < pieces.size() ? parseLeadingFloat(pieces[static_cast<std::size_t>(i)]) : 0.f;
    }
}

GLFilter::GLFilter(std::string name, FilterParameters parameters)
    : _name(std::move(name)), _parameters(std::move(parameters)) {
    // Read only at construction; a later updateParameters with another "ord" does not move the
    // filter. "25" is clamped to 20 and "-3" to 0, and a text without a number gives 0, not the
    // default 10.
    const auto ord = _parameters.find("ord");
    if (ord != _parameters.end()) {
        _ordering = std::clamp(parseLeadingInt(ord->second), kMinOrdering, kMaxOrdering);
    }
    VLOGD("name:%s, this:%p, ordering:%d", _name.c_str(), static_cast<void*>(this), _ordering);
}

// onDestroy is not called from here, since a base destructor can no longer reach an override. GL
// objects are released through invalidate while the context is still current.
GLFilter::~GLFilter() { VLOGD("name:%s, this:%p", _name.c_str(), static_cast<void*>(this)); }

void GLFilter::onDestroy(const GLFilterContext&) {}

void GLFilter::onCollectStat(velora::VeloraStat*) {}

bool GLFilter::initIfNeeded(const GLFilterContext& context, VeloraEGLContext* eglContext) {
    if (!_initAttempted) {
        // Set before onInit runs and whatever it answers, so a failing filter costs one attempt
        // and one error line, not one per frame.
        _initAttempted = true;
        _initialized = onInit(context, eglContext);
        if (_initialized) {
            VLOGD("initialized filter, name:%s, this:%p", _name.c_str(), static_cast<void*>(this));
        } else {
            VLOGE("failed to init filter, name:%s, this:%p", _name.c_str(), static_cast<void*>(this));
        }
    }
    return _initialized;
}

void GLFilter::invalidate(const GLFilterContext& context) {
    // Runs even if init failed or was never tried, so an override has to cope with GL objects that
    // were not made.
    onDestroy(context);
    _initAttempted = false;
}

void GLFilter::updateParameters(const FilterParameters& parameters, bool replace) {
    if (replace) {
        _parameters = parameters;
    } else {
        for (const auto& [key, value] : parameters) _parameters[key] = value;
    }
    // Raised for both modes, even when the values are the same; it stays up until someone calls
    // setParametersUpdated(false).
    _parametersUpdated = true;
}

std::string GLFilter::getParameterString(const std::string& key) const {
    const auto it = _parameters.find(key);
    return it == _parameters.end() ? std::string() : it->second;
}

std::string GLFilter::getURLDecodedParameterString(const std::string& key) const {
    const auto it = _parameters.find(key);
    return it == _parameters.end() ? std::string() : dl::URLUtils::UrlDecode(it->second);
}

bool GLFilter::extractTextureParameters(const std::string& value, TextureDesc& out) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : splitAt(value, ',')) {
        // Dropping empty pieces makes "640,,360,a.png" valid, but a file name containing a comma
        // yields a fourth piece and is refused. On any failure out keeps its old content.
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 3) {
        VLOGE("invalid parameter for texture:%s", value.c_str());
        return false;
    }
    const int32_t width = parseLeadingInt(pieces[0]);
    const int32_t height = parseLeadingInt(pieces[1]);
    if (width < 1 || height < 1) {
        VLOGE("invalid width or height for texture, %dx%d", width, height);
        return false;
    }
    out.width = width;
    out.height = height;
    out.fileName = std::string(pieces[2]);
    return true;
}

bool GLFilter::parseTypedKey(const std::string& key, ParameterType& type, std::string& name) {
    // The first underscore splits the key, so "f2_my_color" is a Vec2 named "my_color". "foo_bar"
    // has an unknown prefix and becomes Other under its full key.
    const std::size_t underscore = key.find('_');
    if (underscore == std::string::npos) return false;
    const std::string_view prefix = std::string_view(key).substr(0, underscore);
    for (const auto& [text, declared] : kTypedPrefixes) {
        if (prefix == text) {
            type = declared;
            name = key.substr(underscore + 1);
            return true;
        }
    }
    type = ParameterType::Other;
    name = key;
    return true;
}

bool GLFilter::enumerateTypedParameters(const TypedParameterCallback& callback) const {
    ParameterType type = ParameterType::Other;
    // One string is reused for all rounds, so a callback that wants to keep the name must copy it.
    // The callback must also leave the parameter map alone, as the loop is iterating over it.
    std::string name;
    for (const auto& [key, value] : _parameters) {
        if (!parseTypedKey(key, type, name)) continue;
        if (!callback(type, name, value)) return false;
    }
    return true;
}

}  // namespace d2
