/*
 * Runs a surfaceless EGL context that draws into a texture and copies finished pictures into a
 * BGRA pixel buffer. Init opens the display and tries GLES 3, then GLES 2; the form that takes a
 * size also builds the texture, frame buffer and output buffer. A picture then passes through
 * makeCurrent, the caller's drawing, presentRenderBuffer and getOutputBuffer. Failures recorded on
 * the way gather in one text, to which getInitError adds the last captured EGL debug message. The
 * display, extension text and debug callback are shared by the process, while the context, target
 * and buffers belong to one Impl.
 */
#include "ostreo/d2/gl/velora_egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Tested before a record is appended, so the text can pass the limit by one record. Later failures
// then change only the status.
constexpr size_t kInitErrorTextLimit = 1024;

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // Cuts longer text at 511 characters and still ends it with a zero.
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    return line;
}

// The first call fills the text for the whole process, and later displays leave it as it is. The
// string is never freed, so it stays usable while static objects are destroyed.
std::once_flag gExtensionsOnce;
std::string& gExtensions = *new std::string();

void loadExtensionsString(EGLDisplay display) {
    std::call_once(gExtensionsOnce, [display] {
        if (display == EGL_NO_DISPLAY) {
            VLOGE("failed to call eglGetDisplay:%x", eglGetError());
            return;
        }
        const char* text = eglQueryString(display, EGL_EXTENSIONS);
        if (!text) return;
        gExtensions = text;
        VLOGI("supported extensions: [%s]", gExtensions.c_str());
    });
}

// The EGL_KHR_debug entry points; null when the client library lacks them.
struct EglDebugEntryPoints {
    PFNEGLDEBUGMESSAGECONTROLKHRPROC messageControl = nullptr;
    PFNEGLLABELOBJECTKHRPROC labelObject = nullptr;
};

// Compares whole space-separated names, because a substring search would also match a longer name
// that contains the wanted one. For "A B" it tests positions 0 and 2, then begin becomes 4 and the
// loop ends.
bool hasExtension(std::string_view list, std::string_view name) {
    for (size_t begin = 0; begin < list.size();) {
        size_t end = list.find(' ', begin);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(begin, end - begin) == name) return true;
        begin = end + 1;
    }
    return false;
}

const EglDebugEntryPoints& eglDebugEntryPoints() {
    // A static local is initialised once, and other threads wait for it, so the lookup needs no
    // lock of its own.
    static const EglDebugEntryPoints entryPoints = [] {
        EglDebugEntryPoints found;
        // A client extension: listed without a display.
        const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        // Without client extension support the query itself fails. Reading the error clears it, so
        // a later eglGetError does not report it for another call.
        if (!clientExtensions) {
            (void)eglGetError();
            return found;
        }
        if (!hasExtension(clientExtensions, "EGL_KHR_debug")) return found;
        found.messageControl =
            reinterpret_cast<PFNEGLDEBUGMESSAGECONTROLKHRPROC>(eglGetProcAddress("eglDebugMessageControlKHR"));
        found.labelObject = reinterpret_cast<PFNEGLLABELOBJECTKHRPROC>(eglGetProcAddress("eglLabelObjectKHR"));
        // Both or neither: DebugCapture tests only messageControl before it also calls
        // labelObject.
        if (!found.messageControl || !found.labelObject) found = {};
        return found;
    }();
    return entryPoints;
}

// The debug callback is one per process while contexts may initialise on
// several threads at once: it stays installed while any initialisation runs,
// and delivers only to objects that are initialising right now. Messages
// reach an object through its thread's label.
std::mutex& debugInstallMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
int gDebugInstalls = 0;  // guarded by debugInstallMutex()

// Prefers Mesa's surfaceless platform, which needs no window system, and falls back to the default
// display. The result can still be EGL_NO_DISPLAY, which the caller checks.
EGLDisplay openDisplay() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) {
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY) return display;
    }
    return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

// The two defaults differ: protection is on unless the value is exactly "0", copying is off unless
// it is exactly "1". A value of "2" therefore protects but does not copy.
EglContextOptions EglContextOptions::fromOptionValues(std::string_view protectOutBuf, std::string_view copyOutBuf) {
    EglContextOptions options;
    options.protectOutputBuffer = protectOutBuf != "0";
    options.copyOutputBuffer = copyOutBuf == "1";
    return options;
}

