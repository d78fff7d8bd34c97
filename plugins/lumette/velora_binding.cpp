/*
 * Opens the player library at run time, keeps the addresses of its entry points in process-wide
 * pointers, and turns calls on C++ types into calls through them. Until initVeloraPlayer has
 * succeeded the pointers are null and the calling functions return their fallback values. A new
 * player is made of a C listener that the library calls and a facade that owns it, which
 * createUniqueMediaPlayer joins once both exist. The handle, the pointers and the installed log
 * listener are shared state without a lock.
 */
#include "plugins/lumette/velora_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include "plugins/lumette/velora_bridge.h"

namespace velora {

CreateMediaPlayerCFn gCreateMediaPlayerC = nullptr;
GetVeloraVersionFn gGetVeloraVersion = nullptr;
SetVeloraGlobalOptionCFn gSetVeloraGlobalOptionC = nullptr;
GetVeloraGlobalOptionCFn gGetVeloraGlobalOptionC = nullptr;
SetVeloraLogListenerCFn gSetVeloraLogListenerC = nullptr;

namespace {

void* gLibraryHandle = nullptr;

// dlsym knows no types, so Fn must match the real signature behind the name. A symbol that is not
// found leaves the slot null, which the callers test.
template <typename Fn>
void resolve(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(gLibraryHandle, name));
}

// The installed log-listener C object; destroyed at process exit.
std::unique_ptr<VeloraLogListenerCImpl>& currentLogListener() {
    static std::unique_ptr<VeloraLogListenerCImpl> current;
    return current;
}

}  // namespace

bool initVeloraPlayer() {
    // After a failed open the handle is still null, so the next call tries again.
    if (gLibraryHandle != nullptr) return true;
    void* handle = dlopen(kVeloraLibraryName, RTLD_LAZY);
    if (handle == nullptr) {
        const char* error = dlerror();
        std::printf("dlopen fail:%s\n", error != nullptr ? error : "");
        std::fflush(stdout);
        return false;
    }
    gLibraryHandle = handle;
    resolve(gCreateMediaPlayerC, "createMediaPlayerC");
    resolve(gGetVeloraVersion, "getVeloraVersion");
    resolve(gSetVeloraGlobalOptionC, "setVeloraGlobalOptionC");
    resolve(gGetVeloraGlobalOptionC, "getVeloraGlobalOptionC");
    resolve(gSetVeloraLogListenerC, "setVeloraLogListenerC");
    // True means the library was opened; a symbol that was not found shows only as its null
    // pointer.
    return true;
}

bool uninitVeloraPlayer() {
    if (gLibraryHandle != nullptr) {
        dlclose(gLibraryHandle);
        gLibraryHandle = nullptr;
        // These addresses point into the library just closed, so they are cleared together with
        // the handle.
        gCreateMediaPlayerC = nullptr;
        gGetVeloraVersion = nullptr;
        gSetVeloraGlobalOptionC = nullptr;
        gGetVeloraGlobalOptionC = nullptr;
        gSetVeloraLogListenerC = nullptr;
    }
    return true;
}

IMediaPlayerC* createMediaPlayerCFromLibrary(IMediaPlayerListenerC* listener) {
    return gCreateMediaPlayerC != nullptr ? gCreateMediaPlayerC(listener) : nullptr;
}

std::unique_ptr<IMediaPlayer> createUniqueMediaPlayer(const std::shared_ptr<IMediaPlayerListener>& listener,
                                                      std::shared_ptr<embedding::MainThread> main) {
    auto cListener = std::make_unique<MediaPlayerListenerCImpl>(listener, std::move(main));
    if (gCreateMediaPlayerC == nullptr) return nullptr;
    // The library takes its listener at creation, so the C object has to exist first; if creation
    // fails, leaving the function frees it.
    IMediaPlayerC* player = gCreateMediaPlayerC(cListener.get());
    if (player == nullptr) return nullptr;
    // The move below empties cListener, so its address is kept for handing over the facade.
    MediaPlayerListenerCImpl* raw = cListener.get();
    auto facade = std::make_unique<VeloraPlayer>(std::move(cListener), player);
    raw->setPlayer(facade.get());
    return facade;
}

const char* getVersion() { return gGetVeloraVersion != nullptr ? gGetVeloraVersion() : ""; }

int setGlobalOption(const std::string& key, const std::string& value) {
    return gSetVeloraGlobalOptionC != nullptr ? gSetVeloraGlobalOptionC(key.c_str(), value.c_str()) : -1;
}

std::string getGlobalOption(const std::string& key, const std::string& param) {
    if (gGetVeloraGlobalOptionC == nullptr) return "";
    IStringImpl out;
    StringCImpl cOut(&out);
    gGetVeloraGlobalOptionC(key.c_str(), param.c_str(), &cOut);
    return out.text();
}

int setGlobalLogListener(const std::shared_ptr<IVeloraLogListener>& listener) {
    if (gSetVeloraLogListenerC == nullptr) return -1;
    auto& current = currentLogListener();
    if (!listener) {
        // The library holds a raw pointer to the C object, so it has to let go before the object
        // is destroyed. Replacing a listener below keeps the same order.
        const int result = gSetVeloraLogListenerC(nullptr);
        current.reset();
        return result;
    }
    if (current) gSetVeloraLogListenerC(nullptr);
    current = std::make_unique<VeloraLogListenerCImpl>(listener);
    return gSetVeloraLogListenerC(current.get());
}

}  // namespace velora
