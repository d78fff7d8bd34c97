// The player's overlays apart from drawing, on a hand-driven clock: the
// slider and bottom bars, the tool panel and its fade, the spinners, the
// error and network notices, the more panel, the screen lock, the drags
// with their indicator (and the desktop's missing brightness and volume),
// and the toast.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/component/gesture/gesture.h"
#include "app/lib/component/widgets/bars.h"
#include "app/lib/component/widgets/fade.h"
#include "app/lib/component/widgets/lock.h"
#include "app/lib/component/widgets/panels.h"
#include "tests/app/widget_rig.h"

namespace apptest {
namespace {

using app::Duration;
using embedding::Value;
using Events = std::vector<std::string>;

// The tests call the overlay models directly, with a WidgetRig supplying the player facade, the
// event log, the main thread and the clock. A tap, a drag or an event handed to videoEventListener
// changes a model's fields, and what the model sends through the facade comes back as named lines
// from takeEvents(), which also empties the log. Time moves through rig.advance(), so tests can
// stop one millisecond short of a limit and then step onto it. FindWidget and BuildTree turn a
// layout into a widget tree for the lock tests, which check the hidden flags in it.
std::shared_ptr<app::SelvoBaseWidget> FindWidget(const std::vector<std::shared_ptr<app::SelvoBaseWidget>>& top,
                                                 const std::vector<std::string>& path) {
    std::shared_ptr<app::SelvoBaseWidget> at;
    for (const auto& w : top) {
        // There is no break, so among top widgets with the same id the last one wins. The path
        // must hold at least one id.
        if (w->widgetID == path[0]) at = w;
    }
    // The walk stops at the first id that isn't found, and the result is then null.
    for (size_t i = 1; at && i < path.size(); ++i) at = at->getSubWidgetWithID(path[i]);
    return at;
}

std::vector<std::shared_ptr<app::SelvoBaseWidget>> BuildTree(app::Layout layout) {
    std::vector<std::shared_ptr<app::SelvoBaseWidget>> top;
    for (auto& node : layout) {
        node->initWidget(nullptr);
        top.push_back(node->widget);
    }
    return top;
}

TEST(Slider, PointerMaths) {
    struct Case {
        double x;
        double width;
        double fraction;
    };
    // A 306-wide box holds a 300-wide track that starts at x = 2: 152 gives (152 - 2) / 300 = 0.5
    // and 302 gives 1. Points outside the track are clamped. Widths of 6 and 0 leave no track, and
    // the result is 0 instead of a division by zero.
    const Case cases[] = {
        {0.0, 306.0, 0.0},   {2.0, 306.0, 0.0},   {302.0, 306.0, 1.0}, {152.0, 306.0, 0.5},
        {900.0, 306.0, 1.0}, {-50.0, 306.0, 0.0}, {3.0, 6.0, 0.0},     {3.0, 0.0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(app::sliderFraction(c.x, c.width), c.fraction) << c.x << "/" << c.width;
    EXPECT_DOUBLE_EQ(app::sliderValue(0.0, 306.0, 0.0, 90000.0), 0.0);
    // 306 - 4 = 302 is the track's right end, so it must give the maximum exactly.
    EXPECT_DOUBLE_EQ(app::sliderValue(306.0 - 4.0, 306.0, 0.0, 90000.0), 90000.0);

    // The idle bar is 4 high and centred in the height of 20, hence 8 to 12. The thumb's centre
    // sits 6 past the played edge, 100 + 6 = 106, until the limit of 200 - 6 = 194 stops it, as in
    // the next case.
    const auto idle = app::sliderGeometry(0.5, {200.0, 20.0}, false);
    EXPECT_DOUBLE_EQ(idle.top, 8.0);
    EXPECT_DOUBLE_EQ(idle.bottom, 12.0);
    EXPECT_DOUBLE_EQ(idle.playedRight, 100.0);
    EXPECT_DOUBLE_EQ(idle.thumbX, 106.0);
    EXPECT_DOUBLE_EQ(idle.thumbRadius, 6.0);
    const auto end = app::sliderGeometry(1.0, {200.0, 20.0}, true);
    EXPECT_DOUBLE_EQ(end.thumbX, 194.0) << "the thumb stays inside";
    EXPECT_DOUBLE_EQ(end.thumbRadius, 8.0);
    EXPECT_DOUBLE_EQ(end.haloRadius, 10.0);
    // A fraction above 1 is cut to 1, so the played edge stops at the width of 200.
    EXPECT_DOUBLE_EQ(app::sliderGeometry(2.5, {200.0, 2.0}, false).playedRight, 200.0);
}

TEST(BottomBar, DragFollowsTheThumbAndTheReleaseSeeks) {
    WidgetRig rig;
    // Set before attach(), which takes the starting position from the player's value.
    rig.setValue({.duration = std::chrono::milliseconds(120000), .position = std::chrono::milliseconds(5000)});
    app::BottomBarModel bar(rig.context());
    bar.attach();
    EXPECT_EQ(bar.position, std::chrono::milliseconds(5000));
    app::ProgressSliderModel slider;
    slider.max = 120000.0;
    slider.value = bar.sliderValue(120000);
    // The two models know nothing of each other; these callbacks pass the slider's value on to the
    // bar. They capture locals by reference, so bar has to outlive the slider's use.
    slider.onChanged = [&](double v) { bar.onChanged(v); };
    slider.onChangeEnd = [&](double v) { bar.onChangeEnd(v); };

    // 90,000 ms is three quarters along a 306-wide box.
    slider.dragDown(2.0 + 300.0 * 0.75, 306.0);
    // The pointer is at x = 2 + 225 = 227, which is (227 - 2) / 300 = 0.75 of 120,000 ms. The
    // press alone starts the drag and already reports that value.
    EXPECT_TRUE(slider.isDragging);
    EXPECT_DOUBLE_EQ(bar.dragValue, 90000.0);
    // Progress that arrives during a drag goes to the position but not to the slider, so the thumb
    // doesn't jump away from the pointer.
    bar.videoEventListener({"onProgressUpdate", {{"position", Value(int64_t{6000})}}});
    EXPECT_EQ(bar.position, std::chrono::milliseconds(6000)) << "the time text keeps the position";
    EXPECT_DOUBLE_EQ(bar.sliderValue(120000), 90000.0) << "the slider keeps the drag";
    EXPECT_EQ(bar.timeText(std::chrono::milliseconds(120000)), "00:06 / 02:00");
    // The release seeks to the last dragged value and stores it as the position. It also sets
    // dragValue back to -1, which marks that no drag is going on and lets the slider follow the
    // position again.
    slider.dragEnd();
    EXPECT_FALSE(slider.isDragging);
    EXPECT_EQ(bar.position, std::chrono::milliseconds(90000)) << "no jump back before the next progress";
    EXPECT_DOUBLE_EQ(bar.dragValue, -1.0);
    EXPECT_EQ(rig.takeEvents(), (Events{"onSeek \"seek\""}));

    // A value past the end shows the end.
    bar.position = std::chrono::milliseconds(500000);
    EXPECT_DOUBLE_EQ(bar.sliderValue(120000), 120000.0);
    // With no known duration the time text is empty, without even the position.
    EXPECT_EQ(bar.timeText(std::nullopt), "");
}

TEST(ToolPanel, TapShowsFadesAndHidesAfterFiveSeconds) {
    WidgetRig rig;
    app::ToolPanelModel panel(rig.context());
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_TRUE(panel.absorbsInput());
    panel.tap();
    EXPECT_FALSE(panel.isPanelHidden);
    // One tap logs onPanelShow twice, on either side of the click event; the test fixes all three
    // and their order.
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelShow", "onPanelClick \"panelShow\"", "onPanelShow"}));
    // The fade on the clock: 0, 200 and 400 ms.
    EXPECT_DOUBLE_EQ(panel.opacityAt(rig.clock->nowMs()), 0.0);
    // The fade is linear over 400 ms, so 200 / 400 gives 0.5. opacityAt takes the time as an
    // argument, so the clock need not move to look ahead.
    EXPECT_DOUBLE_EQ(panel.opacityAt(rig.clock->nowMs() + 200), 0.5);
    EXPECT_DOUBLE_EQ(panel.opacityAt(rig.clock->nowMs() + 400), 1.0);
    // takeEvents() drains the main thread but leaves the clock alone, so the five seconds still
    // count from the tap.
    rig.advance(4999);
    EXPECT_FALSE(panel.isPanelHidden);
    EXPECT_TRUE(rig.takeEvents().empty());
    rig.advance(1);
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelHide"}));
    // The fade-out runs down from 1 over the same 400 ms: 1 - 100 / 400 = 0.75.
    EXPECT_DOUBLE_EQ(panel.opacityAt(rig.clock->nowMs() + 100), 0.75);
}

TEST(ToolPanel, SecondTapHidesAtOnceAndTheStaleTimerStillFires) {
    WidgetRig rig;
    app::ToolPanelModel panel(rig.context());
    panel.tap();
    rig.takeEvents();
    rig.advance(2000);
    panel.tap();
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelHide", "onPanelClick \"panelHide\"", "onPanelHide"}));
    // 2000 + 3000 ms reach the five seconds of the first tap. Its timer sends onPanelHide again
    // although the panel is already hidden.
    rig.advance(3000);
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelHide"})) << "the first timer is not cancelled";
    // The tap that hid the panel started no timer of its own, so ten more seconds bring no event.
    rig.advance(10000);
    EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(ToolPanel, NamedEventsOnTheBus) {
    WidgetRig rig;
    app::ToolPanelModel panel(rig.context());
    panel.onRegisterEvent();
    // Registering again must not add a second listener, or the single showPanel below would log
    // onPanelShow twice.
    panel.onRegisterEvent();
    auto* bus = rig.facade->eventManager();
    bus->postEvent(app::TAQOPlayerEvent::hidePanel);
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_TRUE(rig.takeEvents().empty()) << "hiding a hidden panel changes nothing";
    bus->postEvent(app::TAQOPlayerEvent::showPanel);
    EXPECT_FALSE(panel.isPanelHidden);
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelShow"})) << "registered once";
    // The repeated showPanel comes at 3000 ms and does not restart the timer: the panel goes 2000
    // ms later, five seconds after it was first shown.
    rig.advance(3000);
    bus->postEvent(app::TAQOPlayerEvent::showPanel);
    rig.advance(2000);
    EXPECT_TRUE(panel.isPanelHidden) << "a shown panel keeps its timer";
    rig.takeEvents();
    bus->postEvent(app::TAQOPlayerEvent::showPanel);
    // A hide from the bus is silent, unlike the hide by tap or by timer, which sends onPanelHide.
    bus->postEvent(app::TAQOPlayerEvent::hidePanel);
    EXPECT_TRUE(panel.isPanelHidden);
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelShow"})) << "hidePanel sends nothing";

    // onDestroy forces the opacity to 0 and marks the model destroyed; a later onInit clears the
    // mark.
    panel.videoEventListener({"onDestroy", {}});
    EXPECT_DOUBLE_EQ(panel.opacityAt(rig.clock->nowMs() + 1000), 0.0);
    EXPECT_TRUE(panel.isDestroyed);
    panel.videoEventListener({"onInit", {}});
    EXPECT_FALSE(panel.isDestroyed);
}