// Holds all state of one context. Its members are plain values and raw handles, so nothing is
// given back until release() runs, which the outer destructor calls.
struct VeloraEGLContext::Impl {
    explicit Impl(EglContextOptions options) : options(options) {}

    bool init(EGLContext sharedContext);
    EGLContext createContext(int version, EGLContext sharedContext);
    EGLConfig loadConfig(int version) const;
    bool createBackgroundSurface(int width, int height);
    void destroyFrameBuffer();
    void protectiveRetainOutputBuffer();
    void protectiveReleaseOutputBuffer();
    void dropOutputBuffers();
    void release();
    void recordFailure(int64_t status, const char* file, int line, const char* function, const std::string& message);
    static void EGLAPIENTRY debugMessageCallback(EGLenum error, const char* command, EGLint type,
                                                 EGLLabelKHR threadLabel, EGLLabelKHR objectLabel, const char* message);

    // While alive, EGL debug messages of the calling thread land in
    // lastDebugMessage; every way out of initialisation ends the capture.
    class DebugCapture {
    public:
        explicit DebugCapture(Impl* impl);
        ~DebugCapture();
        DebugCapture(const DebugCapture&) = delete;
        DebugCapture& operator=(const DebugCapture&) = delete;

    private:
        Impl* _impl;
        bool _installed = false;
    };
    static std::mutex& captureMutex();
    static std::vector<const Impl*>& capturing();  // guarded by captureMutex()

    // Constant, so the guard references taken on a buffer and their later release follow the same
    // protectOutputBuffer value.
    const EglContextOptions options;
    EGLConfig config = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    // The off-screen target: a texture of the output size under a frame buffer.
    GLuint frameBuffer = 0;
    GLuint colorTexture = 0;
    int clientVersion = 0;
    // Stays -1 until a target of known size exists. The render buffer sizes start at 0 instead, so
    // any positive size first counts as a change.
    int width = -1;
    int height = -1;
    int renderBufferWidth = 0;
    int renderBufferHeight = 0;
    std::string initErrorText;
    // Holds the latest status with the text of all failures kept so far. It can be set although
    // init succeeded, for example when GLES 3 was refused and GLES 2 worked.
    std::optional<EglInitError> initError;
    std::string lastDebugMessage;  // guarded by captureMutex()
    // The context owns one reference to each of these two buffers, besides the guard references on
    // the output buffer.
    PixelBuffer* outputBuffer = nullptr;
    PixelBuffer* copiedOutputBuffer = nullptr;
    // The largest shortfall found on any one output buffer, not a sum over all of them.
    int32_t exceptionReleaseCount = 0;
    // Receives the RGBA rows without padding, width * height * 4 bytes, before they are reordered
    // for the output buffer.
    std::vector<uint8_t> readback;
};

// Logs the failure at error level and keeps it in the init error.
#define RECORD_FAILURE(impl, status, format, ...)                                                 \
    do {                                                                                          \
        const int64_t failureStatus_ = (status);                                                  \
        std::string failureText_ = formatText(format __VA_OPT__(, ) __VA_ARGS__);                 \
        VLOGE("%s", failureText_.c_str());                                                        \
        (impl)->recordFailure(failureStatus_, TURBO_FILE_NAME, __LINE__, __func__, failureText_); \
    } while (0)

// Joins records with a semicolon, so two failed attempts read as "first;second", while the status
// is that of the last one. The location is formatted apart from the message, so it takes none of
// the message's 511 characters.
void VeloraEGLContext::Impl::recordFailure(int64_t status, const char* file, int line, const char* function,
                                           const std::string& message) {
    if (initErrorText.size() < kInitErrorTextLimit) {
        if (!initErrorText.empty()) initErrorText += ";";
        initErrorText += formatText("[%s:%d] %s - ", file, line, function);
        initErrorText += message;
    }
    initError = EglInitError{status, initErrorText};
}

