#pragma once

// The screen lock of the full-screen layout, apart from drawing: the open
// padlock's lock action, the locked overlay (padlock, position line, its
// own 400 ms fade and 5 s hide timer, the refusal to leave the page) and
// the lock control that hides the tool panel while locked. UI thread only.
//
//   lockScreen(context);          // toast, showLock on the bus, "onPanelClick" {"result": "lock"}
//   LockModel lock(context, widget); lock.onRegisterEvent();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/component/widgets/fade.h"

namespace app {

inline constexpr const char* kLockedToast = "工具栏已上锁";
inline constexpr const char* kUnlockedToast = "工具栏已解锁";

// The lock control: a "widgetLock" child hides (shows) the listed children.
class SelvoLockControlWidget : public SelvoBaseWidget {
public:
    SelvoLockControlWidget() : SelvoBaseWidget("SelvoLockControlWidget", false) {}
    void subWidgetWillShow(SelvoBaseWidget& child, const std::vector<std::string>& ids) override;
    void subWidgetWillHidden(SelvoBaseWidget& child, const std::vector<std::string>& ids) override;
};

// The open padlock's press.
void lockScreen(const OverlayContext& context);

class LockModel {
public:
    static constexpr int64_t kHideAfterMs = 5000;
    LockModel(OverlayContext context, SelvoBaseWidget& widget);
    ~LockModel();
    LockModel(const LockModel&) = delete;
    LockModel& operator=(const LockModel&) = delete;

    void onRegisterEvent();
    void videoEventListener(const VideoStateEvent& event);
    // The closed padlock's press; ignored while faded (the tap fades in).
    void unlock();
    // A tap on the locked overlay away from the padlock.
    void tap();
    // The navigator asks to leave the page: refused while locked, with the toast.
    bool mayLeave();
    // The position line's fill, none for a zero or unknown duration.
    std::optional<double> lineFraction() const;
    double opacityAt(int64_t nowMs) const { return _fade.opacityAt(nowMs); }

    bool locked = false;
    bool faded = false;
    Duration position{0};

private:
    void handleShowLock();
    void startHideTimer();
    void setFaded(bool value);
    OverlayContext _context;
    SelvoBaseWidget& _widget;
    EventCallback _onShowLock;
    std::shared_ptr<Timer> _hideTimer;
    AnimatedOpacity _fade;
};

}  // namespace app
