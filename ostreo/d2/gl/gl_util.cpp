/*
 * Keeps a record of GL failures and sets pixel-store alignment. A failing check logs the error,
 * stores its code, call site and time while the stored code is still 0, and raises the count.
 * Later failures therefore change nothing but the count until a reset empties the record.
 */
#include "ostreo/d2/gl/gl_util.h"

#include <GLES3/gl3.h>

#include <atomic>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Render-thread state; see the header. The version is written by every
// context's initialisation, which may run on several render threads at once.
std::atomic<bool> gIsGLES3{false};
int32_t gFirstErrorCode = 0;
// Allocated once and never destroyed, so the string can still be used while other statics are torn
// down at exit.
std::string& gFirstErrorLine = *new std::string();
int64_t gFirstErrorTimeUs = 0;
int32_t gErrorCount = 0;

// Null for other codes, which makes checkError print the number in hex instead.
const char* errorName(GLenum error) {
    switch (error) {
        case GL_INVALID_ENUM:
            return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE:
            return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION:
            return "GL_INVALID_OPERATION";
        case GL_OUT_OF_MEMORY:
            return "GL_OUT_OF_MEMORY";
        default:
            return nullptr;
    }
}

}  // namespace

bool GLUtil::checkError(const char* file, int line, const char* label) {
    // glGetError also clears the flag it returns, so a second call here would lose the error.
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return true;
    const char* fileName = turbo::fileBaseName(file);
    if (const char* name = errorName(error)) {
        VLOGE("GL failed: %s at %s:%d, label:%s", name, fileName, line, label);
    } else {
        VLOGE("GL failed: 0x%x at %s:%d, label:%s", error, fileName, line, label);
    }
    if (gFirstErrorCode == 0) {
        gFirstErrorCode = static_cast<int32_t>(error);
        gFirstErrorLine = std::string(fileName) + ":" + std::to_string(line);
        gFirstErrorTimeUs = turbo::monotonicNowUs();
    }
    ++gErrorCount;
    return false;
}

// The flag guards no other data, so relaxed order is enough.
bool GLUtil::isGLES3() { return gIsGLES3.load(std::memory_order_relaxed); }
void GLUtil::setIsGLES3(bool value) { gIsGLES3.store(value, std::memory_order_relaxed); }

// Tries the widest first: 12 fails on 8 and gives 4, 6 gives 2, 7 gives 1, and 0 gives 8.
int GLUtil::pixelStoreAlignmentFor(int64_t value) {
    if (value % 8 == 0) return 8;
    if (value % 4 == 0) return 4;
    if (value % 2 == 0) return 2;
    return 1;
}

void GLUtil::setPixelStoreAlignment(int64_t value, bool unpack) {
    glPixelStorei(unpack ? GL_UNPACK_ALIGNMENT : GL_PACK_ALIGNMENT, pixelStoreAlignmentFor(value));
}

int32_t GLUtil::getFirstErrorCode() { return gFirstErrorCode; }
std::string GLUtil::getFirstErrorLine() { return gFirstErrorLine; }
int32_t GLUtil::getErrorCount() { return gErrorCount; }
int64_t GLUtil::getFirstErrorTimestampUs() { return gFirstErrorTimeUs; }

void GLUtil::resetFirstError() {
    gFirstErrorCode = 0;
    gFirstErrorLine.clear();
    gFirstErrorTimeUs = 0;
    gErrorCount = 0;
}

void GLUtil::recordCustomError(int32_t code) {
    gFirstErrorCode = code;
    gFirstErrorTimeUs = turbo::monotonicNowUs();
    ++gErrorCount;
}

}  // namespace d2
