/*
 * Runs GLSL programs that arrive as filter parameters over frames. onInit() decodes the two
 * sources, puts the compatibility header in front of those without a version line, builds the
 * program and sends the typed parameters to it as uniforms and textures. onFilter() repeats that
 * upload when the parameters have changed, then draws the input frame. _textures ties a sampler
 * name to its texture unit, so that updates and redraws find the same unit again. The
 * colour-vision subclass does no drawing itself: it writes its built-in source and mode into the
 * same parameters and leaves the rest to its base.
 */
#include "ostreo/d2/gl/gl_static_filter.h"

#include <GLES2/gl2.h>

#include <cstdio>
#include <utility>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// The nine characters of "#version " must lie wholly inside this window, so a directive that
// starts after index 91, say behind a long licence comment, is not seen and the header is added.
constexpr std::size_t kVersionSearchLength = 100;

// GLSL ES 3.00 accepts #version only at the very start of the text, so the raw string must open
// with it, without a line break. That version has neither texture2D nor gl_FragColor, hence the
// macro and the declared output. The closing line break keeps the caller's first line apart from
// #endif.
const char* const kFragmentCompatHeader = R"(#version 300 es
precision mediump float;
#if __VERSION__ >= 300
#define FS_VARYING in
#define texture2D texture
out vec4 FragColor;
#else
#define FS_VARYING varying
#define FragColor gl_FragColor
#endif
)";

// Vertex shaders default to highp floats; the precision line lowers that to mediump unless the
// source sets its own.
const char* const kVertexCompatHeader = R"(#version 300 es
precision mediump float;
#if __VERSION__ >= 300
#define ATTRIBUTE in
#define VS_VARYING out
#else
#define ATTRIBUTE attribute
#define VS_VARYING varying
#endif
)";

// Matrices are written column by column.
const char* const kColorVisionProgram = R"(FS_VARYING vec2 texCoor;
uniform sampler2D inTexture;
uniform int blindColor;
void main() {
    vec4 c = texture2D(inTexture, texCoor);
    if (blindColor == 0) {
        mat4 rgb2lms = mat4(0.05114086, -0.34720484, -0.06687458, 0.0,
                            0.78664784, 1.30636688, 0.22356008, 0.0,
                            0.1127113, 0.04083796, 0.9323145, 0.0,
                            0.0, 0.0, 0.0, 1.0);
        mat4 lms2rgb = mat4(3.83251228, 1.01763565, 0.03088544, 0.0,
                            -2.24534436, 0.1750635, -0.20303628, 0.0,
                            -0.36497572, -0.13069439, 1.07775911, 0.0,
                            0.0, 0.0, 0.0, 1.0);
        vec3 lmsB = rgb2lms[2].xyz;
        vec3 lmsW = (rgb2lms * vec4(1.0)).xyz;
        vec3 p0 = cross(lmsW, lmsB);
        mat4 sim = mat4(0.0, 0.0, 0.0, 0.0,
                        -p0.y / p0.x, 1.0, 0.0, 0.0,
                        -p0.z / p0.x, 0.0, 1.0, 0.0,
                        0.0, 0.0, 0.0, 1.0);
        mat4 corr = mat4(1.0, 0.7, 0.7, 0.0,
                         0.0, 1.0, 0.0, 0.0,
                         0.0, 0.0, 1.0, 0.0,
                         0.0, 0.0, 0.0, 1.0);
        mat4 simulated = sim * rgb2lms;
        mat4 t = lms2rgb * (simulated + corr * (rgb2lms - simulated));
        FragColor = 0.5 * (t * c) + 0.5 * c;
    } else if (blindColor == 1) {
        mat3 a = mat3(0.2814, -0.0971, -0.0930,
                      0.6938, 0.1458, -0.2529,
                      0.0638, -0.0250, 0.4665);
        mat3 b = mat3(1.1677, 0.9014, 0.7214,
                      -6.4315, 2.5970, 0.1257,
                      -0.5044, 0.0159, 2.0517);
        vec3 o = a * c.rgb;
        o.x = o.x - 5.0 * o.y;
        FragColor = vec4(b * o, c.a);
    } else {
        // No other mode: the frame passes unchanged.
        FragColor = c;
    }
}
)";