TEST(Spinners, StartLoadingShowsOnlyAfterHalfASecond) {
    WidgetRig rig;
    app::LoadingInitModel spinner(rig.context());
    spinner.videoEventListener({"onStartLoading", {}});
    rig.advance(499);
    // The answer depends on two things, the model's own loading flag, set after 500 ms, and the
    // player value passed in.
    EXPECT_FALSE(spinner.showsSpinner(rig.facade->player()->value()));
    rig.advance(1);
    EXPECT_TRUE(spinner.showsSpinner(rig.facade->player()->value()));
    spinner.videoEventListener({"onInit", {}});
    EXPECT_FALSE(spinner.isLoadingShown);

    // A load done within 500 ms: the known duration keeps it away.
    spinner.videoEventListener({"onStartLoading", {}});
    // 300 + 300 = 600 ms takes the clock past the 500 ms limit, so the check below covers a delay
    // that runs out after onInit has come.
    rig.advance(300);
    spinner.videoEventListener({"onInit", {}});
    rig.setValue({.duration = std::chrono::seconds(10)});
    rig.advance(300);
    EXPECT_FALSE(spinner.showsSpinner(rig.facade->player()->value()));

    app::VideoPlayerValue buffering;
    buffering.isBuffering = true;
    buffering.percent = 37;
    EXPECT_EQ(app::bufferingText(buffering), std::optional<std::string>("37%"));
    // A default value is not buffering, so there is no text at all, not "0%".
    EXPECT_EQ(app::bufferingText({}), std::nullopt);
}

