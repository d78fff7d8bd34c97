/*
 * Decides for one widget whether it shows the video, from the store's shell state, the facade's
 * held picture and a flag that onAttach events drive. A widget that hears another widget's hash
 * gives the video up; one that hears its own takes it back in a later task.
 */
#include "app/lib/api/selvo_player_state.h"

#include <utility>

namespace app {

SelvoPlayerState::SelvoPlayerState(std::shared_ptr<SelvoPlayerController> facade, std::function<void()> rebuild)
    : _facade(std::move(facade)), _rebuild(std::move(rebuild)) {
    _facade->store().dispatch(InitAction{_facade->source()});
    _storeListener = _facade->store().subscribe([this] {
        if (_rebuild) _rebuild();
    });
    // Observes before it attaches, so the widget is already listening when its own hash is
    // attached.
    _observer = _facade->addVideoObserver([this](const VideoStateEvent& event) { observe(event); });
    _facade->attachController(hash());
}

SelvoPlayerState::~SelvoPlayerState() { dispose(); }

void SelvoPlayerState::dispose() {
    // The destructor calls this again after an explicit dispose; the flag makes that second call
    // return at once.
    if (!*_mounted) return;
    *_mounted = false;
    _facade->removeVideoObserver(_observer);
    _facade->store().unsubscribe(_storeListener);
    _facade->detachController(hash());
}

bool SelvoPlayerState::canReset() const {
    const auto& player = _facade->player();
    return player && player->value().isPlayed && !player->isDisposed();
}

bool SelvoPlayerState::showsVideo() const {
    return *_mounted && !_reset && _facade->store().state().shellState == ShellState::Video && !_facade->pictureHeld();
}

void SelvoPlayerState::observe(const VideoStateEvent& event) {
    if (event.name == "onDestroy") {
        _reset = false;
        return;
    }
    if (event.name != "onAttach") return;
    auto it = event.params.find("hashCode");
    if (it == event.params.end() || !it->second.asInt64()) return;
    if (*it->second.asInt64() != hash()) {
        // Another widget shows the player now; no rebuild needed here.
        if (canReset()) _reset = true;
        return;
    }
    // Shown again after the current frame.
    std::weak_ptr<bool> mounted = _mounted;
    // The task may run after this object is gone, so the flag is checked before `this` is touched.
    _facade->deps().main->post([this, mounted] {
        auto alive = mounted.lock();
        if (!alive || !*alive || !canReset()) return;
        _reset = false;
        if (_rebuild) _rebuild();
    });
}

}  // namespace app