// Closes the file on every way out.
struct FileCloser {
    // unique_ptr calls its deleter for non-null pointers only, so a failed fopen() never reaches
    // fclose().
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Counterpart of the decoding in onInit(): a shader text holds '&', '=', ';' and '+', which have a
// meaning of their own in a filter text. A literal '+' becomes %2B and so stays distinct from an
// encoded space.
std::string formUrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xC3 would be negative and byte >> 4
        // would index kHex out of range. As unsigned it gives 12 and 3, so "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '*';
        if (plain) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

GLStaticFilter::GLStaticFilter(std::string name, FilterParameters parameters)
    : GLFilter(std::move(name), std::move(parameters)) {}

GLStaticFilter::~GLStaticFilter() = default;

// An empty source stays empty, so a missing "vshader" reaches the shader's init() as an empty
// string and not as a bare header.
std::string GLStaticFilter::prepareShaderSource(const std::string& source, ShaderStage stage) {
    if (source.empty()) return source;
    if (std::string_view(source).substr(0, kVersionSearchLength).find("#version ") != std::string_view::npos) {
        return source;
    }
    return (stage == ShaderStage::Fragment ? kFragmentCompatHeader : kVertexCompatHeader) + source;
}

// The new program stays in a local until all parameters are applied, so a failed build or texture
// never ends up in _program. There is no use() before applyParameters(), so init() has to leave
// the program current.
bool GLStaticFilter::onInit(const GLFilterContext&, VeloraEGLContext*) {
    const std::string vertex = getURLDecodedParameterString("vshader");
    const std::string fragment = getURLDecodedParameterString("fshader");
    if (fragment.empty()) return false;
    auto program = std::make_unique<GLQuadShader>();
    if (!program->init(prepareShaderSource(vertex, ShaderStage::Vertex),
                       prepareShaderSource(fragment, ShaderStage::Fragment))) {
        return false;
    }
    // The units of an earlier program are free again: re-inits after
    // invalidation must not use up the few units a context has.
    _textures.clear();
    // Must go together with the clear above: with old entries left, applyTexture() would reuse
    // units that the restarted numbering hands out again.
    resetTextureUnitIds();
    if (!applyParameters(*program)) {
        program->disuse();
        return false;
    }
    program->disuse();
    _program = std::move(program);
    return true;
}

// Only a texture can make this fail. Numbers are taken leniently: "1,2" for an IVec3 sets (1, 2,
// 0), and a fifth number for an IVec4 is ignored.
bool GLStaticFilter::applyParameters(GLShader& program) {
    return enumerateTypedParameters([&](ParameterType type, const std::string& name, const std::string& value) {
        int32_t ints[4] = {};
        float floats[4] = {};
        switch (type) {
            case ParameterType::Int:
                program.uniform1i(name, parseLeadingInt(value));
                return true;
            case ParameterType::IVec2:
                parseIntVector(value, 2, ints);
                program.uniform2i(name, ints[0], ints[1]);
                return true;
            case ParameterType::IVec3:
                parseIntVector(value, 3, ints);
                program.uniform3i(name, ints[0], ints[1], ints[2]);
                return true;
            case ParameterType::IVec4:
                parseIntVector(value, 4, ints);
                program.uniform4i(name, ints[0], ints[1], ints[2], ints[3]);
                return true;
            case ParameterType::Float:
                program.uniform1f(name, parseLeadingFloat(value));
                return true;
            case ParameterType::Vec2:
                parseFloatVector(value, 2, floats);
                program.uniform2f(name, floats[0], floats[1]);
                return true;
            case ParameterType::Vec3:
                parseFloatVector(value, 3, floats);
                program.uniform3f(name, floats[0], floats[1], floats[2]);
                return true;
            case ParameterType::Vec4:
                parseFloatVector(value, 4, floats);
                program.uniform4f(name, floats[0], floats[1], floats[2], floats[3]);
                return true;
            case ParameterType::Texture:
                return applyTexture(program, name, value);
            // A parameter without a known type prefix is no error; no uniform is set for it.
            case ParameterType::Other:
                return true;
        }
        return true;
    });
}

// The value names size and file, as in "2,2,lut.rgba"; the file is bare pixels without a header,
// so its length must cover width × height × 4 bytes. Bytes beyond that are not read.
bool GLStaticFilter::applyTexture(GLShader& program, const std::string& name, const std::string& value) {
    std::string directory = getParameterString("resPath");
    if (directory.empty()) return false;
    if (directory.back() != '/') directory.push_back('/');
    TextureDesc desc;
    if (!extractTextureParameters(value, desc)) return false;
    const std::string path = directory + desc.fileName;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        VLOGE("failed to open file for texture, path:%s", path.c_str());
        return false;
    }
    // Checked before the buffer is allocated, which caps it at 2047 × 2048 × 4 = 16769024 bytes.
    // That also fits the int casts in the log line below.
    if (desc.width > kMaxTextureWidth || desc.height > kMaxTextureHeight) {
        VLOGE("texture too large, ignored, %dx%d", desc.width, desc.height);
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(desc.width) * static_cast<std::size_t>(desc.height) * 4;
    std::vector<uint8_t> pixels(size, 0);
    std::size_t total = 0;
    // fread() may deliver less than asked for; 0 means end of file or an error, and the check
    // after the loop turns both into a failure.
    while (total < size) {
        const std::size_t got = std::fread(pixels.data() + total, 1, size - total, file.get());
        if (got == 0) break;
        total += got;
    }
    if (total < size) {
        VLOGE("failed to read file with bufferSize:%d, totalRead:%d", static_cast<int>(size), static_cast<int>(total));
        return false;
    }
    // A texture given again (new parameters) keeps its unit: units are few,
    // and taking a fresh one at every update would run out of them.
    int32_t unit = -1;
    for (const auto& pair : _textures) {
        if (pair.name == name) unit = pair.unit;
    }
    if (unit < 0) {
        unit = requestNextTextureUnitId();
        _textures.push_back({name, unit});
    }
    program.bindTexture(name, unit, desc.width, desc.height, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return D2_GL_CHECK();
}

bool GLStaticFilter::onFilter(const GLFilterContext&, GLResizableFrameBuffer& input, GLResizableFrameBuffer&) {
    if (!_program || !_program->isInitialized()) return false;
    if (!_program->use()) return false;
    // Unit bindings belong to the GL context and not to the program, so other drawing since the
    // last frame may have replaced them.
    for (const auto& pair : _textures) _program->bindTexture(pair.name, pair.unit, GL_TEXTURE_2D, 0);
    if (isParametersUpdated()) {
        // Cleared before the upload, whose result is not looked at: an update that fails is not
        // repeated on the next frame, and the frame is still drawn.
        setParametersUpdated(false);
        applyParameters(*_program);
    }
    // No framebuffer is bound here and the output argument is unused, so the caller has to set the
    // draw target.
    _program->drawTexture(GL_TEXTURE_2D, input.getBoundTexture());
    _program->disuse();
    return true;
}

void GLStaticFilter::onDestroy(const GLFilterContext&) {
    _program.reset();
    _textures.clear();
}

const std::string& GLBlindFilter::programSource() {
    static const std::string source = kColorVisionProgram;
    return source;
}

GLBlindFilter::GLBlindFilter(std::string name, FilterParameters parameters)
    : GLStaticFilter(std::move(name), std::move(parameters)) {
    // The "i_" prefix makes this an int uniform: blindColor=1 ends as uniform1i("blindColor", 1).
    // A missing mode reads as 0.
    setParameter("i_blindColor", getParameterString("blindColor"));
    // Overwrites any "fshader" the caller passed, so the program cannot be swapped through the
    // parameters.
    setParameter("fshader", formUrlEncode(programSource()));
}

GLBlindFilter::~GLBlindFilter() = default;

bool GLBlindFilter::onFilter(const GLFilterContext& context, GLResizableFrameBuffer& input,
                             GLResizableFrameBuffer& output) {
    // Has to run before the base call, which clears the flag and uploads the uniforms; afterwards
    // the new mode would be missed.
    if (isParametersUpdated()) {
        setParameter("i_blindColor", getParameterString("blindColor"));
        // A replacing update drops the built-in program's text; a later
        // re-init needs it.
        setParameter("fshader", formUrlEncode(programSource()));
    }
    return GLStaticFilter::onFilter(context, input, output);
}

}  // namespace d2
