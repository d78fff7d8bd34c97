/*
 * Draws hardware-decoded frames by uploading their luma and chroma planes as two textures and
 * converting them to RGB in a fragment shader. createShader() fixes the conversion matrix for a
 * frame's format, matrix and range and remembers these as a key; preRender() compares later frames
 * with that key and asks for a new shader when they differ. prepareRenderData() then uploads both
 * planes and binds them for drawing. The textures are kept between frames and belong to the EGL
 * context that was current when they were made.
 */
#include "ostreo/d2/gl/gl_hw_video_renderer.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES3/gl3.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <optional>

#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// 16-bit normalised textures (EXT_texture_norm16), absent from the core
// headers of ES 3.0.
constexpr GLenum kR16 = 0x822A;
constexpr GLenum kRG16 = 0x822C;

// The chroma of a luminance-alpha texture (ES 2) sits in red and alpha.
const char* const kHwBody = R"(uniform mat4 mat4ColorConversion;
uniform sampler2D textureY;
uniform sampler2D textureUV;
uniform bool chromaInAlpha;
void main() {
    vec4 uvTexel = TEXTURE(textureUV, texCoor);
    vec2 uv = chromaInAlpha ? uvTexel.ra : uvTexel.rg;
    vec3 rgb = (mat4ColorConversion * vec4(TEXTURE(textureY, texCoor).r, uv, 1.0)).rgb;
    float alpha = velora_corner_alpha(1.0);
    FragColor = velora_convert_color(vec4(rgb, alpha));
}
)";

// Column-major 3×3 of the Y, Cb and Cr columns, chroma centred on 0.
std::array<double, 9> yuvColumns(YuvMatrix matrix) {
    // The three luma weights add up to 1, so green follows from red and blue. For BT.709, with
    // 0.2126 and 0.0722, green is 0.7152, the Cb column is 0, -0.1873, 1.8556 and the Cr column is
    // 1.5748, -0.4681, 0.
    const auto [kr, kb] = lumaWeights(matrix);
    const double kg = 1.0 - kr - kb;
    return {1.0,
            1.0,
            1.0,
            0.0,
            -2.0 * (1.0 - kb) * kb / kg,
            2.0 * (1.0 - kb),
            2.0 * (1.0 - kr),
            -2.0 * (1.0 - kr) * kr / kg,
            0.0};
}

// The cast is unchecked: the opaque pointer has to be a PixelBuffer or null, and null stays null.
PixelBuffer* pixelBufferOf(const velora::VideoBuffer& buffer) { return static_cast<PixelBuffer*>(buffer.getOpaque()); }

