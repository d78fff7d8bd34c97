// The nine entry points the library exports; everything else stays hidden
// (see exports.map).

#include "ostreo/r2/src/api/velora_player.h"

#include "ostreo/r2/src/api/c_bridge.h"
#include "ostreo/r2/src/api/cxx_media_player.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/version.h"

extern "C" {

velora::IMediaPlayer* createMediaPlayer(velora::IMediaPlayerListener* listener) {
    return r2::CxxMediaPlayer::createMediaPlayer(listener);
}

IMediaPlayerC* createMediaPlayerC(IMediaPlayerListenerC* listener) {
    VLOGI("listener:%p", static_cast<void*>(listener));
    auto* bridge = new r2::MediaPlayerCImpl(listener);
    // The bridge has to exist before the player, because it is handed over as the player's
    // listener; setPlayer then ties the two together for calls in the other direction.
    bridge->setPlayer(createMediaPlayer(bridge));
    return bridge->cobject();
}

const char* getVeloraVersion(void) { return turbo::kVeloraVersion; }

int setVeloraGlobalOption(const char* key, const char* value) {
    return r2::CxxMediaPlayer::setGlobalOption(key, value);
}

int setVeloraGlobalOptionC(const char* key, const char* value) { return setVeloraGlobalOption(key, value); }

int getVeloraGlobalOption(const char* key, const char* param, velora::IString* out) {
    return r2::CxxMediaPlayer::getGlobalOption(key, param, out);
}

int getVeloraGlobalOptionC(const char* key, const char* param, IStringC* out) {
    // Checked before wrapping: the address of the bridge is never null, so a missing output would
    // no longer be noticed further down.
    if (out == nullptr) return -1;
    r2::StringCBridge bridge(out);
    return getVeloraGlobalOption(key, param, &bridge);
}

int setVeloraLogListener(std::shared_ptr<velora::IVeloraLogListener>& listener) {
    return r2::CxxMediaPlayer::setVeloraLogListener(listener);
}

int setVeloraLogListenerC(IVeloraLogListenerC* listener) {
    // Stays empty for a null listener, so that null arrives as "no listener" and not as a wrapper
    // around null. It is a named variable because setVeloraLogListener takes a non-const
    // reference, which cannot bind to a temporary.
    std::shared_ptr<velora::IVeloraLogListener> wrapped;
    if (listener != nullptr) wrapped = std::make_shared<r2::VeloraLogListenerImpl>(listener);
    return setVeloraLogListener(wrapped);
}

}  // extern "C"
