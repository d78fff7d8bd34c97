/*
 * Builds GL programs from shader source and draws quads with them. The base class compiles and
 * links, keeps buffers and textures in maps by name, and looks up each uniform or attribute by
 * name when it is set. The quad class adds a four-vertex buffer, default sources, a fallback from
 * GLSL ES 3.00 to 1.00, and a transform and corner values that are stored on update and sent to GL
 * just before a draw. The order is init, then use, then texture binding and drawing, because
 * uniform writes go to whichever program is current.
 */
#include "ostreo/d2/gl/gl_shader.h"

#include <GLES2/gl2.h>
#include <GLES3/gl3.h>

#include <cmath>
#include <utility>

#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// The constants leave out the line break, so swapping one for the other keeps the rest of the
// source and its line numbers as they were.
constexpr std::string_view kVersion300 = "#version 300 es";
constexpr std::string_view kVersion100 = "#version 100";

// x, y, u, v per vertex, drawn as a triangle strip.
constexpr float kDefaultVertices[16] = {
    -1.f, 1.f, 0.f, 1.f, -1.f, -1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f, -1.f, 1.f, 0.f,
};

// The text starts right after the opening parenthesis because GLSL ES 3.00 accepts the version
// directive only on the very first line. The macros test __VERSION__, so changing that one line to
// 1.00 is enough to switch the whole source to attribute and varying.
const char* const kVertexSource = R"(#version 300 es
#if __VERSION__ >= 300
#define ATTRIBUTE in
#define VS_VARYING out
#else
#define ATTRIBUTE attribute
#define VS_VARYING varying
#endif
precision mediump float;
ATTRIBUTE vec2 inPosition;
ATTRIBUTE vec2 inTexCoor;
VS_VARYING vec2 texCoor;
uniform mat4 mat4Transform;
void main() {
    gl_Position = mat4Transform * vec4(inPosition, 0.0, 1.0);
    texCoor = inTexCoor;
}
)";

// Full precision where there is any: llvmpipe takes medium precision as
// 16-bit floats and converts around each operation, which by instruction
// count was more than half of a YUV frame's draw there. Samplers too: their
// default is low precision, which rounds every fetch through a half float.
const char* const kFragmentHead = R"(#version 300 es
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
precision highp sampler2D;
#else
precision mediump float;
#endif
#if __VERSION__ >= 300
#define FS_VARYING in
#define TEXTURE texture
#define FragColor velora_FragColor
out vec4 velora_FragColor;
#else
#define FS_VARYING varying
#define TEXTURE texture2D
#define FragColor gl_FragColor
#endif
FS_VARYING vec2 texCoor;
uniform float cornerRadius;
uniform float aspectRatio;
uniform float exceededX;
uniform float exceededY;
float velora_corner_alpha(float alpha) {
    float r = cornerRadius;
    float a = aspectRatio;
    if (r <= 0.0001 || r > 0.5 || a <= 0.0) return alpha;
    float y = a * texCoor.y;
    float yMax = (1.0 - exceededY) * a;
    float minX = min(texCoor.x, 1.0 - exceededX - texCoor.x);
    float minY = min(y, yMax - y);
    if (minX <= r && minY <= r) {
        float d = (r - minX) * (r - minX) + (r - minY) * (r - minY) - r * r;
        if (abs(d) < r * r / 100.0) {
            alpha = min(alpha, 0.5);
        } else if (d > 0.0) {
            alpha = 0.0;
        }
    }
    return alpha;
}
vec4 velora_convert_color(vec4 color) { return color; }
)";

// Compiles only behind kFragmentHead, which declares texCoor and defines TEXTURE and FragColor for
// both language versions.
const char* const kFragmentBody = R"(uniform sampler2D inTexture;
void main() {
    FragColor = TEXTURE(inTexture, texCoor);
}
)";

// Searches the whole text, not just its first line, so a mention in a shader comment counts as
// well.
bool hasVersion100(const std::string& source) { return source.find(kVersion100) != std::string::npos; }