TEST(Overlays, CentreIconAndErrorTexts) {
    app::VideoPlayerValue value;
    EXPECT_EQ(app::centreIcon(value), std::nullopt) << "no duration yet";
    value.duration = std::chrono::seconds(3);
    // The icon shows what a press will do: play while paused, stop while playing.
    EXPECT_EQ(app::centreIcon(value), std::optional<std::string>("assets/images/playFilled.svg"));
    value.isPlaying = true;
    EXPECT_EQ(app::centreIcon(value), std::optional<std::string>("assets/images/stopFilled.svg"));
    // Buffering wins over playing, so no icon is drawn then.
    value.isBuffering = true;
    EXPECT_EQ(app::centreIcon(value), std::nullopt);

    struct Case {
        std::optional<app::ErrorInfo> error;
        const char* text;
    };
    // The vps error is the one that adds its number to the text. The net and player errors drop
    // theirs, and a missing error gets the same general text.
    const Case cases[] = {
        {app::ErrorInfo{app::ErrorType::vps, 100}, "播放出错，刷新重试(100)"},
        {app::ErrorInfo{app::ErrorType::net, 7}, "播放出错，刷新重试"},
        {app::ErrorInfo{app::ErrorType::player, 5}, "播放出错，刷新重试"},
        {std::nullopt, "播放出错，刷新重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::errorText(c.error), c.text);
}

TEST(Overlays, CentreButtonSendsTheClickThenActs) {
    WidgetRig rig;
    rig.setValue({.duration = std::chrono::seconds(3)});
    // The click event names the action, chosen from the state before the press: "play" when paused
    // and "pause" when playing.
    app::centrePlayOrPause(rig.context());
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelClick \"play\""}));
    EXPECT_TRUE(rig.facade->player()->value().isPlaying);
    app::centrePlayOrPause(rig.context());
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelClick \"pause\""}));
    EXPECT_FALSE(rig.facade->player()->value().isPlaying);
}

