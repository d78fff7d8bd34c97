#pragma once

// Holds a player's native window and surface for the player wrapper, which
// owns one per player and releases it. On this platform nothing sets either
// handle and no surface-update listener is offered: both handles stay null.
// Takes no lock; release hands a retained object to the main thread so it is
// let go there.

#include <memory>

namespace d2 {

class OnUpdateSurfaceListener {
public:
    virtual void onUpdateSurface(void* surface) = 0;

protected:
    ~OnUpdateSurfaceListener() = default;
};

class PlatformSurfaceHolder {
public:
    PlatformSurfaceHolder();
    // Releases neither handle: that is release's work.
    ~PlatformSurfaceHolder();
    PlatformSurfaceHolder(const PlatformSurfaceHolder&) = delete;
    PlatformSurfaceHolder& operator=(const PlatformSurfaceHolder&) = delete;

    void setOnUpdateSurfaceListener(OnUpdateSurfaceListener* listener);
    bool hasOnUpdateSurfaceListener() const { return false; }
    bool isUpdateSurfaceListenerSupported() const { return false; }
    // Clears the window; a retained object is released on the main thread.
    void release();
    void* getSurface() const;
    void* getNativeWindow() const;

private:
    struct Handles;
    std::unique_ptr<Handles> _handles;
};

}  // namespace d2