// Returns a shader object the caller has to delete, or 0 once the failed object has been deleted
// here. A compile failure is also recorded in GLUtil, so it can be queried after init has returned
// false. The log is cut to 511 characters and a terminator.
uint32_t compileStage(GLenum type, const std::string& source) {
    const GLuint shader = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    if (!D2_GL_CHECK()) {
        glDeleteShader(shader);
        return 0;
    }
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
        char log[512] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        VLOGE("glCompileShader failed: %s", log);
        GLUtil::recordCustomError(GLUtil::kErrorShaderCompile);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

GLMat4 identityMat4() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Entry (row, col) lives at col * 4 + row, so each sum runs along a row of a and down a column of
// b. With a an x flip and b a translation by 1 in x, out[12] = a[0] * b[12] = -1 * 1 = -1: b acts
// on a point first, then a.
GLMat4 multiplyMat4(const GLMat4& a, const GLMat4& b) {
    GLMat4 out{};
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
            out[col * 4 + row] = sum;
        }
    }
    return out;
}

// Turns counterclockwise for positive angles with y pointing up. The first column (c, s) is where
// the x axis lands, so a quarter turn sends (1, 0) to (0, 1).
GLMat4 rotationZMat4(float radians) {
    GLMat4 m = identityMat4();
    const float c = std::cos(radians);
    const float s = std::sin(radians);
    m[0] = c;
    m[1] = s;
    m[4] = -s;
    m[5] = c;
    return m;
}

GLMat4 scaleMat4(float x, float y, float z) {
    GLMat4 m = identityMat4();
    m[0] = x;
    m[5] = y;
    m[10] = z;
    return m;
}