// A connectivity service the test drives.
struct ScriptedConnectivity final : app::ConnectivityMonitor {
    explicit ScriptedConnectivity(std::shared_ptr<embedding::MainThread> main) : main(std::move(main)) {}
    // The answer arrives through the main thread, so a test has to settle before a new notice
    // model knows the starting network.
    app::Future<app::Connectivity> check() override { return app::Future<app::Connectivity>::ready(main, current); }
    int subscribe(std::function<void(app::Connectivity)> onChange) override {
        // The id handed out is the key used here; next moves on in the return, so ids start at 1
        // and are not reused after an unsubscribe.
        listeners[next] = std::move(onChange);
        return next++;
    }
    void unsubscribe(int id) override { listeners.erase(id); }
    void change(app::Connectivity to) {
        // Set before the listeners run, so a check() made by one of them gives the new network.
        current = to;
        // Listeners run inside this loop over the map, so they must not unsubscribe from within
        // the call.
        for (auto& [id, l] : listeners) l(to);
    }
    std::shared_ptr<embedding::MainThread> main;
    app::Connectivity current = app::Connectivity::wifi;
    std::map<int, std::function<void(app::Connectivity)>> listeners;
    int next = 1;
};

TEST(NetNotice, MobileNoticeOncePerProcessForTwoSeconds) {
    WidgetRig rig;
    // The ledger stands for the process: models given the same one share a single mobile notice,
    // and a new one starts afresh.
    app::MobileNoticeLedger ledger;
    auto net = std::make_shared<ScriptedConnectivity>(rig.main);
    net->current = app::Connectivity::mobile;
    {
        // The block ends the model's life before the listener check below, which tests that the
        // model unsubscribes when destroyed.
        app::NetNoticeModel notice(rig.context(), net, ledger);
        rig.settle();
        EXPECT_TRUE(notice.isNoticeShown);
        rig.advance(1999);
        EXPECT_TRUE(notice.isNoticeShown);
        rig.advance(1);
        EXPECT_FALSE(notice.isNoticeShown);
    }
    EXPECT_TRUE(net->listeners.empty()) << "the overlay unsubscribes";
    // A later player in the same process, on wifi, then mobile: nothing.
    net->current = app::Connectivity::wifi;
    // The ledger has already been used up, so the change to mobile sets noticeRequested but shows
    // nothing.
    app::NetNoticeModel later(rig.context(), net, ledger);
    rig.settle();
    net->change(app::Connectivity::mobile);
    EXPECT_FALSE(later.isNoticeShown);
    EXPECT_TRUE(later.noticeRequested);

    // A fresh process, starting on wifi: the change shows it once.
    app::MobileNoticeLedger fresh;
    net->current = app::Connectivity::wifi;
    app::NetNoticeModel first(rig.context(), net, fresh);
    rig.settle();
    EXPECT_FALSE(first.isNoticeShown);
    // No settle is needed here: change() calls the model's listener directly, and the notice is up
    // when it returns.
    net->change(app::Connectivity::mobile);
    EXPECT_TRUE(first.isNoticeShown);
    EXPECT_EQ(app::connectivityFromText("mobile"), app::Connectivity::mobile);
    EXPECT_EQ(app::connectivityFromText("bogus"), app::Connectivity::unknown);
}

TEST(MorePanel, ShowingHidesTheToolPanelBesideIt) {
    WidgetRig rig;
    auto panel = std::make_shared<app::ToolPanelWidget>();
    panel->widgetID = "widgetToolPanelWidget";
    auto inner = std::make_shared<app::SelvoBaseWidget>();
    // The inner widget bears the same id as its parent on purpose. It is this sibling of the more
    // panel, not the parent, that the test expects to be hidden and shown.
    inner->widgetID = "widgetToolPanelWidget";
    auto more = std::make_shared<app::SelvoBaseWidget>("TAQOMoreWidget");
    more->widgetID = "widgetMore";
    // parentWidget gets a raw pointer, so panel has to outlive its use by the children.
    more->parentWidget = panel.get();
    inner->parentWidget = panel.get();
    panel->subWidgets = std::vector<std::shared_ptr<app::SelvoBaseWidget>>{inner, more};
    app::MoreModel model(rig.context(), *more);
    EXPECT_TRUE(more->isInternalHidden);
    model.onRegisterEvent();
    // The second registration must leave one listener, as the count below checks.
    model.onRegisterEvent();
    EXPECT_EQ(rig.facade->eventManager()->listenerCount(std::string("showMore")), 1u);
    rig.facade->eventManager()->postEvent(std::string("showMore"));
    EXPECT_FALSE(more->isInternalHidden);
    EXPECT_TRUE(inner->isInternalHidden);
    // Hiding the more panel also brings back the tool panel that showing it had hidden.
    model.hideMore();
    EXPECT_TRUE(more->isInternalHidden);
    EXPECT_FALSE(inner->isInternalHidden);
    EXPECT_EQ(app::MoreModel::buttons().size(), 6u);
}

// The pages as the more panel sees them: what was pushed and popped.
class HandPages final : public app::OverlayNavigator {
public:
    // The list holds shared pointers, so a recorded play stays alive until pushed is cleared.
    void pushPluginPage(std::shared_ptr<app::SelvoPlayerController> play) override { pushed.push_back(play); }
    bool pop() override {
        ++pops;
        return true;
    }
    std::vector<std::shared_ptr<app::SelvoPlayerController>> pushed;
    int pops = 0;
};

