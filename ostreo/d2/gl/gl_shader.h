#pragma once

// A linked GL program with the buffers and textures it owns under names, and
// the textured full-viewport quad every drawing step of the renderer uses.
// All calls run on the thread holding the current GL context.
//
//   GLQuadShader quad;
//   if (quad.init("", "")) {        // built-in sources
//       quad.use();
//       quad.drawTexture(GL_TEXTURE_2D, texture);
//   }

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace d2 {

using GLMat4 = std::array<float, 16>;  // column-major

GLMat4 identityMat4();
GLMat4 multiplyMat4(const GLMat4& a, const GLMat4& b);  // a × b
GLMat4 rotationZMat4(float radians);
GLMat4 scaleMat4(float x, float y, float z);
GLMat4 translationMat4(float x, float y, float z);

class GLShader {
public:
    class Texture {
    public:
        explicit Texture(uint32_t name) : _name(name) {}
        virtual ~Texture();
        Texture(const Texture&) = delete;
        Texture& operator=(const Texture&) = delete;
        uint32_t name() const { return _name; }

    private:
        uint32_t _name;
    };

    // A texture the shader allocated itself, with its allocation parameters.
    class InternalTexture : public Texture {
    public:
        InternalTexture(uint32_t name, int32_t width, int32_t height, uint32_t internalFormat, uint32_t format,
                        uint32_t type)
            : Texture(name), width(width), height(height), internalFormat(internalFormat), format(format), type(type) {}
        const int32_t width;
        const int32_t height;
        const uint32_t internalFormat;
        const uint32_t format;
        const uint32_t type;
    };

    GLShader() = default;
    virtual ~GLShader();
    GLShader(const GLShader&) = delete;
    GLShader& operator=(const GLShader&) = delete;

    virtual bool init(const std::string& vertexSource, const std::string& fragmentSource);
    virtual bool use();
    virtual void drawElements(uint32_t mode, int32_t count, uint32_t type, const void* indices);
    virtual void drawArrays(uint32_t mode, int32_t first, int32_t count);

    void disuse();
    bool isInitialized() const { return _program != 0; }
    uint32_t program() const { return _program; }
    void release();

    bool genBuffer(const std::string& name, uint32_t target, uint32_t usage, int64_t size);
    bool genBufferWithData(const std::string& name, uint32_t target, uint32_t usage, const void* data, int64_t size);
    void bindBufferData(const std::string& name, uint32_t target, const void* data, int64_t size);
    void bindBuffer(const std::string& name, uint32_t target);
    uint32_t buffer(const std::string& name) const;

    // Binds an existing texture (0: the internal one under name) to the unit
    // and points the sampler uniform of that name at it.
    bool bindTexture(const std::string& name, int unit, uint32_t target, uint32_t texture);
    // Makes sure an internal texture of this size exists under name, binds it
    // and uploads the pixels.
    bool bindTexture(const std::string& name, int unit, int32_t width, int32_t height, int bytesPerPixel,
                     uint32_t internalFormat, uint32_t format, uint32_t type, const void* pixels);
    bool genTexture2D(const std::string& name, int unit, int32_t width, int32_t height, uint32_t internalFormat,
                      uint32_t format, uint32_t type, InternalTexture** out);
    bool uploadDataForTexture2D(const InternalTexture& texture, int bytesPerPixel, const void* pixels);
    const InternalTexture* internalTexture(const std::string& name) const;

    void vertexAttribPointer(const std::string& name, int size, uint32_t type, int stride, intptr_t offset);

    void uniform1i(const std::string& name, int v0);
    void uniform2i(const std::string& name, int v0, int v1);
    void uniform3i(const std::string& name, int v0, int v1, int v2);
    void uniform4i(const std::string& name, int v0, int v1, int v2, int v3);
    void uniform1f(const std::string& name, float v0);
    void uniform2f(const std::string& name, float v0, float v1);
    void uniform3f(const std::string& name, float v0, float v1, float v2);
    void uniform4f(const std::string& name, float v0, float v1, float v2, float v3);
    void uniformMatrix2fv(const std::string& name, int count, bool transpose, const float* value);
    void uniformMatrix3fv(const std::string& name, int count, bool transpose, const float* value);
    void uniformMatrix4fv(const std::string& name, int count, bool transpose, const float* value);

    static void enableAlphaBlending();
    static void disableAlphaBlending();

private:
    int uniformLocation(const std::string& name) const;

    std::map<std::string, std::unique_ptr<Texture>> _textures;
    std::map<std::string, uint32_t> _buffers;
    uint32_t _program = 0;
};

class GLQuadShader : public GLShader {
public:
    // Names of the built-in sources, shared by the renderers' fragment texts.
    static constexpr std::string_view kColorHookLine = "vec4 velora_convert_color(vec4 color) { return color; }\n";

    static const std::string& builtInVertexSource();
    static const std::string& builtInFragmentSource();
    // The shared head of fragment sources: version line, the ES 1.00 macros,
    // precision, texCoor, the corner uniforms and function, and the colour
    // hook. Renderers append their own uniforms and main.
    static const std::string& fragmentSourceHead();
    // Rewrites the first "#version 300 es" to "#version 100".
    static std::string toGlsl100(const std::string& source);

    GLQuadShader();

    // Empty sources select the built-in ones; sources in GLSL ES 3.00 are
    // retried as 1.00 once when they do not build on an ES 3 context.
    bool init(const std::string& vertexSource, const std::string& fragmentSource) override;
    bool use() override;
    void drawElements(uint32_t mode, int32_t count, uint32_t type, const void* indices) override;
    void drawArrays(uint32_t mode, int32_t first, int32_t count) override;

    // transform ← m × transform.
    void updateVertexTransformMatrix(const GLMat4& m);
    void resetVertexTransformMatrix();
    void flipCoordinates(bool flipX, bool flipY);
    void updateCornerRadius(float value);
    void updateAspectRatio(float value);
    void updateExceededX(float value);
    void updateExceededY(float value);

    void drawQuad();
    void drawTexture(uint32_t target, uint32_t texture);

    const GLMat4& transform() const { return _transform; }
    float exceededX() const { return _exceededX; }
    float exceededY() const { return _exceededY; }
    // How many times GLShader::init ran in the last init (1, or 2 after a retry).
    int lastBuildAttempts() const { return _buildAttempts; }

private:
    void uploadPending();

    GLMat4 _transform;
    bool _transformDirty = true;
    float _cornerRadius = 0;
    float _aspectRatio = 0;
    float _exceededX = 0;
    float _exceededY = 0;
    bool _cornerInfoDirty = false;
    int _buildAttempts = 0;
};

}  // namespace d2