// The offsets fill the last column, which is multiplied by w. They move a point only because the
// vertex shader sets w to 1.
GLMat4 translationMat4(float x, float y, float z) {
    GLMat4 m = identityMat4();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// The object owns its GL name, so erasing or replacing a map entry frees the texture on the GPU.
// That requires the context to be current whenever an entry goes away.
GLShader::Texture::~Texture() {
    if (_name != 0) glDeleteTextures(1, &_name);
}

GLShader::~GLShader() {
    release();
    VLOGD("this:%p", static_cast<void*>(this));
}

// Returns true only with a linked program in _program. The program is not made current here; that
// is left to use().
bool GLShader::init(const std::string& vertexSource, const std::string& fragmentSource) {
    if (vertexSource.empty() || fragmentSource.empty()) {
        VLOGE("vShader source or fShader source is empty");
        return false;
    }
    // Both stages are compiled before either result is examined, so one failed build logs the
    // errors of both.
    const uint32_t vertex = compileStage(GL_VERTEX_SHADER, vertexSource);
    const uint32_t fragment = compileStage(GL_FRAGMENT_SHADER, fragmentSource);
    if (vertex == 0) {
        if (fragment != 0) glDeleteShader(fragment);
        return false;
    }
    if (fragment == 0) {
        glDeleteShader(vertex);
        release();
        return false;
    }
    _program = glCreateProgram();
    glAttachShader(_program, vertex);
    glAttachShader(_program, fragment);
    glLinkProgram(_program);
    // While attached, the shaders are only marked for deletion. GL frees them together with the
    // program, so there are no stage handles to keep, whether or not the link succeeds.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint status = GL_FALSE;
    glGetProgramiv(_program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        char log[512] = {};
        glGetProgramInfoLog(_program, sizeof(log), nullptr, log);
        VLOGE("glLinkProgram failed: %s", log);
        GLUtil::recordCustomError(GLUtil::kErrorProgramLink);
        release();
        return false;
    }
    return true;
}

bool GLShader::use() {
    if (_program == 0) {
        VLOGE("GL shader not initialized");
        return false;
    }
    glUseProgram(_program);
    return D2_GL_CHECK();
}

void GLShader::disuse() { glUseProgram(0); }

// Can be called repeatedly, since _program is 0 after the first run. Named textures and buffers go
// with the program, so pointers from internalTexture() and names from buffer() are invalid
// afterwards. Unbinding comes before glDeleteProgram because GL defers deleting a program that is
// still current.
void GLShader::release() {
    if (_program == 0) return;
    _textures.clear();
    for (auto& [name, buffer] : _buffers) glDeleteBuffers(1, &buffer);
    _buffers.clear();
    glUseProgram(0);
    glDeleteProgram(_program);
    _program = 0;
    D2_GL_CHECK();
}

void GLShader::drawElements(uint32_t mode, int32_t count, uint32_t type, const void* indices) {
    glDrawElements(mode, count, type, indices);
    D2_GL_CHECK();
}

void GLShader::drawArrays(uint32_t mode, int32_t first, int32_t count) {
    glDrawArrays(mode, first, count);
    D2_GL_CHECK();
}

// Allocates storage without filling it and leaves the buffer bound to target. An existing name
// counts as success and keeps its old storage; the requested size and usage are then ignored.
bool GLShader::genBuffer(const std::string& name, uint32_t target, uint32_t usage, int64_t size) {
    if (_buffers.contains(name)) {
        VLOGW("buffer with name(%s) was already generated, the current gen request will be ignored", name.c_str());
        return true;
    }
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(target, buffer);
    glBufferData(target, static_cast<GLsizeiptr>(size), nullptr, usage);
    if (!D2_GL_CHECK()) {
        glDeleteBuffers(1, &buffer);
        return false;
    }
    _buffers[name] = buffer;
    return true;
}

// For a name that already exists this only overwrites the start of the old storage, so the data
// has to fit the size that buffer was first created with.
bool GLShader::genBufferWithData(const std::string& name, uint32_t target, uint32_t usage, const void* data,
                                 int64_t size) {
    if (!genBuffer(name, target, usage, size)) return false;
    bindBufferData(name, target, data, size);
    return true;
}

// Writes from offset 0 with glBufferSubData, which cannot grow the buffer: size may not exceed the
// allocated size. The buffer stays bound to target.
void GLShader::bindBufferData(const std::string& name, uint32_t target, const void* data, int64_t size) {
    if (data == nullptr) {
        VLOGW("data is null");
        return;
    }
    auto it = _buffers.find(name);
    if (it == _buffers.end()) {
        VLOGW("buffer not found, call genBuffer first or call genBufferWithData instead");
        return;
    }
    glBindBuffer(target, it->second);
    glBufferSubData(target, 0, static_cast<GLsizeiptr>(size), data);
    D2_GL_CHECK();
}

void GLShader::bindBuffer(const std::string& name, uint32_t target) {
    auto it = _buffers.find(name);
    if (it != _buffers.end()) glBindBuffer(target, it->second);
}

uint32_t GLShader::buffer(const std::string& name) const {
    auto it = _buffers.find(name);
    return it == _buffers.end() ? 0 : it->second;
}

// Gives nullptr both for an unknown name and for an entry that is not an InternalTexture. The map
// keeps ownership, so the pointer lasts until the entry is replaced, erased or released.
const GLShader::InternalTexture* GLShader::internalTexture(const std::string& name) const {
    auto it = _textures.find(name);
    return it == _textures.end() ? nullptr : dynamic_cast<const InternalTexture*>(it->second.get());
}

// Leaves the given unit active with the texture bound to it, which the pixel upload in the other
// overload relies on. A sampler missing from the program is skipped and does not count as failure.
// The program must be current, since glUniform1i writes to the current one.
bool GLShader::bindTexture(const std::string& name, int unit, uint32_t target, uint32_t texture) {
    if (texture == 0) {
        auto it = _textures.find(name);
        if (it == _textures.end()) return false;
        texture = it->second->name();
    }
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(target, texture);
    const int location = uniformLocation(name);
    if (location != -1) glUniform1i(location, unit);
    return D2_GL_CHECK();
}

bool GLShader::bindTexture(const std::string& name, int unit, int32_t width, int32_t height, int bytesPerPixel,
                           uint32_t internalFormat, uint32_t format, uint32_t type, const void* pixels) {
    const InternalTexture* texture = internalTexture(name);
    // GL texture storage is tied to its size, so another width or height means a new texture. The
    // pointer is cleared because erase() has just destroyed what it pointed to. Going from 2x2 to
    // 4x4 reallocates, while a second 4x4 upload reuses the texture.
    if (texture != nullptr && (texture->width != width || texture->height != height)) {
        _textures.erase(name);
        texture = nullptr;
    }
    if (texture == nullptr) {
        InternalTexture* made = nullptr;
        if (!genTexture2D(name, unit, width, height, internalFormat, format, type, &made)) return false;
        texture = made;
    }
    if (!bindTexture(name, unit, GL_TEXTURE_2D, texture->name())) return false;
    return uploadDataForTexture2D(*texture, bytesPerPixel, pixels);
}

// Allocates storage with undefined contents and leaves it bound on the unit. An earlier texture
// under the same name is deleted when the map entry is overwritten. out may be null; otherwise it
// receives a pointer the map still owns.
bool GLShader::genTexture2D(const std::string& name, int unit, int32_t width, int32_t height, uint32_t internalFormat,
                            uint32_t format, uint32_t type, InternalTexture** out) {
    if (width < 1 || height < 1) {
        VLOGE("invalid width or height: %dx%d", width, height);
        return false;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The default minifying filter reads mipmaps, and none are created here, so without this the
    // texture would be incomplete and sample as black. ES 2 also needs the edge clamping for sizes
    // that are not powers of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type, nullptr);
    if (!D2_GL_CHECK()) {
        glDeleteTextures(1, &texture);
        return false;
    }
    auto made = std::make_unique<InternalTexture>(texture, width, height, internalFormat, format, type);
    if (out != nullptr) *out = made.get();
    _textures[name] = std::move(made);
    return true;
}

// Writes to whatever is bound on the active unit; the argument only supplies size and format, so
// bind first. GL starts each row at a multiple of the unpack alignment, so for packed pixels the
// alignment must divide the row length. Six one-byte pixels make a 6-byte row and get alignment 2;
// with 4, GL would look for the next row at byte 8.
bool GLShader::uploadDataForTexture2D(const InternalTexture& texture, int bytesPerPixel, const void* pixels) {
    GLUtil::setPixelStoreAlignment(static_cast<int64_t>(bytesPerPixel) * texture.width, true);
    if (!D2_GL_CHECK()) return false;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, texture.format, texture.type, pixels);
    return D2_GL_CHECK();
}

// Records the buffer currently bound to GL_ARRAY_BUFFER, with offset as a byte position inside it,
// so that buffer has to be bound first. Attributes the linked program does not use have no
// location and are skipped.
void GLShader::vertexAttribPointer(const std::string& name, int size, uint32_t type, int stride, intptr_t offset) {
    const GLint location = glGetAttribLocation(_program, name.c_str());
    if (location == -1) return;
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    if (!D2_GL_CHECK()) return;
    glVertexAttribPointer(static_cast<GLuint>(location), size, type, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offset));
    D2_GL_CHECK();
}