std::mutex& VeloraEGLContext::Impl::captureMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::vector<const VeloraEGLContext::Impl*>& VeloraEGLContext::Impl::capturing() {
    static auto* objects = new std::vector<const Impl*>();
    return *objects;
}

void EGLAPIENTRY VeloraEGLContext::Impl::debugMessageCallback(EGLenum error, const char* command, EGLint type,
                                                              EGLLabelKHR threadLabel, EGLLabelKHR objectLabel,
                                                              const char* message) {
    (void)error;
    (void)type;
    (void)objectLabel;
    // A thread without a label is not inside a capture, so there is no object to deliver to.
    if (!threadLabel) return;
    auto* impl = static_cast<Impl*>(threadLabel);
    // Held until the message is stored. The end of a capture needs the same lock, so the object
    // cannot leave the list halfway through the write.
    std::lock_guard lock(captureMutex());
    // A label left by an object no longer initialising must not be followed.
    const auto& live = capturing();
    if (std::find(live.begin(), live.end(), impl) == live.end()) return;
    try {
        // Each message replaces the one before it. The command name stands in when the driver
        // gives no message.
        impl->lastDebugMessage = message ? message : (command ? command : "");
    } catch (...) {
        // Nothing may unwind through the driver's frames; the message is lost.
    }
}

VeloraEGLContext::Impl::DebugCapture::DebugCapture(Impl* impl) : _impl(impl) {
    const EglDebugEntryPoints& debug = eglDebugEntryPoints();
    if (!debug.messageControl) return;
    {
        // The scope ends before the EGL calls below. They may run the callback on this thread,
        // which takes the same non-recursive mutex and would lock up. The object is listed before
        // its label is set, so the first message already finds it.
        std::lock_guard lock(captureMutex());
        capturing().push_back(impl);
    }
    // Labels the calling thread, so a capture has to end on the thread where it began.
    debug.labelObject(EGL_NO_DISPLAY, EGL_OBJECT_THREAD_KHR, nullptr, impl);
    std::lock_guard install(debugInstallMutex());
    if (gDebugInstalls == 0) {
        const EGLAttrib attributes[] = {EGL_DEBUG_MSG_CRITICAL_KHR,
                                        EGL_FALSE,
                                        EGL_DEBUG_MSG_ERROR_KHR,
                                        EGL_TRUE,
                                        EGL_DEBUG_MSG_WARN_KHR,
                                        EGL_TRUE,
                                        EGL_DEBUG_MSG_INFO_KHR,
                                        EGL_FALSE,
                                        EGL_NONE};
        // A refusal costs only the debug text: initialisation goes on, and the count below is
        // raised all the same so that the destructor stays balanced.
        if (debug.messageControl(&Impl::debugMessageCallback, attributes) != EGL_SUCCESS) {
            VLOGW("failed to install the EGL debug callback");
        }
    }
    ++gDebugInstalls;
    _installed = true;
}

VeloraEGLContext::Impl::DebugCapture::~DebugCapture() {
    // Without the entry points nothing was listed, labelled or counted, so there is nothing to
    // undo.
    if (!_installed) return;
    const EglDebugEntryPoints& debug = eglDebugEntryPoints();
    {
        std::lock_guard install(debugInstallMutex());
        // With two initialisations running, the first to end brings the count from 2 to 1 and
        // leaves the callback in place for the other.
        if (--gDebugInstalls == 0) (void)debug.messageControl(nullptr, nullptr);
    }
    debug.labelObject(EGL_NO_DISPLAY, EGL_OBJECT_THREAD_KHR, nullptr, nullptr);
    std::lock_guard lock(captureMutex());
    auto& live = capturing();
    // The search always finds an entry, because _installed is set only after the constructor has
    // added one.
    live.erase(std::find(live.begin(), live.end(), _impl));
}

