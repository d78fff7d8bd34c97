#pragma once

// What one player widget of a play shows, kept apart from the toolkit so
// the Qt Quick item stays thin: the widget attaches to the play, and of
// several widgets of one play only the one attached last shows the video;
// the others show the placeholder once the player has played. UI thread
// only.
//
//   SelvoPlayerState widget(facade, [&] { item->update(); });
//   if (widget.showsVideo()) ...; widget.dispose();

#include <cstdint>
#include <functional>
#include <memory>

#include "app/lib/api/selvo_player_controller.h"

namespace app {

class SelvoPlayerState {
public:
    // `rebuild` runs whenever what the widget shows may have changed.
    SelvoPlayerState(std::shared_ptr<SelvoPlayerController> facade, std::function<void()> rebuild);
    ~SelvoPlayerState();
    SelvoPlayerState(const SelvoPlayerState&) = delete;
    SelvoPlayerState& operator=(const SelvoPlayerState&) = delete;

    // The video (rather than the placeholder) is shown.
    bool showsVideo() const;
    int64_t hash() const { return reinterpret_cast<int64_t>(this); }
    void dispose();

private:
    void observe(const VideoStateEvent& event);
    bool canReset() const;

    std::shared_ptr<SelvoPlayerController> _facade;
    std::function<void()> _rebuild;
    std::shared_ptr<bool> _mounted = std::make_shared<bool>(true);
    int _observer = 0;
    int _storeListener = 0;
    bool _reset = false;
};

}  // namespace app
