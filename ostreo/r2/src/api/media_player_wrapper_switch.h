#pragma once

// Private to the player wrapper's own .cpp files: the observer of the second
// core player of a smooth switch. It watches that player become ready at the
// switch point (buffered, and pre-rendered when it has video and duration)
// and reports to its wrapper. Called on the second player's loops.

#include <atomic>
#include <cstdint>

#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/player/media_player_observer.h"

namespace r2 {

class SwitchMediaPlayerObserver : public velora::MediaPlayerObserver {
public:
    explicit SwitchMediaPlayerObserver(MediaPlayerWrapper& wrapper) : _wrapper(wrapper) {}

    void onPrepareEnd(MediaPlayer* player, bool isAsync, int result) override;
    void onSeekPreRender(MediaPlayer* player, int64_t timeUs) override;
    void onBufferingStateUpdate(MediaPlayer* player, bool start) override;
    void onDowngradedToSwDecoder(MediaPlayer* player) override;

    std::atomic<bool> _bufferEnd{false};
    std::atomic<bool> _needPreRender{false};
    std::atomic<bool> _preRendered{false};
    std::atomic<bool> _startWatchReady{false};

private:
    MediaPlayerWrapper& _wrapper;
};

}  // namespace r2
