/*
 * Turns a pair of colour space ids into GLSL text that tone maps between them, with libplacebo
 * generating the code. ToneMapping::init checks the ids, builds the log, GL and shader objects in
 * that order and stores the uniform declarations and the generated function as one text. The
 * getters and enumerators then go back to the same finished shader for the function name, uniform
 * values and textures that belong to that text. Init and the destructor work on the renderer's
 * current GL context, so both run under a state keeper.
 */
#include "ostreo/d2/gl/tone_mapping.h"

#include <GLES3/gl3.h>

#include <libplacebo/colorspace.h>
#include <libplacebo/log.h>
#include <libplacebo/opengl.h>
#include <libplacebo/shaders.h>
#include <libplacebo/shaders/colorspace.h>
#include <libplacebo/tone_mapping.h>

#include <vector>

#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// The message goes in as an argument, not as the format, so a percent sign in it stays plain text.
// Trace messages reach the default case and are dropped.
void toneMappingLog(void* /*priv*/, enum pl_log_level level, const char* message) {
    switch (level) {
        case PL_LOG_FATAL:
        case PL_LOG_ERR:
            VLOGE("%s", message);
            break;
        case PL_LOG_WARN:
            VLOGW("%s", message);
            break;
        case PL_LOG_INFO:
        case PL_LOG_DEBUG:
            VLOGD("%s", message);
            break;
        default:
            break;
    }
}

// Shared by init and enumerateSamplers, so the samplers declared in the text and those reported
// later are the same set. Only init asks for warnings, which keeps each enumeration from repeating
// them.
bool toneMappingIsSampler(const pl_shader_desc& desc, bool warn) {
    if (desc.desc.type != PL_DESC_SAMPLED_TEX) {
        if (warn) VLOGW("desc is not PL_DESC_SAMPLED_TEX");
        return false;
    }
    // Must follow the type check: the bound object is a texture only for a sampled-texture
    // descriptor.
    const auto* texture = static_cast<pl_tex>(desc.binding.object);
    if (texture == nullptr || texture->sampler_type != PL_SAMPLER_NORMAL) {
        if (warn) VLOGW("sampler_type is not PL_SAMPLER_NORMAL");
        return false;
    }
    return true;
}

// libplacebo probes and sets up GL objects while it is created; the
// renderer's bindings are put back afterwards.
class ToneMappingGLStateKeeper {
public:
    ToneMappingGLStateKeeper() {
        // Draw and read bindings are saved apart because they can differ, while binding
        // GL_FRAMEBUFFER would set both.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &_drawFrameBuffer);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &_readFrameBuffer);
        glGetIntegerv(GL_CURRENT_PROGRAM, &_program);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &_activeTexture);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &_arrayBuffer);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &_vertexArray);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &_unpackAlignment);
        glGetIntegerv(GL_PACK_ALIGNMENT, &_packAlignment);
        glGetIntegerv(GL_VIEWPORT, _viewport);
    }
    ~ToneMappingGLStateKeeper() {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(_drawFrameBuffer));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(_readFrameBuffer));
        glUseProgram(static_cast<GLuint>(_program));
        glActiveTexture(static_cast<GLenum>(_activeTexture));
        glBindVertexArray(static_cast<GLuint>(_vertexArray));
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(_arrayBuffer));
        glPixelStorei(GL_UNPACK_ALIGNMENT, _unpackAlignment);
        glPixelStorei(GL_PACK_ALIGNMENT, _packAlignment);
        glViewport(_viewport[0], _viewport[1], _viewport[2], _viewport[3]);
    }
    ToneMappingGLStateKeeper(const ToneMappingGLStateKeeper&) = delete;
    ToneMappingGLStateKeeper& operator=(const ToneMappingGLStateKeeper&) = delete;

private:
    // Apart from the viewport, these defaults are GL's initial values, so a query that writes
    // nothing leads to a restore of the initial state.
    GLint _drawFrameBuffer = 0;
    GLint _readFrameBuffer = 0;
    GLint _program = 0;
    GLint _activeTexture = GL_TEXTURE0;
    GLint _arrayBuffer = 0;
    GLint _vertexArray = 0;
    GLint _unpackAlignment = 4;
    GLint _packAlignment = 4;
    GLint _viewport[4] = {};
};

