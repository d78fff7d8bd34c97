#pragma once

// Static helpers of the GL layer: the error check that logs every GL failure
// and records the first one for the statistics, the flag telling whether the
// current context speaks OpenGL ES 3, and pixel-store alignment. Everything
// here runs on the thread holding the current GL context; the state is plain
// (unsynchronised) for that reason.

#include <cstdint>
#include <string>

namespace d2 {

class GLUtil {
public:
    // Custom codes recorded when a shader does not compile or a program does
    // not link.
    static constexpr int32_t kErrorShaderCompile = 1000000;
    static constexpr int32_t kErrorProgramLink = 1000001;

    // True when the GL error flag is clear; otherwise logs the error with the
    // call site, records it when it is the first and counts it.
    static bool checkError(const char* file, int line, const char* label);

    static bool isGLES3();
    static void setIsGLES3(bool value);
    static bool isOpenGLES2Preferred() { return false; }

    // The widest of 8, 4, 2 and 1 that divides value, as the unpack (true)
    // or pack alignment.
    static void setPixelStoreAlignment(int64_t value, bool unpack);
    static int pixelStoreAlignmentFor(int64_t value);

    static int32_t getFirstErrorCode();
    static std::string getFirstErrorLine();
    static int32_t getErrorCount();
    static int64_t getFirstErrorTimestampUs();
    static void resetFirstError();
    // Overwrites the first code (keeping its line) and counts one error.
    static void recordCustomError(int32_t code);

    static float flipYConditionally(float y, bool flipped) { return flipped ? y : -y; }
};

// The GL error check at the caller's line.
#define D2_GL_CHECK() ::d2::GLUtil::checkError(__FILE__, __LINE__, "")

}  // namespace d2