// "续播视频" hides the panel (showing the tool panel beside it again) and
// pushes a page for this play; "退出" closes the page; the first three
// buttons and an unknown text do nothing.
TEST(MorePanel, ButtonsHidePushAPageForThePlayAndLeave) {
    WidgetRig rig;
    auto panel = std::make_shared<app::ToolPanelWidget>();
    panel->widgetID = "widgetToolPanelWidget";
    auto inner = std::make_shared<app::SelvoBaseWidget>();
    inner->widgetID = "widgetToolPanelWidget";
    auto more = std::make_shared<app::SelvoBaseWidget>("TAQOMoreWidget");
    more->widgetID = "widgetMore";
    more->parentWidget = panel.get();
    inner->parentWidget = panel.get();
    panel->subWidgets = std::vector<std::shared_ptr<app::SelvoBaseWidget>>{inner, more};
    auto pages = std::make_shared<HandPages>();
    auto context = rig.context();
    // The rig's context comes without a navigator, so it is set here before the model is built
    // from it.
    context.navigator = pages;
    app::MoreModel model(context, *more);

    struct Case {
        std::string button;
        bool known;
        bool hidesPanel;
        size_t pushed;
        int pops;
    };
    // "隐藏" and "续播视频" hide the panel, while "退出" pops a page and leaves the panel as it is. The
    // last row is a text that press() doesn't know: it returns false and changes nothing.
    const std::vector<Case> cases{
        {"分享", true, false, 0, 0},  {"gif录制", true, false, 0, 0}, {"截图分享", true, false, 0, 0},
        {"隐藏", true, true, 0, 0},   {"续播视频", true, true, 1, 0}, {"退出", true, false, 0, 1},
        {"继续", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // The pages and the model serve all rows, so the counts start again from zero for each
        // one.
        pages->pushed.clear();
        pages->pops = 0;
        // Two of the rows leave the panel hidden, so it is shown again before each press.
        model.showMore();
        ASSERT_TRUE(inner->isInternalHidden);
        // The return value says whether the text is known, not whether something happened: the
        // first three rows return true and do nothing.
        EXPECT_EQ(model.press(c.button), c.known);
        EXPECT_EQ(more->isInternalHidden, c.hidesPanel);
        EXPECT_EQ(inner->isInternalHidden, !c.hidesPanel);
        ASSERT_EQ(pages->pushed.size(), c.pushed);
        if (c.pushed == 1) {
            EXPECT_EQ(pages->pushed[0], rig.facade) << "the page is for this play";
        }
        EXPECT_EQ(pages->pops, c.pops);
    }
}

// Without a page stack, or once the play is gone, the buttons still hide
// the panel and push nothing.
TEST(MorePanel, ButtonsWithoutPagesOrPlayOnlyHide) {
    WidgetRig rig;
    auto more = std::make_shared<app::SelvoBaseWidget>("TAQOMoreWidget");
    more->widgetID = "widgetMore";
    // This context has no navigator. Both buttons below still count as known and return true.
    app::MoreModel alone(rig.context(), *more);
    alone.showMore();
    EXPECT_TRUE(alone.press("续播视频"));
    EXPECT_TRUE(more->isInternalHidden);
    EXPECT_TRUE(alone.press("退出"));

    auto pages = std::make_shared<HandPages>();
    // The empty weak pointer stands for a play that has gone. A navigator is given, so the missing
    // play is what keeps the page from being pushed.
    app::OverlayContext gone{std::weak_ptr<app::SelvoPlayerController>{}, [] {}, pages};
    auto other = std::make_shared<app::SelvoBaseWidget>("TAQOMoreWidget");
    app::MoreModel orphan(gone, *other);
    orphan.showMore();
    EXPECT_TRUE(orphan.press("续播视频"));
    EXPECT_TRUE(other->isInternalHidden);
    EXPECT_TRUE(pages->pushed.empty());
}

TEST(Toast, FailsWithoutAnOverlayAndGoesAfterTwoSeconds) {
    WidgetRig rig;
    // The overlay is registered on the class and not on an object, so one left by other code is
    // cleared before the refusal is tested.
    app::CustomToast::registerOverlay(nullptr, nullptr);
    auto refused = app::CustomToast::show("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "noOverlay");
    auto toasts = std::make_shared<ToastRecorder>();
    // The toast needs a clock as well as an overlay, as its two seconds run on the clock given
    // here.
    app::CustomToast::registerOverlay(toasts, rig.clock);
    EXPECT_TRUE(app::CustomToast::show("工具栏已上锁"));
    EXPECT_EQ(toasts->texts(), (std::vector<std::string>{"工具栏已上锁"}));
    rig.advance(1999);
    EXPECT_EQ(toasts->texts().size(), 1u);
    rig.advance(1);
    EXPECT_TRUE(toasts->texts().empty());
}

// The full-screen layout with the lock's models on its overlays.
struct LockRig : WidgetRig {
    // The WidgetRig base is built first, so its clock and facade are ready for use here.
    LockRig() {
        app::CustomToast::registerOverlay(toasts, clock);
        top = BuildTree(app::getFullScreenConfig());
        control = FindWidget(top, {"widgetGesture", "widgetControlLock"});
        panel = control->getSubWidgetWithID("widgetToolPanelWidget");
        lockWidget = control->getSubWidgetWithID("widgetLock");
        lock = std::make_unique<app::LockModel>(context(), *lockWidget);
        // Without this the lock would not hear what lockScreen() sends.
        lock->onRegisterEvent();
        // 200,000 ms makes the position line easy to check: 50,000 ms is a quarter.
        setValue({.duration = std::chrono::milliseconds(200000)});
    }
    // True when the panel and all its children are hidden; one visible child is enough for false.
    bool barsHidden() const {
        for (const auto& child : *panel->subWidgets) {
            if (!child->isInternalHidden) return false;
        }
        return panel->isInternalHidden;
    }
    std::shared_ptr<ToastRecorder> toasts = std::make_shared<ToastRecorder>();
    std::vector<std::shared_ptr<app::SelvoBaseWidget>> top;
    std::shared_ptr<app::SelvoBaseWidget> control, panel, lockWidget;
    // Declared last, so it is destroyed before the widget it was built from.
    std::unique_ptr<app::LockModel> lock;
};

TEST(ScreenLock, LockHidesThePanelAndRefusesToLeave) {
    LockRig rig;
    // The centre widget hides itself before the lock, so that the unlock can be seen to show it
    // again along with the rest.
    rig.panel->getSubWidgetWithID("widgetCenter")->setInternalVisible(false);
    app::lockScreen(rig.context());
    EXPECT_TRUE(rig.lock->locked);
    EXPECT_FALSE(rig.lockWidget->isInternalHidden);
    EXPECT_TRUE(rig.barsHidden()) << "the whole panel, unlock button included";
    EXPECT_EQ(rig.toasts->texts(), (std::vector<std::string>{"工具栏已上锁"}));
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelClick \"lock\""}));

    // Three seconds outlast the first toast, so the one found below comes from mayLeave()
    // refusing.
    rig.advance(3000);
    EXPECT_FALSE(rig.lock->mayLeave());
    EXPECT_EQ(rig.toasts->texts(), (std::vector<std::string>{"工具栏已上锁"}));
    // The position line follows progress only while locked.
    rig.lock->videoEventListener({"onProgressUpdate", {{"position", Value(int64_t{50000})}}});
    // 50,000 of 200,000 ms gives 0.25.
    EXPECT_EQ(rig.lock->lineFraction(), std::optional<double>(0.25));

    rig.lock->unlock();
    EXPECT_FALSE(rig.lock->locked);
    EXPECT_TRUE(rig.lockWidget->isInternalHidden);
    EXPECT_FALSE(rig.panel->isInternalHidden);
    EXPECT_FALSE(rig.panel->getSubWidgetWithID("widgetCenter")->isInternalHidden)
        << "shown again although it had hidden itself";
    EXPECT_EQ(rig.takeEvents(), (Events{"onPanelClick \"unLock\""}));
    EXPECT_TRUE(rig.lock->mayLeave());
    // Unlocked, the lock ignores progress and keeps the position it last took while locked.
    rig.lock->videoEventListener({"onProgressUpdate", {{"position", Value(int64_t{90000})}}});
    EXPECT_EQ(rig.lock->position, std::chrono::milliseconds(50000));
}