bool VeloraEGLContext::Impl::init(EGLContext sharedContext) {
    // Declared first, so the capture covers every EGL call below and ends on each return path.
    const DebugCapture capture(this);
    display = openDisplay();
    if (display == EGL_NO_DISPLAY) {
        const EGLint error = eglGetError();
        RECORD_FAILURE(this, error, "failed to call eglGetPlatformDisplayEXT:%x", error);
        return false;
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        const EGLint error = eglGetError();
        RECORD_FAILURE(this, error, "failed to call eglInitialize:%x", error);
        // Makes release() return at once, since there is no initialised display to clean up on.
        display = EGL_NO_DISPLAY;
        return false;
    }
    VLOGI("EGL initialized to version:%d.%d", major, minor);
    // The bound API is per-thread state that eglCreateContext depends on, and other code on this
    // thread may have chosen another.
    eglBindAPI(EGL_OPENGL_ES_API);

    // GLES 2 is tried when GLES 3 is not wanted or could not be created. The failed first attempt
    // stays in the init error.
    if (!options.preferGles2) context = createContext(3, sharedContext);
    if (context == EGL_NO_CONTEXT) context = createContext(2, sharedContext);
    if (context == EGL_NO_CONTEXT) {
        const EGLint error = eglGetError();
        RECORD_FAILURE(this, error, "failed to call createContext:%x", error);
        return false;
    }
    EGLint version = 0;
    // Asks the context itself, because createContext(3) may have settled for version 2 on its own.
    eglQueryContext(display, context, EGL_CONTEXT_CLIENT_VERSION, &version);
    clientVersion = version;
    GLUtil::setIsGLES3(version >= 3);
    VLOGI("initialized to OpenGLES version:%d", clientVersion);
    loadExtensionsString(display);
    return true;
}

// Has two ways down to GLES 2. If no GLES 3 configuration exists, it changes to version 2 right
// here and records no failure. If creating the context fails, it records the error and returns,
// and init makes the second attempt.
EGLContext VeloraEGLContext::Impl::createContext(int version, EGLContext sharedContext) {
    config = loadConfig(version);
    if (version >= 3 && !config) {
        version = 2;
        config = loadConfig(2);
    }
    EGLContext created = EGL_NO_CONTEXT;
    // Reported as it stands when no configuration was found at all, since eglCreateContext is then
    // never called.
    EGLint error = EGL_BAD_CONFIG;
    if (config && !(version >= 3 && options.failContextVersion3)) {
        const bool refused = version >= 3 && options.badContextAttributeVersion3;
        // Normally the third entry is EGL_NONE, which ends the list, so the 1 after it is not
        // read. With the refusal option it is EGL_WIDTH, which is no context attribute, and EGL
        // rejects the call.
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, refused ? EGL_WIDTH : EGL_NONE, 1, EGL_NONE};
        created = eglCreateContext(display, config, sharedContext ? sharedContext : EGL_NO_CONTEXT, attributes);
        if (created == EGL_NO_CONTEXT) error = eglGetError();
    } else if (config) {
        error = EGL_BAD_MATCH;
    }
    if (created == EGL_NO_CONTEXT) {
        RECORD_FAILURE(this, error, "eglCreateContext failed:%x, version:%d", error, version);
        return EGL_NO_CONTEXT;
    }
    return created;
}

EGLConfig VeloraEGLContext::Impl::loadConfig(int version) const {
    // Lets an option stand in for a driver without GLES 3 configurations, which exercises the
    // change to version 2 in createContext.
    if (version >= 3 && options.noConfigVersion3) return nullptr;
    // Surfaceless configurations carry no window bit, the default surface
    // type, so the pbuffer bit is asked for instead.
    const EGLint attributes[] = {EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 8,
                                 EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 version >= 3 ? EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT_KHR : EGL_OPENGL_ES2_BIT,
                                 EGL_NONE};
    EGLConfig found = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, attributes, &found, 1, &count)) {
        VLOGW("failed to call eglChooseConfig:%x, version:%d", eglGetError(), version);
        return nullptr;
    }
    // eglChooseConfig also succeeds when nothing matches; a count of 0 is then the only sign.
    return count > 0 ? found : nullptr;
}

void VeloraEGLContext::Impl::destroyFrameBuffer() {
    // Returning early also covers a context that was never created, and avoids switching the
    // thread's context when there is nothing to delete.
    if (frameBuffer == 0 && colorTexture == 0) return;
    // GL objects can only be deleted with their context current.
    if (eglGetCurrentContext() != context) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    if (frameBuffer) glDeleteFramebuffers(1, &frameBuffer);
    if (colorTexture) glDeleteTextures(1, &colorTexture);
    frameBuffer = 0;
    colorTexture = 0;
}

