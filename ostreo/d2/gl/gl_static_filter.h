#pragma once

// The two filter kinds a filter text can ask for. GLStaticFilter takes its
// programs ("fshader", optional "vshader", both form-URL-encoded), uniform
// values and raw RGBA textures (read from "resPath") from its parameters;
// GLBlindFilter is a static filter with a built-in colour-vision program
// whose mode is the parameter "blindColor" (0 or 1). Render thread only,
// inside the filter chain.
//
// A program reads the frame from the sampler `inTexture` (unit 1) at the
// varying `texCoor`; sources without a version line get a header defining
// FS_VARYING, FragColor and texture2D (fragment) or ATTRIBUTE and VS_VARYING
// (vertex) so one text builds as GLSL ES 1.00 or 3.00.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostreo/d2/gl/gl_filter.h"

namespace d2 {

class GLQuadShader;
class GLShader;

class GLStaticFilter : public GLFilter {
public:
    static constexpr std::string_view kTypeName = "StaticFilter";
    // Texture files may be at most 2047 wide and 2048 high.
    static constexpr int32_t kMaxTextureWidth = 2047;
    static constexpr int32_t kMaxTextureHeight = 2048;

    enum class ShaderStage { Vertex, Fragment };

    struct TextureNameUnitIdPair {
        std::string name;
        int32_t unit = 0;
    };

    GLStaticFilter(std::string name, FilterParameters parameters);
    ~GLStaticFilter() override;

    bool onInit(const GLFilterContext& context, VeloraEGLContext* eglContext) override;
    bool onFilter(const GLFilterContext& context, GLResizableFrameBuffer& input,
                  GLResizableFrameBuffer& output) override;
    void onDestroy(const GLFilterContext& context) override;

    // The compatibility header in front of a non-empty source that has no
    // "#version " within its first 100 characters.
    static std::string prepareShaderSource(const std::string& source, ShaderStage stage);

    const std::vector<TextureNameUnitIdPair>& textures() const { return _textures; }

protected:
    // Sets every typed parameter on the program (current); false when one
    // fails.
    bool applyParameters(GLShader& program);

private:
    bool applyTexture(GLShader& program, const std::string& name, const std::string& value);

    std::unique_ptr<GLQuadShader> _program;
    std::vector<TextureNameUnitIdPair> _textures;
};

class GLBlindFilter : public GLStaticFilter {
public:
    static constexpr std::string_view kTypeName = "Blind";

    GLBlindFilter(std::string name, FilterParameters parameters);
    ~GLBlindFilter() override;

    bool onFilter(const GLFilterContext& context, GLResizableFrameBuffer& input,
                  GLResizableFrameBuffer& output) override;

    // The colour-vision fragment program, plain text.
    static const std::string& programSource();
};

// Form-URL encoding: alphanumerics and "-_.*" as they are, ' ' as '+', every
// other byte as %XX.
std::string formUrlEncode(std::string_view text);

}  // namespace d2