TEST(ScreenLock, TapsFadeTheLockedOverlay) {
    LockRig rig;
    app::lockScreen(rig.context());
    const int64_t t0 = rig.clock->nowMs();
    EXPECT_DOUBLE_EQ(rig.lock->opacityAt(t0), 1.0) << "locking starts no timer";
    // Locking left the overlay shown, so the first tap fades it out, over 400 ms.
    rig.lock->tap();
    EXPECT_TRUE(rig.lock->faded);
    EXPECT_DOUBLE_EQ(rig.lock->opacityAt(t0 + 400), 0.0);
    // While faded the padlock does not unlock: the tap fades in.
    rig.lock->unlock();
    EXPECT_TRUE(rig.lock->locked);
    EXPECT_FALSE(rig.lock->faded);
    // Pressing unlock on the faded overlay has shown it again and started its five-second timer.
    // These 2000 ms and the 3000 below reach that timer after a tap has already faded the overlay.
    rig.advance(2000);
    rig.lock->tap();
    EXPECT_TRUE(rig.lock->faded) << "a tap while shown fades at once";
    rig.advance(3000);
    EXPECT_TRUE(rig.lock->faded) << "the pending timer fires and leaves it faded";
    rig.lock->tap();
    EXPECT_FALSE(rig.lock->faded);
    rig.advance(4999);
    EXPECT_FALSE(rig.lock->faded);
    rig.advance(1);
    EXPECT_TRUE(rig.lock->faded) << "shown for 5 s after a tap";
    // Brings the overlay back first, because unlock() opens the lock only while the overlay is
    // shown.
    rig.lock->tap();
    rig.lock->unlock();
    EXPECT_FALSE(rig.lock->locked);

    // Zero duration: no position line.
    rig.setValue({.duration = Duration(0)});
    // There is no fraction to form with a duration of 0, so the result is nullopt.
    EXPECT_EQ(rig.lock->lineFraction(), std::nullopt);
}