// Builds the whole target or none of it. The old target goes first, so after a failure there is
// neither a frame buffer nor an output buffer.
bool VeloraEGLContext::Impl::createBackgroundSurface(int newWidth, int newHeight) {
    // With an unchanged size the buffer stays the same object, so pointers handed out earlier
    // still refer to the current output.
    if (outputBuffer && outputBuffer->width() == newWidth && outputBuffer->height() == newHeight) return true;
    destroyFrameBuffer();
    dropOutputBuffers();

    // Allocated before any GL object, so a failure here leaves nothing in GL to undo.
    PixelBuffer* buffer = PixelBuffer::create(newWidth, newHeight, PixelFormat::kBGRA);
    if (!buffer) {
        // The status a pixel-buffer allocator gives for a bad argument.
        constexpr int kInvalidArgument = -6661;
        RECORD_FAILURE(this, kInvalidArgument, "failed to call ret:%d, createPixelBuffer:%p", kInvalidArgument,
                       static_cast<void*>(buffer));
        return false;
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        const EGLint error = eglGetError();
        // Until the end of this function the buffer is held only by the local pointer, so each
        // failure path has to release it itself.
        buffer->release();
        RECORD_FAILURE(this, error, "eglMakeCurrent failed:%x", error);
        return false;
    }
    // GL keeps an error flag until it is read. Draining old ones stops a later check, such as the
    // one after glReadPixels, from blaming its own call.
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &colorTexture);
    glBindTexture(GL_TEXTURE_2D, colorTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, newWidth, newHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &frameBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Unbound so that later texture calls by other code do not change the output texture by
    // accident.
    glBindTexture(GL_TEXTURE_2D, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        destroyFrameBuffer();
        buffer->release();
        RECORD_FAILURE(this, status, "failed to make the output frame buffer:%x", status);
        return false;
    }
    outputBuffer = buffer;  // its creation reference is the context's own
    // Must come after the assignment, because it works on outputBuffer and does nothing while that
    // is null.
    protectiveRetainOutputBuffer();
    readback.resize(static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight) * 4);
    return true;
}

// Spare references absorb extra releases by a consumer, which would otherwise free the buffer
// while the context still uses it.
void VeloraEGLContext::Impl::protectiveRetainOutputBuffer() {
    if (!options.protectOutputBuffer || !outputBuffer) return;
    for (int i = 0; i < kGuardRetains; ++i) outputBuffer->retain();
}

void VeloraEGLContext::Impl::protectiveReleaseOutputBuffer() {
    if (!options.protectOutputBuffer || !outputBuffer) return;
    // Counts how many guard references are still there. If a consumer released twice too often and
    // nobody else holds the buffer, the count is kGuardRetains - 1. The loop stops at 1 after
    // kGuardRetains - 2 releases, so 2 are missing.
    int releases = 0;
    // Never the last reference: the context's own is dropped by the caller.
    while (releases < kGuardRetains && outputBuffer->retainCount() > 1) {
        outputBuffer->release();
        ++releases;
    }
    const int missing = kGuardRetains - releases;
    if (missing > 0) exceptionReleaseCount = std::max(exceptionReleaseCount, missing);
}

void VeloraEGLContext::Impl::dropOutputBuffers() {
    // The guard references go first, while outputBuffer is still set; the context's own reference
    // follows.
    protectiveReleaseOutputBuffer();
    if (outputBuffer) outputBuffer->release();
    if (copiedOutputBuffer) copiedOutputBuffer->release();
    outputBuffer = nullptr;
    copiedOutputBuffer = nullptr;
}

void VeloraEGLContext::Impl::release() {
    // The display serves as the marker for a live context, and it is reset below, so a second call
    // does nothing.
    if (display == EGL_NO_DISPLAY) return;
    // Has to run while the context exists, since deleting GL objects may make it current again.
    destroyFrameBuffer();
    // A context that is still current is only marked for destruction, so it is detached from the
    // thread first.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    dropOutputBuffers();
    eglReleaseThread();
    // The display stays initialised: it is one per process, so terminating it
    // would end it under every other consumer, and a new stream would reload
    // the driver.
    config = nullptr;
    display = EGL_NO_DISPLAY;
    context = EGL_NO_CONTEXT;
}