// libplacebo leaves unused sizes at zero, so the highest one in use gives the count: 256x0x0 gives
// 1, 64x64x0 gives 2 and 33x33x33 gives 3.
int toneMappingDimensions(pl_tex texture) {
    if (texture->params.d > 0) return 3;
    if (texture->params.h > 0) return 2;
    return 1;
}

}  // namespace

ToneMapping::~ToneMapping() {
    const ToneMappingGLStateKeeper keeper;
    // Freed in reverse order of creation: the shader and mapping state use the GPU that belongs to
    // _gl, and all of them log through _log. The null checks cover an init that stopped early or
    // never ran.
    if (_shader != nullptr) pl_shader_free(&_shader);
    if (_state != nullptr) pl_shader_obj_destroy(&_state);
    if (_gl != nullptr) pl_opengl_destroy(&_gl);
    if (_log != nullptr) pl_log_destroy(&_log);
}

// Both ids are checked before anything is created, so a rejected pair leaves the members null and
// the text empty.
bool ToneMapping::init(int source, int target) {
    if (source == target) {
        VLOGE("identical src and dst colorspace don't make sense");
        return false;
    }
    pl_color_space src{};
    if (source == kHdr10) {
        src = pl_color_space_hdr10;
    } else if (source == kBt2020Hlg) {
        src = pl_color_space_bt2020_hlg;
    } else {
        VLOGE("*src* colorspace only supports PQ and HLG");
        return false;
    }
    pl_color_space dst{};
    if (target == kBt709) {
        dst = pl_color_space_bt709;
    } else if (target == kHdr10) {
        dst = pl_color_space_hdr10;
    } else if (target == kBt2020Hlg) {
        dst = pl_color_space_bt2020_hlg;
    } else {
        VLOGE("unreachable!");
        return false;
    }

    const ToneMappingGLStateKeeper keeper;
    pl_log_params logParams{};
    logParams.log_cb = &toneMappingLog;
    logParams.log_level = PL_LOG_DEBUG;
    _log = pl_log_create(PL_API_VER, &logParams);

    // The renderer's context is current. llvmpipe counts as a software
    // rasteriser, which libplacebo refuses unless allowed.
    pl_opengl_params glParams{};
    glParams.allow_software = true;
    _gl = pl_opengl_create(_log, &glParams);

    pl_shader_params shaderParams{};
    if (_gl != nullptr && _gl->gpu != nullptr) {
        shaderParams.gpu = _gl->gpu;
        shaderParams.glsl = _gl->gpu->glsl;
    } else {
        // Without a GPU to describe its GLSL dialect, the generator is told to write GLSL ES 3.00.
        shaderParams.glsl.version = 300;
        shaderParams.glsl.gles = true;
    }
    _shader = pl_shader_alloc(_log, &shaderParams);

    pl_color_map_params mapParams = pl_color_map_default_params;
#if PL_API_VER >= 246
    mapParams.tone_mapping_function = &pl_tone_map_st2094_10;
    mapParams.tone_mapping_param = 0.3f;
#else
    // No ST 2094-10 curve before API 246: BT.2390, with its own knee.
    mapParams.tone_mapping_function = &pl_tone_map_bt2390;
#endif
    // _state receives the objects the mapping needs between uses, such as lookup textures, so it
    // has to live as long as the samplers are used.
    pl_shader_color_map(_shader, &mapParams, src, dst, &_state, false);
    const pl_shader_res* result = pl_shader_finalize(_shader);
    if (result == nullptr) {
        VLOGE("shader dithering failed");
        return false;
    }

    // GLSL ES gives sampler3D no default precision, nor float in a fragment shader, so both
    // statements must come before the first declaration.
    std::string text = "precision highp float;\n";
    text += "precision mediump sampler3D;\n";
    // The generated code uses its uniforms by name without declaring them. A 3x3 matrix called m
    // becomes "uniform mat3 m;".
    for (int i = 0; i < result->num_variables; ++i) {
        const pl_var& var = result->variables[i].var;
        text += "uniform " + std::string(pl_var_glsl_type_name(var)) + " " + var.name + ";\n";
    }
    for (int i = 0; i < result->num_descriptors; ++i) {
        const pl_shader_desc& desc = result->descriptors[i];
        if (!toneMappingIsSampler(desc, true)) continue;
        const int dimensions = toneMappingDimensions(static_cast<pl_tex>(desc.binding.object));
        text += "uniform sampler" + std::to_string(dimensions) + "D " + desc.desc.name + ";\n";
    }
    text += result->glsl;
    // Stored only on success, so an empty text means there is no mapping to use.
    _shaderText = std::move(text);
    VLOGD("will use tone mapping, %d -> %d", source, target);
    return true;
}