TEST(Gestures, HorizontalDragMathsAndTheSeek) {
    WidgetRig rig;
    // Gives the player a texture id, without which its commands, the seek among them, would not be
    // sent.
    rig.openPlayer();
    rig.setValue({.duration = std::chrono::seconds(3725)});
    app::SelvoGestureModel gestures(rig.context());
    app::VideoGestureLayer layer(rig.platform, gestures.callbacks(), rig.main);
    EXPECT_DOUBLE_EQ(layer.progress, 0.0) << "starts from 0, not the position";
    layer.horizontalStart();
    EXPECT_TRUE(gestures.indicatorShown);
    // Half the width spans the whole range, so 250 of 1000 is a progress of 0.5. Half of 3725 s is
    // 1862.5, cut to 1862 s, which reads 31:02.
    layer.horizontalUpdate(250.0, 1000.0);
    ASSERT_TRUE(gestures.indicator);
    EXPECT_EQ(gestures.indicator->text, "31:02 / 1:02:05");
    EXPECT_EQ(gestures.seekTarget, std::optional<int64_t>(1862));
    layer.horizontalEnd();
    rig.settle();
    EXPECT_FALSE(gestures.indicatorShown);
    EXPECT_EQ(rig.facade->player()->value().position, std::chrono::seconds(1862)) << "seeks in whole seconds";

    // Half the width covers the range; the next drag continues.
    layer.horizontalStart();
    layer.horizontalUpdate(400.0, 1000.0);
    EXPECT_DOUBLE_EQ(layer.progress, 1.0);
    // Progress is clamped at each move and not at the end: 0.5 + 0.8 stops at 1, and 0.2 more
    // changes nothing. Then -1.0 leads to 0, where an unclamped sum would have ended at 0.5.
    layer.horizontalUpdate(100.0, 1000.0);
    EXPECT_DOUBLE_EQ(layer.progress, 1.0);
    layer.horizontalUpdate(-500.0, 1000.0);
    EXPECT_DOUBLE_EQ(layer.progress, 0.0);
    layer.horizontalEnd();

    // Changes between an end and the next start are ignored.
    gestures.callbacks().onProgressChange(0.7);
    // The drag has ended, so the 0.7 is dropped and the model keeps its 0.
    EXPECT_DOUBLE_EQ(gestures.progress, 0.0);
}

// A drag arrives as many small moves: ten moves of 8 px over 320 px are a
// quarter of the width, half the range, 30 s of 60 s, though the summed
// fraction is a hair below 0.5.
TEST(Gestures, ManySmallMovesReachTheSecondTheyAddUpTo) {
    WidgetRig rig;
    rig.openPlayer();
    rig.setValue({.duration = std::chrono::seconds(60)});
    app::SelvoGestureModel gestures(rig.context());
    app::VideoGestureLayer layer(rig.platform, gestures.callbacks(), rig.main);
    layer.horizontalStart();
    // One move is 8 / 320 * 2 = 0.05, and ten should make 0.5. The sum falls just short, so simply
    // cutting the product to whole seconds would give 29 and not 30.
    for (int i = 0; i < 10; ++i) layer.horizontalUpdate(8.0, 320.0);
    ASSERT_TRUE(gestures.indicator);
    EXPECT_EQ(gestures.indicator->text, "00:30 / 01:00");
    EXPECT_EQ(gestures.seekTarget, std::optional<int64_t>(30));
    layer.horizontalEnd();
    rig.settle();
    EXPECT_EQ(rig.facade->player()->value().position, std::chrono::seconds(30));
}

TEST(Gestures, DragBeforeTheDurationKeepsThePreviousTarget) {
    WidgetRig rig;
    app::SelvoGestureModel gestures(rig.context());
    app::VideoGestureLayer layer(rig.platform, gestures.callbacks(), rig.main);
    layer.horizontalStart();
    // No duration is known yet, so the fraction can't become a time: no indicator is made, no
    // target is set, and the end of the drag sends no seek.
    layer.horizontalUpdate(100.0, 1000.0);
    EXPECT_FALSE(gestures.indicator);
    layer.horizontalEnd();
    rig.settle();
    EXPECT_EQ(gestures.seekTarget, std::nullopt);
    EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "seekTo"), 0);

    struct Case {
        app::SlideType type;
        double value;
        const char* icon;
        const char* text;
    };
    // The max and min icons need exactly 1 and 0. A volume of 0.999 keeps the normal icon, and its
    // text is cut to 99%, not rounded up to 100%.
    const Case cases[] = {
        {app::SlideType::brightness, 1.0, "assets/images/player_hint_area_brightness_max.svg", "100%"},
        {app::SlideType::brightness, 0.0, "assets/images/player_hint_area_brightness_min.svg", "0%"},
        {app::SlideType::brightness, 0.5, "assets/images/player_hint_area_brightness_normal.svg", "50%"},
        {app::SlideType::volume, 0.999, "assets/images/player_hint_area_volume_normal.svg", "99%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::adjustIcon(c.type, c.value), c.icon);
        EXPECT_EQ(app::percentText(c.value), c.text);
    }
}

