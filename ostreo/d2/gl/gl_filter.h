#pragma once

// A post-processing filter of the video consumer: a GL program that reads the
// current frame's texture and draws into a second frame buffer. Filters come
// from a filter text (GLFilterHelper), carry their parameters as text and are
// run in order by GLFilterHandler. Render thread only, with the consumer's GL
// context current; no locks.
//
// Typed parameter keys read 'prefix_name': "i" int, "i2".."i4" ivecN, "f"
// float, "f2".."f4" vecN, "t" texture ("w,h,file"); other prefixes are
// type Other with the whole key as name; keys without '_' are not typed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velora {
class VeloraStat;
}

namespace d2 {

class GLResizableFrameBuffer;
class VeloraEGLContext;

using FilterParameters = std::map<std::string, std::string>;

// Handed to every filter callback; owned by the handler.
struct GLFilterContext {
    double expectedFps = 0;
    double estimatedFps = 0;
    float playbackSpeed = 1.0f;
};

// The values are fixed: they are part of the typed-parameter convention.
enum class ParameterType : int32_t {
    Int = 0,
    IVec2 = 1,
    IVec3 = 2,
    IVec4 = 3,
    Float = 4,
    Vec2 = 5,
    Vec3 = 6,
    Vec4 = 7,
    Texture = 8,
    Other = 9,
};

struct TextureDesc {
    int32_t width = 0;
    int32_t height = 0;
    std::string fileName;
};

// Leading-number parses of parameter values, as atoi/atof read them: leading
// blanks, a sign and digits; 0 when the text starts with no number. Integers
// saturate at the int32 range instead of overflowing.
int32_t parseLeadingInt(std::string_view text);
float parseLeadingFloat(std::string_view text);
// Up to `count` comma-separated leading numbers; missing ones are 0.
void parseIntVector(std::string_view text, int count, int32_t* out);
void parseFloatVector(std::string_view text, int count, float* out);

class GLFilter {
public:
    static constexpr int32_t kDefaultOrdering = 10;
    static constexpr int32_t kMinOrdering = 0;
    static constexpr int32_t kMaxOrdering = 20;
    static constexpr int32_t kFirstTextureUnit = 2;

    using TypedParameterCallback =
        std::function<bool(ParameterType type, const std::string& name, const std::string& value)>;

    GLFilter(std::string name, FilterParameters parameters);
    virtual ~GLFilter();
    GLFilter(const GLFilter&) = delete;
    GLFilter& operator=(const GLFilter&) = delete;

    virtual bool onInit(const GLFilterContext& context, VeloraEGLContext* eglContext) = 0;
    // True when it drew into output (bound as the draw frame buffer).
    virtual bool onFilter(const GLFilterContext& context, GLResizableFrameBuffer& input,
                          GLResizableFrameBuffer& output) = 0;
    // Releases the filter's GL objects.
    virtual void onDestroy(const GLFilterContext& context);
    virtual void onCollectStat(velora::VeloraStat* stat);

    const std::string& getName() const { return _name; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    bool isEnabled() const { return _enabled; }
    int32_t getOrdering() const { return _ordering; }
    void setParametersUpdated(bool updated) { _parametersUpdated = updated; }
    bool isParametersUpdated() const { return _parametersUpdated; }
    const FilterParameters& getParameters() const { return _parameters; }

    // Runs onInit once; a failed init is not retried until invalidate.
    bool initIfNeeded(const GLFilterContext& context, VeloraEGLContext* eglContext);
    void invalidate(const GLFilterContext& context);
    // replace: the map becomes the whole set; otherwise it is merged in.
    void updateParameters(const FilterParameters& parameters, bool replace);

    std::string getParameterString(const std::string& key) const;
    // The value form-URL-decoded ('+' is a space, %XX a byte).
    std::string getURLDecodedParameterString(const std::string& key) const;
    static bool extractTextureParameters(const std::string& value, TextureDesc& out);
    int32_t requestNextTextureUnitId() { return _nextTextureUnit++; }
    // Walks the typed parameters in key order; false as soon as the callback
    // answers false.
    bool enumerateTypedParameters(const TypedParameterCallback& callback) const;
    // The type a key declares and the parameter's name; false for keys
    // without '_'.
    static bool parseTypedKey(const std::string& key, ParameterType& type, std::string& name);

protected:
    void setParameter(const std::string& key, const std::string& value) { _parameters[key] = value; }
    // For a filter that has given all its texture units up.
    void resetTextureUnitIds() { _nextTextureUnit = kFirstTextureUnit; }

private:
    std::string _name;
    bool _initAttempted = false;
    bool _initialized = false;
    bool _enabled = true;
    bool _parametersUpdated = false;
    FilterParameters _parameters;
    int32_t _nextTextureUnit = kFirstTextureUnit;
    int32_t _ordering = kDefaultOrdering;
};

}  // namespace d2