VeloraEGLContext::VeloraEGLContext(EglContextOptions options) : _impl(std::make_unique<Impl>(options)) {
    VLOGD("this:%p", static_cast<void*>(this));
}

VeloraEGLContext::~VeloraEGLContext() {
    _impl->release();
    VLOGD("this:%p", static_cast<void*>(this));
}

// The window is only tested for null. This form creates the context without a target, so
// isRenderable() stays false until updateRenderBufferSize() builds one.
bool VeloraEGLContext::init(void* nativeWindow, void* sharedContext, bool) {
    if (!nativeWindow) return false;
    return _impl->init(static_cast<EGLContext>(sharedContext));
}

bool VeloraEGLContext::init(int width, int height, void* sharedContext) {
    if (width < 1 || height < 1) {
        VLOGE("invalid width/height:%dx%d", width, height);
        return false;
    }
    if (!_impl->init(static_cast<EGLContext>(sharedContext))) return false;
    // On failure the context made above stays in place and is given back by the destructor.
    if (!_impl->createBackgroundSurface(width, height)) return false;
    _impl->width = _impl->renderBufferWidth = width;
    _impl->height = _impl->renderBufferHeight = height;
    return true;
}

// Takes over the new size only after the target was rebuilt. After a failure the old size is kept,
// so a differing wanted size still shows as a change and can be tried again.
bool VeloraEGLContext::updateRenderBufferSize(int width, int height) {
    if (_impl->context == EGL_NO_CONTEXT || width < 1 || height < 1) return false;
    if (!_impl->createBackgroundSurface(width, height)) return false;
    _impl->width = _impl->renderBufferWidth = width;
    _impl->height = _impl->renderBufferHeight = height;
    return true;
}

bool VeloraEGLContext::shouldUpdateRenderBufferSize(int width, int height) const {
    return width != _impl->renderBufferWidth || height != _impl->renderBufferHeight;
}

// False before a target is built, after a failed rebuild and after releaseNativeWindow().
bool VeloraEGLContext::isRenderable() const { return _impl->frameBuffer != 0; }

bool VeloraEGLContext::makeCurrent() {
    if (!eglMakeCurrent(_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, _impl->context)) {
        VLOGE("eglMakeCurrent failed:%x", eglGetError());
        return false;
    }
    // A surfaceless context has no default frame buffer to draw to, so the off-screen one is bound
    // with a matching viewport.
    if (_impl->frameBuffer) {
        glBindFramebuffer(GL_FRAMEBUFFER, _impl->frameBuffer);
        glViewport(0, 0, _impl->width, _impl->height);
    }
    return true;
}

// Acts on the calling thread, so it has to run where makeCurrent() was called.
void VeloraEGLContext::cancelCurrent() {
    if (!eglMakeCurrent(_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
        VLOGE("eglMakeCurrent failed:%x", eglGetError());
    }
}

// Takes the place of a buffer swap: reads the texture back and writes it into the output buffer.
// When a check fails, the buffer keeps the previous picture.
void VeloraEGLContext::presentRenderBuffer() {
    Impl& impl = *_impl;
    if (!impl.outputBuffer || !impl.frameBuffer || eglGetCurrentContext() != impl.context) {
        VLOGE("eglSwapBuffers failed:%x", EGL_BAD_SURFACE);
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, impl.frameBuffer);
    // Makes the rows arrive without padding, as rowBytes assumes. With an alignment of 8, a width
    // of 3 would turn 12 bytes per row into 16.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, impl.width, impl.height, GL_RGBA, GL_UNSIGNED_BYTE, impl.readback.data());
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        VLOGE("glReadPixels failed:%x", error);
        return;
    }
    // The renderers draw off-screen with the picture's top row at GL row 0
    // (no flip for a screen), so the rows keep their order; only the channels
    // turn from RGBA to the host's BGRA.
    const size_t rowBytes = static_cast<size_t>(impl.width) * 4;
    uint8_t* out = impl.outputBuffer->planeData(0);
    // The buffer's rows may be longer than the picture's, so source and destination advance by
    // different steps.
    const size_t stride = impl.outputBuffer->planeStride(0);
    for (int y = 0; y < impl.height; ++y) {
        const uint8_t* src = impl.readback.data() + rowBytes * static_cast<size_t>(y);
        uint8_t* dst = out + stride * static_cast<size_t>(y);
        for (size_t x = 0; x < rowBytes; x += 4) {
            // Swaps red and blue: the bytes 10 20 30 40 become 30 20 10 40.
            dst[x] = src[x + 2];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x];
            dst[x + 3] = src[x + 3];
        }
    }
}

