#pragma once

// The status overlays and panels, apart from drawing: the centre button,
// the start-loading spinner (shown only when loading lasts 500 ms), the
// buffering spinner, the error text, the mobile-network notice (once per
// process, for 2 s), the tool panel (fades in on a tap, hides after 5 s)
// and the more panel, and the completion view's replay. Timers run on the
// play's clock. UI thread only.
//
//   ToolPanelModel panel(context);
//   panel.tap();   // shown, "onPanelShow", "onPanelClick" {"result": "panelShow"}, "onPanelShow"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/component/widgets/fade.h"

namespace app {

// The centre button's picture: none while the duration is unknown or the
// player buffers.
std::optional<std::string> centreIcon(const VideoPlayerValue& value);
// Sends "onPanelClick" ("play" or "pause") and acts on the player's value.
void centrePlayOrPause(const OverlayContext& context);

class LoadingInitModel {
public:
    static constexpr int64_t kDelayMs = 500;
    explicit LoadingInitModel(OverlayContext context) : _context(std::move(context)) {}
    void videoEventListener(const VideoStateEvent& event);
    bool showsSpinner(const VideoPlayerValue& value) const { return isLoadingShown && !value.duration; }
    bool isLoadingShown = false;

private:
    OverlayContext _context;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::vector<std::shared_ptr<Timer>> _delays;
};

// The buffering spinner's text ("37%"), none while not buffering.
std::optional<std::string> bufferingText(const VideoPlayerValue& value);

// "播放出错，刷新重试" with the code for a video-parse error.
std::string errorText(const std::optional<ErrorInfo>& error);

enum class Connectivity { none, wifi, ethernet, mobile, other, unknown };
Connectivity connectivityFromText(const std::string& text);

// The connectivity service the notice listens to; tests drive their own.
class ConnectivityMonitor {
public:
    virtual ~ConnectivityMonitor() = default;
    virtual Future<Connectivity> check() = 0;
    // Answers an id for unsubscribe.
    virtual int subscribe(std::function<void(Connectivity)> onChange) = 0;
    virtual void unsubscribe(int id) = 0;
};

// Whether the mobile-network notice was shown in this process.
struct MobileNoticeLedger {
    bool mobileNoticeShown = false;
    static MobileNoticeLedger& process();
};

class NetNoticeModel {
public:
    static constexpr int64_t kShowMs = 2000;
    static constexpr const char* kText = "当前为移动网络，请注意流量消耗";
    NetNoticeModel(OverlayContext context, std::shared_ptr<ConnectivityMonitor> monitor,
                   MobileNoticeLedger& ledger = MobileNoticeLedger::process());
    ~NetNoticeModel();
    NetNoticeModel(const NetNoticeModel&) = delete;
    NetNoticeModel& operator=(const NetNoticeModel&) = delete;

    bool isNoticeShown = false;
    bool noticeRequested = false;
    std::optional<Connectivity> lastConnectivity;

private:
    void showNotice();
    OverlayContext _context;
    std::shared_ptr<ConnectivityMonitor> _monitor;
    MobileNoticeLedger& _ledger;
    int _subscription = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::shared_ptr<Timer> _delay;
};

// The tool panel overlay: a "widgetMore" child hides or shows the listed
// siblings.
class ToolPanelWidget : public SelvoBaseWidget {
public:
    ToolPanelWidget() : SelvoBaseWidget("TAQOMiniToolPanelWidget", true) {}
    void subWidgetWillShow(SelvoBaseWidget& child, const std::vector<std::string>& ids) override;
    void subWidgetWillHidden(SelvoBaseWidget& child, const std::vector<std::string>& ids) override;
};

class ToolPanelModel {
public:
    static constexpr int64_t kHideAfterMs = 5000;
    explicit ToolPanelModel(OverlayContext context);
    ~ToolPanelModel();
    ToolPanelModel(const ToolPanelModel&) = delete;
    ToolPanelModel& operator=(const ToolPanelModel&) = delete;

    void tap();
    void startHideTimer();
    void cancelAndRestartTimer();
    // (Re)registers the showPanel and hidePanel handlers on the play's bus.
    void onRegisterEvent();
    void videoEventListener(const VideoStateEvent& event);
    // Opacity of the panel's subtree at a time (the shared 400 ms fade).
    double opacityAt(int64_t nowMs) const;
    // While hidden the bars under the panel take no input.
    bool absorbsInput() const { return isPanelHidden; }

    bool isPanelHidden = true;
    bool isDestroyed = false;

private:
    void setHidden(bool hidden);
    OverlayContext _context;
    std::shared_ptr<Timer> _hideTimer;
    EventCallback _onShow;
    EventCallback _onHide;
    AnimatedOpacity _fade;
};

// The more panel: shown by "showMore", hidden by its buttons; the panel
// above it hides its tool panel meanwhile.
class MoreModel {
public:
    MoreModel(OverlayContext context, SelvoBaseWidget& widget);
    ~MoreModel();
    MoreModel(const MoreModel&) = delete;
    MoreModel& operator=(const MoreModel&) = delete;
    void onRegisterEvent();
    void showMore();
    void hideMore();
    // The six buttons in order.
    static const std::vector<std::string>& buttons();
    // Runs a button's action: "隐藏" hides the panel, "续播视频" hides it and
    // pushes a page playing the play in the normal layout, "退出" closes
    // the current page; the others have none. False for a text that is no
    // button.
    bool press(const std::string& button);
    // Opacity of the panel at a time (400 ms, linear); it takes no input
    // while hidden.
    double opacityAt(int64_t nowMs) const { return _fade.opacityAt(nowMs); }
    bool shown() const { return !_widget.isInternalHidden; }

private:
    OverlayContext _context;
    SelvoBaseWidget& _widget;
    EventCallback _onShowMore;
    AnimatedOpacity _fade;
};

// The completion view's tap: replays the play.
void completionTap(const OverlayContext& context);
inline constexpr const char* kReplayText = "重播";

}  // namespace app