std::string ToneMapping::getMainGLSLFunctionName() const {
    if (_shader == nullptr) return {};
    // Finalising a finished shader returns the same result again, so the name matches the stored
    // text. The result belongs to _shader.
    const pl_shader_res* result = pl_shader_finalize(_shader);
    if (result == nullptr || result->name == nullptr) return {};
    return result->name;
}

void ToneMapping::enumerateVariables(const VariableEnumerator& enumerator) const {
    if (_shader == nullptr) return;
    if (!enumerator) {
        VLOGE("enumerator is null");
        return;
    }
    const pl_shader_res* result = pl_shader_finalize(_shader);
    if (result == nullptr) {
        VLOGE("pl_shader_res is null");
        return;
    }
    for (int i = 0; i < result->num_variables; ++i) {
        const pl_shader_var& variable = result->variables[i];
        const pl_var& var = variable.var;
        if (var.type != PL_VAR_FLOAT) continue;
        UniformType type;
        if (var.dim_m == 1 && var.dim_v >= 1 && var.dim_v <= 4) {
            // Relies on the vector types following kFloat in order: dim_v 3 gives kFloat + 2, the
            // three-component vector.
            type = static_cast<UniformType>(kFloat + var.dim_v - 1);
        } else if (var.dim_m == var.dim_v && var.dim_v >= 2 && var.dim_v <= 4) {
            // Square matrices count from kMat2 in the same way, so 4x4 gives kMat2 + 2. Other
            // shapes are skipped.
            type = static_cast<UniformType>(kMat2 + var.dim_v - 2);
        } else {
            continue;
        }
        enumerator(type, var.name, static_cast<const float*>(variable.data));
    }
}

void ToneMapping::enumerateSamplers(const SamplerEnumerator& enumerator) const {
    if (_shader == nullptr || _gl == nullptr || _gl->gpu == nullptr) return;
    if (!enumerator) {
        VLOGE("enumerator is null");
        return;
    }
    const pl_shader_res* result = pl_shader_finalize(_shader);
    if (result == nullptr) {
        VLOGE("pl_shader_res is null");
        return;
    }
    for (int i = 0; i < result->num_descriptors; ++i) {
        const pl_shader_desc& desc = result->descriptors[i];
        if (!toneMappingIsSampler(desc, false)) continue;
        const auto texture = static_cast<pl_tex>(desc.binding.object);
        unsigned target = 0;
        // Yields the GL texture name and target; libplacebo still owns the texture, so the
        // receiver must not delete it.
        const unsigned name = pl_opengl_unwrap(_gl->gpu, texture, &target, nullptr, nullptr);
        const int filter = desc.binding.sample_mode == PL_TEX_SAMPLE_LINEAR ? GL_LINEAR : GL_NEAREST;
        int wrap = GL_CLAMP_TO_EDGE;
        if (desc.binding.address_mode == PL_TEX_ADDRESS_REPEAT) wrap = GL_REPEAT;
        if (desc.binding.address_mode == PL_TEX_ADDRESS_MIRROR) wrap = GL_MIRRORED_REPEAT;
        // The index is the descriptor's own, so it can have gaps: if descriptor 0 is skipped, the
        // first report carries 1.
        enumerator(desc.desc.name, i, name, target, toneMappingDimensions(texture), filter, wrap);
    }
}

}  // namespace d2