// Drops the target but keeps the context. With outputBuffer null, updateRenderBufferSize() builds
// a new target even for the same size.
void VeloraEGLContext::releaseNativeWindow() {
    _impl->destroyFrameBuffer();
    _impl->dropOutputBuffers();
}

void* VeloraEGLContext::getContextHandle() const { return _impl->context; }
int VeloraEGLContext::getWidth() const { return _impl->width; }
int VeloraEGLContext::getHeight() const { return _impl->height; }
unsigned VeloraEGLContext::getOutputFrameBuffer() const { return _impl->frameBuffer; }

// The context keeps its reference to whatever it returns. A caller that needs the buffer beyond
// the next resize or release has to retain it, and with copying on, beyond the next call of this
// method.
PixelBuffer* VeloraEGLContext::getOutputBuffer() {
    Impl& impl = *_impl;
    if (!impl.options.copyOutputBuffer || !impl.outputBuffer) return impl.outputBuffer;
    if (impl.copiedOutputBuffer) impl.copiedOutputBuffer->release();
    impl.copiedOutputBuffer = nullptr;
    const PixelBuffer& source = *impl.outputBuffer;
    PixelBuffer* copy = PixelBuffer::create(source.width(), source.height(), source.format());
    if (!copy) {
        VLOGE("failed to call createPixelBuffer:%d", -6661);
        // When the copy cannot be made, the caller gets the live buffer, which the next
        // presentRenderBuffer() overwrites.
        return impl.outputBuffer;
    }
    for (size_t plane = 0; plane < source.planeCount(); ++plane) {
        // Copies whole rows including their padding, with the source's stride for both sides, so
        // the two buffers need the same plane layout.
        std::memcpy(copy->planeData(plane), source.planeData(plane),
                    source.planeStride(plane) * static_cast<size_t>(source.planeHeight(plane)));
    }
    impl.copiedOutputBuffer = copy;
    return copy;
}

int VeloraEGLContext::clientVersion() const { return _impl->clientVersion; }
// Hands the error over once: a second call returns nothing unless another failure was recorded in
// between.
std::optional<EglInitError> VeloraEGLContext::getInitError() {
    std::optional<EglInitError> error = std::exchange(_impl->initError, std::nullopt);
    std::string debugMessage;
    {
        // The debug callback writes this text under the same lock. It is taken out even without an
        // error, so an old message cannot be attached to a later failure.
        std::lock_guard lock(Impl::captureMutex());
        debugMessage = std::exchange(_impl->lastDebugMessage, std::string());
    }
    if (error && !debugMessage.empty()) {
        // Puts the driver's message on a line of its own without doubling an existing line break.
        if (!error->message.empty() && error->message.back() != '\n') error->message += '\n';
        error->message += debugMessage;
    }
    return error;
}
int32_t VeloraEGLContext::exceptionReleaseCount() const { return _impl->exceptionReleaseCount; }

// Adds an entry only when references went missing. The figure changes when an output buffer is
// dropped, so over-releases of the current buffer do not show yet.
void VeloraEGLContext::collectStat(std::map<std::string, int64_t, std::less<>>& stats) const {
    if (_impl->exceptionReleaseCount > 0) {
        stats.insert_or_assign(std::string(kStatOverReleaseCount), _impl->exceptionReleaseCount);
    }
}

}  // namespace d2