TEST(Gestures, NotImplementedBrightnessAndVolumeChangeNothing) {
    WidgetRig rig;
    for (const char* method :
         {"getCurrentVolumePercent", "getWinCurrentBrightness", "setBrightness", "setSystemVolume"})
        rig.answers[method] = [](embedding::MethodResult& r) { r.notImplemented(); };
    rig.setValue({.duration = std::chrono::seconds(60)});
    app::SelvoGestureModel gestures(rig.context());
    app::VideoGestureLayer layer(rig.platform, gestures.callbacks(), rig.main);
    // x = 100 lies in the left half and works the brightness, x = 900 in the right half and works
    // the volume.
    for (double x : {100.0, 900.0}) {
        layer.verticalStart(x, 1000.0);
        // One move comes before the failed fetch is delivered and one after it, so both orders are
        // covered.
        layer.verticalUpdate(-100.0, 500.0);
        rig.settle();
        layer.verticalUpdate(-100.0, 500.0);
        rig.settle();
        EXPECT_FALSE(gestures.indicatorShown) << x;
        EXPECT_FALSE(gestures.indicator) << x;
        layer.verticalEnd();
        rig.settle();
    }
    // -1 means that no level is known. Taken as a number, -1 plus the 0.4 of one move would clamp
    // to 0 and be sent as a real level.
    EXPECT_EQ(layer.volume, -1.0);
    EXPECT_EQ(layer.brightness, -1.0);
    EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "setBrightness"), 0) << "nothing set to 0";
    EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "setSystemVolume"), 0);
}

TEST(Gestures, UpdatesWaitForTheStartsFetch) {
    WidgetRig rig;
    // The volume request stays open until the test answers it, while the brightness is answered
    // straight away.
    rig.holds = {"getCurrentVolumePercent"};
    rig.answers["getWinCurrentBrightness"] = [](embedding::MethodResult& r) { r.success(Value(0.3)); };
    app::SelvoGestureModel gestures(rig.context());
    app::VideoGestureLayer layer(rig.platform, gestures.callbacks(), rig.main);
    // Exactly half the width is the right half: the volume.
    layer.verticalStart(500.0, 1000.0);
    EXPECT_TRUE(layer.rightHalf);
    rig.settle();
    layer.verticalUpdate(-50.0, 500.0);  // +0.2
    rig.settle();
    EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "setSystemVolume"), 0) << "held";
    // The waiting move is applied now: 0.6 + 50 / 500 * 2 = 0.8.
    rig.answer("getCurrentVolumePercent", [](embedding::MethodResult& r) { r.success(Value(0.6)); });
    rig.settle();
    EXPECT_DOUBLE_EQ(layer.volume, 0.8) << "applied to the fetched value, not to -1";
    // The brightness was fetched too, but a drag on the right half leaves it as it was.
    EXPECT_DOUBLE_EQ(layer.brightness, 0.3);
    EXPECT_TRUE(gestures.indicatorShown);
    ASSERT_TRUE(gestures.indicator);
    EXPECT_EQ(gestures.indicator->text, "80%");
    EXPECT_EQ(gestures.indicator->icon, std::optional<std::string>("assets/images/player_hint_area_volume_normal.svg"));
    // This move is worth 2.0, so the volume stops at 1.
    layer.verticalUpdate(-500.0, 500.0);
    rig.settle();
    EXPECT_DOUBLE_EQ(layer.volume, 1.0);
    layer.verticalEnd();
    rig.settle();
    EXPECT_FALSE(layer.rightHalf);
    EXPECT_FALSE(gestures.indicatorShown);
}

TEST(Gestures, PercentRevealsOncePerChange) {
    WidgetRig rig;
    rig.setValue({.duration = std::chrono::seconds(60), .isBuffering = true, .percent = int64_t{40}});
    app::PercentModel percent(rig.context());
    // The rig may already have timers running, so the test counts from here and not from zero.
    const size_t before = rig.clock->activeTimers();
    percent.videoEventListener({"onBufferPercent", {}});
    percent.videoEventListener({"onBufferPercent", {}});
    EXPECT_EQ(rig.clock->activeTimers(), before + 1) << "one reveal for one percentage";
    rig.advance(499);
    EXPECT_EQ(percent.text(), std::nullopt);
    rig.advance(1);
    EXPECT_EQ(percent.text(), std::optional<std::string>("40%"));
    // The text goes at once when buffering ends, with no delay like the 500 ms before it appears.
    percent.videoEventListener({"onBufferEnd", {}});
    EXPECT_EQ(percent.text(), std::nullopt);
    // The percentage is now 50, but the play is marked completed, so lastPercent has to stay at
    // 40.
    rig.setValue({.completed = true, .percent = int64_t{50}});
    percent.videoEventListener({"onBufferStart", {}});
    EXPECT_EQ(percent.lastPercent, std::optional<int64_t>(40)) << "a completed play is not read";
}

}  // namespace
}  // namespace apptest
