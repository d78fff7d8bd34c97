/*
 * Both getters read one window pointer kept behind a private struct, and release clears that
 * pointer and passes a retained object to the main thread loop.
 */
#include "ostreo/d2/platform/platform_surface_holder.h"

#include <utility>

#include "ostreo/d2/platform/platform_task_queue.h"
#include "ostreo/turbo/log.h"

namespace d2 {

struct PlatformSurfaceHolder::Handles {
    void* nativeWindow = nullptr;
    // An object held with one reference, and how to drop it.
    void* retainedObject = nullptr;
    void (*releaseRetained)(void*) = nullptr;
};

PlatformSurfaceHolder::PlatformSurfaceHolder() : _handles(std::make_unique<Handles>()) {
    VLOGD("this:%p", static_cast<void*>(this));
}

PlatformSurfaceHolder::~PlatformSurfaceHolder() { VLOGD("this:%p", static_cast<void*>(this)); }

void PlatformSurfaceHolder::setOnUpdateSurfaceListener(OnUpdateSurfaceListener* /*listener*/) {}

void PlatformSurfaceHolder::release() {
    _handles->nativeWindow = nullptr;
    // Swapping in null before dispatching means a second release finds nothing and returns early,
    // so the object is let go once. The dispatched call copies the function and the pointer and
    // does not refer to the holder, which may be gone when the call runs.
    void* retained = std::exchange(_handles->retainedObject, nullptr);
    if (retained == nullptr || _handles->releaseRetained == nullptr) return;
    MainThreadLoop::instance().dispatch([release = _handles->releaseRetained, retained] { release(retained); });
}

void* PlatformSurfaceHolder::getSurface() const { return _handles->nativeWindow; }

void* PlatformSurfaceHolder::getNativeWindow() const { return _handles->nativeWindow; }

}  // namespace d2