// Asks GL on every call, so there is no cached location to go stale after a new link. The result
// is -1 without a program, or when the name is absent or was optimized away.
int GLShader::uniformLocation(const std::string& name) const {
    return _program == 0 ? -1 : glGetUniformLocation(_program, name.c_str());
}

// This and the setters below silently skip names the program lacks, so one caller can serve
// fragment sources with different uniforms. The location comes from _program but the write goes to
// the current program, so use() must come first.
void GLShader::uniform1i(const std::string& name, int v0) {
    if (int l = uniformLocation(name); l != -1) glUniform1i(l, v0);
}
void GLShader::uniform2i(const std::string& name, int v0, int v1) {
    if (int l = uniformLocation(name); l != -1) glUniform2i(l, v0, v1);
}
void GLShader::uniform3i(const std::string& name, int v0, int v1, int v2) {
    if (int l = uniformLocation(name); l != -1) glUniform3i(l, v0, v1, v2);
}
void GLShader::uniform4i(const std::string& name, int v0, int v1, int v2, int v3) {
    if (int l = uniformLocation(name); l != -1) glUniform4i(l, v0, v1, v2, v3);
}
void GLShader::uniform1f(const std::string& name, float v0) {
    if (int l = uniformLocation(name); l != -1) glUniform1f(l, v0);
}
void GLShader::uniform2f(const std::string& name, float v0, float v1) {
    if (int l = uniformLocation(name); l != -1) glUniform2f(l, v0, v1);
}
void GLShader::uniform3f(const std::string& name, float v0, float v1, float v2) {
    if (int l = uniformLocation(name); l != -1) glUniform3f(l, v0, v1, v2);
}
void GLShader::uniform4f(const std::string& name, float v0, float v1, float v2, float v3) {
    if (int l = uniformLocation(name); l != -1) glUniform4f(l, v0, v1, v2, v3);
}
// ES 2 accepts only false for transpose in the matrix setters; column-major data needs no
// transpose anyway.
void GLShader::uniformMatrix2fv(const std::string& name, int count, bool transpose, const float* value) {
    if (int l = uniformLocation(name); l != -1) glUniformMatrix2fv(l, count, transpose ? GL_TRUE : GL_FALSE, value);
}
void GLShader::uniformMatrix3fv(const std::string& name, int count, bool transpose, const float* value) {
    if (int l = uniformLocation(name); l != -1) glUniformMatrix3fv(l, count, transpose ? GL_TRUE : GL_FALSE, value);
}
void GLShader::uniformMatrix4fv(const std::string& name, int count, bool transpose, const float* value) {
    if (int l = uniformLocation(name); l != -1) glUniformMatrix4fv(l, count, transpose ? GL_TRUE : GL_FALSE, value);
}