bool hasHardwareFlag(int32_t pixelFormat) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat));
    // Unknown formats have no descriptor and count as software formats.
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// Matches whole words of the space-separated list, because one extension name can be contained in
// a longer one. Needs a current context; without a list the answer is false.
bool hasExtension(const char* name) {
    const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (extensions == nullptr) return false;
    const size_t length = std::strlen(name);
    for (const char* p = std::strstr(extensions, name); p != nullptr; p = std::strstr(p + length, name)) {
        const bool startsWord = p == extensions || p[-1] == ' ';
        const bool endsWord = p[length] == ' ' || p[length] == '\0';
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

// Builds a column-major matrix that takes (Y, Cb, Cr, 1) as sampled, 0 to 1, to RGB. In video
// range luma 16 maps to 16/219 - 16/219 = 0 and 235 to 219/219 = 1, while chroma 128 maps to 0. In
// full range luma is unscaled and only the chroma centre, 128/255, is subtracted.
GLMat4 hwColorConversionMatrix(YuvMatrix matrix, bool fullRange) {
    const std::array<double, 9> c = yuvColumns(matrix);
    // Expansion of the normalised samples: Y' = sy Y - oy, C' = sc C - oc.
    const double sy = fullRange ? 1.0 : 255.0 / 219.0;
    const double sc = fullRange ? 1.0 : 255.0 / 224.0;
    const double oy = fullRange ? 0.0 : 16.0 / 219.0;
    const double oc = fullRange ? 128.0 / 255.0 : 128.0 / 224.0;
    GLMat4 m{};
    for (int row = 0; row < 3; ++row) {
        m[0 * 4 + row] = static_cast<float>(c[0 * 3 + row] * sy);
        m[1 * 4 + row] = static_cast<float>(c[1 * 3 + row] * sc);
        m[2 * 4 + row] = static_cast<float>(c[2 * 3 + row] * sc);
        // The fourth column meets the constant 1 of the input, so the offsets are multiplied by
        // the colour columns once here and cost the shader nothing.
        m[3 * 4 + row] = static_cast<float>(-oy * c[0 * 3 + row] - oc * c[1 * 3 + row] - oc * c[2 * 3 + row]);
    }
    m[15] = 1.0f;
    return m;
}

// The BT.2020 colour spaces take precedence over the attachment. The attachment is consulted only
// for BT.601; everything else, including a missing attachment or pixel buffer, is treated as
// BT.709.
YuvMatrix hwYuvMatrixFor(int32_t colorSpace, const PixelBuffer* pixelBuffer) {
    if (colorSpace == AVCOL_SPC_BT2020_NCL || colorSpace == AVCOL_SPC_BT2020_CL) return YuvMatrix::kBT2020;
    if (pixelBuffer != nullptr) {
        const std::optional<std::string> attached = pixelBuffer->attachment(kAttachmentYCbCrMatrix);
        if (attached && *attached == kMatrixItuR601) return YuvMatrix::kBT601;
    }
    return YuvMatrix::kBT709;
}

bool hwFrameIsFullRange(const velora::VideoBuffer& buffer, const PixelBuffer* pixelBuffer) {
    if (pixelBuffer != nullptr) {
        const std::optional<std::string> range = pixelBuffer->attachment(kAttachmentColorRange);
        // An attachment settles the question: any value but full means video range, and the
        // frame's own field is not consulted.
        if (range) return *range == kRangeFull;
    }
    const auto* frame = dynamic_cast<const velora::FFmpegVideoBuffer*>(&buffer);
    // Without an FFmpeg frame, or with an unspecified range, the answer is video range.
    return frame != nullptr && frame->_frame != nullptr && frame->_frame->color_range == AVCOL_RANGE_JPEG;
}

GLHwVideoRenderer::GLHwVideoRenderer() { VLOGI("using hw video renderer, this:%p", static_cast<void*>(this)); }

GLHwVideoRenderer::~GLHwVideoRenderer() { VLOGD("this:%p", static_cast<void*>(this)); }

// The flag alone is not enough, since the planes are reached through the opaque pointer.
bool GLHwVideoRenderer::isRendererTypeMatched(const velora::VideoBuffer& buffer) {
    return hasHardwareFlag(buffer.getPixFmt()) && buffer.getOpaque() != nullptr;
}

// Nothing is prepared here; textures are created when the first planes are uploaded.
GLVideoRenderer::InitResult GLHwVideoRenderer::init(const velora::VideoBuffer& /*buffer*/) { return {}; }

// The key holds what the conversion matrix depends on. A field that starts to influence the matrix
// must be added here too, or preRender() would not notice its change.
GLHwVideoRenderer::ShaderKey GLHwVideoRenderer::shaderKeyFor(const velora::VideoBuffer& buffer) {
    const PixelBuffer* pixels = pixelBufferOf(buffer);
    ShaderKey key;
    key.wide = pixels != nullptr && pixels->format() == PixelFormat::kP010;
    key.matrix = hwYuvMatrixFor(buffer.getColorSpace(), pixels);
    // Full-range buffers keep their codes: the video-range expansion would
    // clip their shadows and highlights.
    key.fullRange = hwFrameIsFullRange(buffer, pixels);
    return key;
}

void GLHwVideoRenderer::preRender(const velora::VideoBuffer& buffer, bool* recreateShader) {
    // Without a key no shader has been created yet, so there is nothing to replace. The flag is
    // only ever raised here, so the caller has to clear it beforehand.
    if (!_shaderKey || *_shaderKey == shaderKeyFor(buffer)) return;
    VLOGW("hw buffer format, matrix or range changed, will recreate shader");
    if (recreateShader != nullptr) *recreateShader = true;
}

std::unique_ptr<GLQuadShader> GLHwVideoRenderer::createShader(const velora::VideoBuffer& buffer, ShaderParams params) {
    auto shader = createQuadShader(getFragmentShaderSource(), buffer, params);
    if (!shader) return nullptr;
    const ShaderKey key = shaderKeyFor(buffer);
    // Stored only once the shader exists, so a failed creation keeps the earlier key.
    _shaderKey = key;
    GLMat4 m = hwColorConversionMatrix(key.matrix, key.fullRange);
    // This condition must agree with wideTexels in uploadPlane(). When 16-bit textures are
    // unavailable, the high bytes are uploaded as plain 8-bit texels and scaling them would
    // brighten the picture.
    if (key.wide && GLUtil::isGLES3() && hasExtension("GL_EXT_texture_norm16")) {
        // 16-bit texels arrive over 65535; the matrix counts 8-bit codes with
        // fraction bits (65280 at the top), as the decoder's samples are.
        constexpr float kWide = 65535.0f / 65280.0f;
        // Only the first 12 entries multiply samples; the offsets in the last column stay. Ten-bit
        // white, 940, is stored as 940 x 64 = 60160, and 60160/65535 x 65535/65280 = 0.9216, the
        // same as 235/255 in eight bits.
        for (int i = 0; i < 12; ++i) m[static_cast<size_t>(i)] *= kWide;
    }
    // Uniforms are set on the program in use, so this has to come first.
    shader->use();
    shader->uniformMatrix4fv("mat4ColorConversion", 1, false, m.data());
    shader->uniform1i("chromaInAlpha", GLUtil::isGLES3() ? 0 : 1);
    return shader;
}

// Only the hardware flag of the pixel format decides; whether the planes can be drawn is found out
// in prepareRenderData().
std::unique_ptr<GLVideoRenderer> createVideoRendererForFrame(const velora::VideoBuffer& frame) {
    if (hasHardwareFlag(frame.getPixFmt())) return std::make_unique<LinuxGLHwVideoRenderer>();
    return std::make_unique<GLSwVideoRenderer>();
}

// The textures are deleted only if their own context is current at this moment.
LinuxGLHwVideoRenderer::~LinuxGLHwVideoRenderer() { releaseCachedGLObjects(); }

const std::string& LinuxGLHwVideoRenderer::getFragmentShaderSource() {
    // Joined once on first use; later calls return the same string.
    static const std::string source = GLQuadShader::fragmentSourceHead() + kHwBody;
    return source;
}

void LinuxGLHwVideoRenderer::releaseCachedGLObjects() {
    // Names of another context must not be deleted in this one.
    const bool sameContext = _cachedContext != nullptr && eglGetCurrentContext() == _cachedContext;
    // Both records are cleared in either case, so names from another context are forgotten and not
    // used again.
    for (PlaneTexture* texture : {&_yTexture, &_uvTexture}) {
        if (texture->name != 0 && sameContext) glDeleteTextures(1, &texture->name);
        *texture = PlaneTexture{};
    }
}

// Ties the cached textures to the current display and context. Returns 0 if they are usable or
// were reset, and an error code if no display is current.
int32_t LinuxGLHwVideoRenderer::cacheDisplayIfNeeded() {
    EGLDisplay display = eglGetCurrentDisplay();
    if (display == EGL_NO_DISPLAY) return kErrorNoDisplay;
    EGLContext context = eglGetCurrentContext();
    if (display == _cachedDisplay && context == _cachedContext) return 0;
    // The textures belonged to the earlier context; its end took them.
    _yTexture = PlaneTexture{};
    _uvTexture = PlaneTexture{};
    _cachedDisplay = display;
    _cachedContext = context;
    return 0;
}

// Uploads one plane, with one component for luma and two for interleaved chroma. Two-byte samples
// go up whole where 16-bit textures exist and are otherwise reduced to their high bytes. Returns
// false on a GL error, after dropping the texture.
bool LinuxGLHwVideoRenderer::uploadPlane(PlaneTexture& texture, const PixelBuffer& pixels, size_t plane, int components,
                                         int bytesPerSample) {
    const bool es3 = GLUtil::isGLES3();
    const int32_t width = pixels.planeWidth(plane);
    const int32_t height = pixels.planeHeight(plane);
    const size_t stride = pixels.planeStride(plane);
    const bool wideTexels = bytesPerSample == 2 && es3 && hasExtension("GL_EXT_texture_norm16");
    GLenum internalFormat;
    GLenum format;
    GLenum type = GL_UNSIGNED_BYTE;
    if (wideTexels) {
        internalFormat = components == 1 ? kR16 : kRG16;
        format = components == 1 ? GL_RED : GL_RG;
        type = GL_UNSIGNED_SHORT;
    } else if (es3) {
        internalFormat = components == 1 ? GL_R8 : GL_RG8;
        format = components == 1 ? GL_RED : GL_RG;
    } else {
        // ES 2 requires internal format and format to be equal and has no red-green textures, so
        // chroma arrives in red and alpha.
        internalFormat = components == 1 ? GL_LUMINANCE : GL_LUMINANCE_ALPHA;
        format = internalFormat;
    }
    const int texelBytes = components * (wideTexels ? 2 : 1);
    // The width counts texels, so a chroma row of 4 texels takes 8 bytes, or 16 with 16-bit
    // samples.
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(texelBytes);
    const uint8_t* source = pixels.planeData(plane);
    bool rowLength = false;
    if (bytesPerSample == 2 && !wideTexels) {
        // Without 16-bit texels the high byte of each little-endian sample
        // is drawn: the top eight of its ten bits.
        _packed.resize(rowBytes * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = source + static_cast<size_t>(y) * stride;
            uint8_t* out = _packed.data() + static_cast<size_t>(y) * rowBytes;
            // Byte 2i + 1 is the high half of sample i: 60160 is stored as the bytes 0 and 235,
            // and 235 is kept.
            for (size_t i = 0; i < rowBytes; ++i) out[i] = row[2 * i + 1];
        }
        source = _packed.data();
    } else if (stride != rowBytes) {
        // The row length is counted in texels, so it can express only strides that are a whole
        // number of them: 2048 bytes at 2 bytes a texel is 1024. Core ES 2 lacks the setting, and
        // the rows are copied together instead.
        if (es3 && stride % static_cast<size_t>(texelBytes) == 0) {
            rowLength = true;
        } else {
            _packed.resize(rowBytes * static_cast<size_t>(height));
            for (int32_t y = 0; y < height; ++y) {
                std::memcpy(_packed.data() + static_cast<size_t>(y) * rowBytes,
                            source + static_cast<size_t>(y) * stride, rowBytes);
            }
            source = _packed.data();
        }
    }
    const bool fresh = texture.name == 0;
    if (fresh) glGenTextures(1, &texture.name);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.name);
    if (fresh) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // With the default alignment of 4, a tight row of 6 bytes would be read as 8 and the picture
    // would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / static_cast<size_t>(texelBytes)));
    // Same size and format reuse the existing storage; a new or changed texture gets its storage
    // defined again.
    if (texture.width == width && texture.height == height && texture.internalFormat == internalFormat) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, type, source);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type, source);
        texture.width = width;
        texture.height = height;
        texture.internalFormat = internalFormat;
    }
    // These settings apply to the whole context, so other uploads would read wrong rows if they
    // were left changed.
    if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (!GLUtil::checkError(__FILE__, __LINE__, "")) {
        // A texture in an unknown state is made again on the next frame.
        glDeleteTextures(1, &texture.name);
        texture = PlaneTexture{};
        return false;
    }
    return true;
}

