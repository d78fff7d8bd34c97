// Linked into the test program that runs the tone mapper. The leak check at exit
// walks every thread's table of thread-local blocks, and a thread made
// before a module with thread-local data was loaded keeps a table too short
// for it, which the check then reads past and crashes on. The GL driver and
// the GL library the tone mapper opens and closes again on each use are
// such modules: loading them before main, while the process has one thread,
// and keeping them, gives every later thread a whole table.

#include <EGL/egl.h>
#include <dlfcn.h>
#include <EGL/eglext.h>

namespace {

bool loadDriver() {
    (void)dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL);  // never closed
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = getPlatformDisplay != nullptr
                             ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                             : eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0;
    EGLint minor = 0;
    return display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor) == EGL_TRUE;
}

[[maybe_unused]] const bool gDriverLoaded = loadDriver();

}  // namespace