// Expects colours not yet multiplied by alpha: the result is source * a + destination * (1 - a).
// This is context state, so it affects later draws by other shaders too, until it is disabled.
void GLShader::enableAlphaBlending() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void GLShader::disableAlphaBlending() { glDisable(GL_BLEND); }

const std::string& GLQuadShader::builtInVertexSource() {
    static const std::string source = kVertexSource;
    return source;
}

const std::string& GLQuadShader::fragmentSourceHead() {
    static const std::string source = kFragmentHead;
    return source;
}

const std::string& GLQuadShader::builtInFragmentSource() {
    static const std::string source = std::string(kFragmentHead) + kFragmentBody;
    return source;
}

// Replaces only the version directive and leaves text without one unchanged, so it can be applied
// to a source that is already 1.00. The body must handle both versions itself, as the built-in
// macros do.
std::string GLQuadShader::toGlsl100(const std::string& source) {
    if (source.size() < kVersion300.size()) return source;
    const size_t at = source.find(kVersion300);
    if (at == std::string::npos) return source;
    std::string out = source;
    out.replace(at, kVersion300.size(), kVersion100);
    return out;
}

GLQuadShader::GLQuadShader() : _transform(identityMat4()) {}

// One program cannot mix the two language versions, so both stages are brought to the same one
// before building. Without ES 3 both become 1.00; on ES 3 a single 1.00 source pulls the other
// down with it. Only a pair with no 1.00 source gets a second attempt: a broken 3.00 fragment
// fails, is converted, fails again and ends with _buildAttempts at 2.
bool GLQuadShader::init(const std::string& vertexSource, const std::string& fragmentSource) {
    _buildAttempts = 0;
    bool force100 = false;
    while (true) {
        // Fresh copies on each pass, so the retry converts the original text.
        std::string vs = vertexSource.empty() ? builtInVertexSource() : vertexSource;
        std::string fs = fragmentSource.empty() ? builtInFragmentSource() : fragmentSource;
        bool mayRetry = false;
        if (force100 || !GLUtil::isGLES3()) {
            vs = toGlsl100(vs);
            fs = toGlsl100(fs);
        } else {
            const bool vs100 = hasVersion100(vs);
            const bool fs100 = hasVersion100(fs);
            if (vs100 && !fs100) fs = toGlsl100(fs);
            if (fs100 && !vs100) vs = toGlsl100(vs);
            mayRetry = !vs100 && !fs100;
        }
        ++_buildAttempts;
        if (GLShader::init(vs, fs)) break;
        if (!mayRetry) return false;
        VLOGI("retry with GLSL 100");
        force100 = true;
    }
    // Calls the base version because the override binds the vbo, which is only created in the next
    // step.
    if (!GLShader::use()) return false;
    if (!genBufferWithData("vbo", GL_ARRAY_BUFFER, GL_STATIC_DRAW, kDefaultVertices, sizeof(kDefaultVertices))) {
        return false;
    }
    // Uniforms belong to the program and start at zero after linking. Without a new upload the
    // zero matrix would collapse every vertex and nothing would be drawn.
    _transformDirty = true;
    return true;
}