// Returns 0 with both planes bound to the shader, or the error code of the first step that failed.
// The context check comes first, because uploading into names of an earlier context would hit
// unrelated textures or none.
int32_t LinuxGLHwVideoRenderer::prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) {
    const int32_t code = cacheDisplayIfNeeded();
    if (code != 0) return code;
    const int32_t pixelFormat = buffer.getPixFmt();
    PixelBuffer* pixels = pixelBufferOf(buffer);
    // Hardware formats other than this one, a missing pixel buffer and layouts other than NV12 and
    // P010 all end here.
    if (pixelFormat != AV_PIX_FMT_VIDEOTOOLBOX || pixels == nullptr ||
        (pixels->format() != PixelFormat::kNV12 && pixels->format() != PixelFormat::kP010)) {
        VLOGE("unsupported hw pixel format:%d", pixelFormat);
        return kErrorPixelFormat;
    }
    const int bytesPerSample = pixels->format() == PixelFormat::kP010 ? 2 : 1;
    if (!uploadPlane(_yTexture, *pixels, 0, 1, bytesPerSample)) {
        VLOGE("failed to bind y image to texture");
        return kErrorBindLuma;
    }
    if (!uploadPlane(_uvTexture, *pixels, 1, 2, bytesPerSample)) {
        VLOGE("failed to bind uv image to texture");
        return kErrorBindChroma;
    }
    // uploadPlane() binds on texture unit 0, so the planes get their units only after both
    // uploads; binding luma earlier could be undone by the chroma upload.
    shader.bindTexture("textureY", kUnitY, GL_TEXTURE_2D, _yTexture.name);
    shader.bindTexture("textureUV", kUnitUV, GL_TEXTURE_2D, _uvTexture.name);
    return 0;
}

}  // namespace d2