// Has to run again after another shader was used, since the array buffer binding and attribute
// pointers are context state. The buffer is bound first because the pointers capture it. A vertex
// is four floats, 16 bytes: position at byte 0, texture coordinate at byte 8.
bool GLQuadShader::use() {
    if (!GLShader::use()) return false;
    bindBuffer("vbo", GL_ARRAY_BUFFER);
    vertexAttribPointer("inPosition", 2, GL_FLOAT, 16, 0);
    vertexAttribPointer("inTexCoor", 2, GL_FLOAT, 16, 8);
    return true;
}

// Lets the update methods run before init or while another program is current, since they only
// store values and set a flag. The writes happen here, so this program must be current when
// drawing. Unchanged values are not sent again.
void GLQuadShader::uploadPending() {
    if (_transformDirty) {
        uniformMatrix4fv("mat4Transform", 1, false, _transform.data());
        _transformDirty = false;
    }
    if (_cornerInfoDirty) {
        uniform1f("cornerRadius", _cornerRadius);
        uniform1f("aspectRatio", _aspectRatio);
        uniform1f("exceededX", _exceededX);
        uniform1f("exceededY", _exceededY);
        _cornerInfoDirty = false;
    }
}

void GLQuadShader::drawArrays(uint32_t mode, int32_t first, int32_t count) {
    uploadPending();
    GLShader::drawArrays(mode, first, count);
}

void GLQuadShader::drawElements(uint32_t mode, int32_t count, uint32_t type, const void* indices) {
    uploadPending();
    GLShader::drawElements(mode, count, type, indices);
}

// The new matrix goes on the left, so it takes effect after everything accumulated so far.
// Translating by 1 and then flipping x gives x' = -(x + 1).
void GLQuadShader::updateVertexTransformMatrix(const GLMat4& m) {
    _transform = multiplyMat4(m, _transform);
    _transformDirty = true;
}

void GLQuadShader::resetVertexTransformMatrix() {
    _transform = identityMat4();
    _transformDirty = true;
}

// Accumulates like any other transform, so flipping the same axis twice in a row restores it.
void GLQuadShader::flipCoordinates(bool flipX, bool flipY) {
    updateVertexTransformMatrix(scaleMat4(flipX ? -1.f : 1.f, flipY ? -1.f : 1.f, 1.f));
}

void GLQuadShader::updateCornerRadius(float value) {
    _cornerRadius = value;
    _cornerInfoDirty = true;
}
void GLQuadShader::updateAspectRatio(float value) {
    _aspectRatio = value;
    _cornerInfoDirty = true;
}
void GLQuadShader::updateExceededX(float value) {
    _exceededX = value;
    _cornerInfoDirty = true;
}
void GLQuadShader::updateExceededY(float value) {
    _exceededY = value;
    _cornerInfoDirty = true;
}

void GLQuadShader::drawQuad() { drawArrays(GL_TRIANGLE_STRIP, 0, 4); }

// Uses texture unit 1. A texture of 0 draws the internal texture stored as "inTexture".
void GLQuadShader::drawTexture(uint32_t target, uint32_t texture) {
    bindTexture("inTexture", 1, target, texture);
    GLQuadShader::drawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace d2
