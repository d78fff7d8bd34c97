/*
 * Draws the player's controls and notices as one painted Qt Quick item and turns mouse input into
 * calls on their models. attach() builds the overlay widgets, creates models by widget id and
 * wires player events to them; paint() walks the same widget tree and draws by id. computeHits()
 * gives the rectangles used for both drawing and tapping, so most controls are hit where they
 * appear. Toasts and connectivity are shared by the whole process, and installAppServices() has to
 * run before an item is constructed for that item to join the toast list.
 */
#include "app/lib/selvo_video_widget.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickPaintedItem>
#include <QSvgRenderer>
#include <QTimer>

#include <algorithm>
#include <any>
#include <cstdio>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/api/geometry.h"
#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/component/barrage/barrage.h"
#include "app/lib/component/barrage/barrage_config.h"
#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_state.h"
#include "app/lib/component/gesture/gesture.h"
#include "app/lib/component/widgets/bars.h"
#include "app/lib/component/widgets/fade.h"
#include "app/lib/component/widgets/lock.h"
#include "app/lib/component/widgets/panels.h"
#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/messenger.h"

namespace app {

namespace {

QColor argb(uint32_t c) { return QColor::fromRgba(c); }

// Our icons, drawn once per name.
QSvgRenderer* icon(const std::string& name) {
    // Renderers stay until the process ends. A name without a usable resource is cached too, as an
    // invalid renderer that drawIcon() skips.
    static std::map<std::string, std::unique_ptr<QSvgRenderer>> cache;
    auto& renderer = cache[name];
    if (!renderer) renderer = std::make_unique<QSvgRenderer>(QString(":/") + QString::fromStdString(name));
    return renderer.get();
}

void drawIcon(QPainter& p, const std::string& name, const QRectF& box) {
    if (auto* r = icon(name); r->isValid()) r->render(&p, box);
}

void drawText(QPainter& p, const QRectF& box, const std::string& text, double size, QColor color,
              int flags = Qt::AlignCenter) {
    QFont font = p.font();
    // The size is cut to whole pixels, and the font and pen stay set on the painter afterwards.
    // Text wider than the box ends in an ellipsis.
    font.setPixelSize(static_cast<int>(size));
    p.setFont(font);
    p.setPen(color);
    const QString s = QString::fromStdString(text);
    p.drawText(box, flags, QFontMetricsF(font).elidedText(s, Qt::ElideRight, box.width()));
}

double textWidth(QPainter& p, const std::string& text, double size) {
    QFont font = p.font();
    // Same whole-pixel size as in drawText(), so a box measured here fits the text drawn later.
    font.setPixelSize(static_cast<int>(size));
    return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text));
}

void drawSpinner(QPainter& p, QPointF centre, int64_t nowMs) {
    p.save();
    QPen pen(Qt::white, 4.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // One turn per second: at 1250 ms the rest is 250, which gives 90 degrees. Qt counts arcs in
    // sixteenths of a degree, counter-clockwise, so the negative start turns the arc clockwise.
    const int start = static_cast<int>((nowMs % 1000) * 360 / 1000);
    p.drawArc(QRectF(centre.x() - 18, centre.y() - 18, 36, 36), -start * 16, 270 * 16);
    p.restore();
}

// The slider as its painter draws it, in a box with 2 of margin each side.
void drawSlider(QPainter& p, const QRectF& box, double progress, bool dragging) {
    const QRectF canvas = box.adjusted(2, 0, -2, 0);
    const auto g = sliderGeometry(progress, {canvas.width(), canvas.height()}, dragging);
    p.save();
    // sliderGeometry() is given just a size and works from a zero origin, hence the shift;
    // restore() takes it back.
    p.translate(canvas.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(argb(SliderColors::trackColor));
    p.drawRoundedRect(QRectF(0, g.top, canvas.width(), g.bottom - g.top), g.cornerRadius, g.cornerRadius);
    p.setBrush(argb(SliderColors::playedColor));
    p.drawRoundedRect(QRectF(0, g.top, g.playedRight, g.bottom - g.top), g.cornerRadius, g.cornerRadius);
    p.setBrush(QColor(255, 255, 255, 20));
    p.drawEllipse(QPointF(g.thumbX, g.thumbY), g.haloRadius, g.haloRadius);
    p.setBrush(argb(SliderColors::thumbColor));
    p.drawEllipse(QPointF(g.thumbX, g.thumbY), g.thumbRadius, g.thumbRadius);
    p.restore();
}

// The toasts of the app, shown by every overlay item.
class QtToastOverlay final : public ToastOverlay {
public:
    void insert(int id, const std::string& text) override {
        // Inserting an id that is already shown replaces its text.
        texts[id] = text;
        refreshAll();
    }
    void remove(int id) override {
        texts.erase(id);
        refreshAll();
    }
    void refreshAll() {
        for (auto& item : items) {
            // The QPointer turns null once its item is destroyed, so a closed page is skipped.
            if (item) item->update();
        }
    }
    std::map<int, std::string> texts;
    std::vector<QPointer<QQuickItem>> items;
};

// Returns the pointer itself by reference so that installAppServices() can fill it; it is null
// until then.
std::shared_ptr<QtToastOverlay>& toastOverlay() {
    static std::shared_ptr<QtToastOverlay> overlay;
    return overlay;
}

// The runner's connectivity service ("check" on its channel); it serves
// no change stream.
class ChannelConnectivity final : public ConnectivityMonitor {
public:
    explicit ChannelConnectivity(embedding::Messenger& messenger) : _messenger(messenger) {}
    Future<Connectivity> check() override {
        // The completer is copied into the reply handler and fulfils the returned future later. A
        // failed call, or a reply that is not text, completes it as unknown, so the caller still
        // gets an answer.
        Completer<Connectivity> done(_messenger.mainThreadPtr());
        _messenger.invoke(std::string(embedding::kChannelPrefix) + "/networkMonitor", {"check", {}},
                          [done](const embedding::MethodReply& reply) mutable {
                              const std::string* text = reply.value.asString();
                              done.complete(reply.kind == embedding::MethodReply::Kind::kSuccess && text
                                                ? connectivityFromText(*text)
                                                : Connectivity::unknown);
                          });
        return done.future();
    }
    int subscribe(std::function<void(Connectivity)>) override { return 0; }
    void unsubscribe(int) override {}

private:
    // Not owned: the messenger must outlive this monitor.
    embedding::Messenger& _messenger;
};

std::shared_ptr<ConnectivityMonitor>& connectivity() {
    static std::shared_ptr<ConnectivityMonitor> monitor;
    return monitor;
}

// Rectangles in item coordinates. One that the current mode does not set stays empty and contains
// no point, so that control cannot be hit.
struct Hit {
    QRectF slider, fullScreen, centre, play, exit, back, unlock, lock, refresh;
};

// Passes the virtual calls of the base state on to two functions, which wire() fills with the
// handling for the widget's id.
class OverlayState final : public SelvoBaseWidgetState {
public:
    using SelvoBaseWidgetState::SelvoBaseWidgetState;
    std::function<void(const VideoStateEvent&)> events;
    std::function<void()> registers;
    void videoEventListener(const VideoStateEvent& event) override {
        if (events) events(event);
    }
    void onRegisterEvent() override {
        if (registers) registers();
    }
};

class SelvoVideoWidgetItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qint64 textureId READ textureId NOTIFY changed)
    Q_PROPERTY(bool showsVideo READ showsVideo NOTIFY changed)

public:
    explicit SelvoVideoWidgetItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {
        setAcceptedMouseButtons(Qt::LeftButton);
        setAntialiasing(true);
        // About 60 repaints a second while the timer runs.
        _frame.setInterval(16);
        connect(&_frame, &QTimer::timeout, this, [this] { update(); });
        if (auto& toasts = toastOverlay()) toasts->items.push_back(this);
    }
    ~SelvoVideoWidgetItem() override { detach(); }

    void attach(std::shared_ptr<SelvoPlayerController> facade, VideoWidgetHost host);
    // Leaving is refused only by a lock overlay; without one the answer is yes.
    bool mayLeave() { return !_lock || _lock->mayLeave(); }

    qint64 textureId() const {
        auto player = _facade ? _facade->player() : nullptr;
        return player ? player->textureId().value_or(0) : 0;
    }
    bool showsVideo() const {
        auto player = _facade ? _facade->player() : nullptr;
        // Becomes true with the first decoded frame, so QML does not show an empty texture before
        // it.
        return player && player->value().isFirstFrame;
    }
    void paint(QPainter* painter) override;

signals:
    void changed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // A quick second tap is a tap too.
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // A press starts as `none` and takes one of the other kinds at most once; it keeps that kind
    // until release.
    enum class Drag { none, slider, horizontal, vertical, swallowed };

    void detach();
    void build(const std::shared_ptr<SelvoBaseWidget>& widget);
    void wire(OverlayState& state);
    void paintWidget(QPainter& p, const SelvoBaseWidget& widget, double opacity);
    void paintContent(QPainter& p, const SelvoBaseWidget& widget);
    void paintToasts(QPainter& p);
    void computeHits();
    void tap(QPointF at);
    // For changes that also concern QML, which rereads the texture id and visibility; a plain
    // update() just repaints.
    void refresh() {
        emit changed();
        update();
    }
    int64_t now() const { return _clock ? _clock->nowMs() : 0; }
    // Points into the player, so use it at once and do not store it; null means there is no
    // player.
    const VideoPlayerValue* value() const {
        auto player = _facade ? _facade->player() : nullptr;
        return player ? &player->value() : nullptr;
    }
    bool panelShown() const { return _panel && !_panel->isPanelHidden && !_panel->isDestroyed; }
    bool locked() const { return _lock && _lock->locked; }
    std::optional<PlayerState> playerState() const {
        return _facade ? _facade->store().state().playerState : std::nullopt;
    }

    std::shared_ptr<SelvoPlayerController> _facade;
    std::shared_ptr<AppClock> _clock;
    VideoWidgetHost _host;
    OverlayContext _context;
    Layout _layout;
    std::vector<std::shared_ptr<SelvoBaseWidget>> _top;
    std::unique_ptr<ToolPanelModel> _panel;
    std::unique_ptr<BottomBarModel> _bar;
    ProgressSliderModel _slider;
    std::unique_ptr<LoadingInitModel> _loadingInit;
    std::unique_ptr<PercentModel> _percent;
    std::unique_ptr<LockModel> _lock;
    std::unique_ptr<SelvoGestureModel> _gesture;
    std::unique_ptr<VideoGestureLayer> _gestureLayer;
    std::unique_ptr<NetNoticeModel> _net;
    std::unique_ptr<BrightnessKeeper> _brightness;
    std::unique_ptr<BarrageViewModel> _barrage;
    std::unique_ptr<BarrageWallLayer> _wall;
    std::vector<BarrageWallLayer::Placed> _placed;
    std::vector<std::unique_ptr<OverlayState>> _states;
    std::vector<QPointer<QQuickItem>> _placeholders;  // of overlays whose build failed
    Hit _hit;
    QPointF _pressAt, _lastAt;
    Drag _drag = Drag::none;
    // Set during a paint by whatever is still moving, then used to run or stop `_frame`.
    bool _animating = false;
    QTimer _frame;  // repaints while something moves; last, as it calls into the item
};

// Takes attach() apart in order of dependency: the states go first because their handlers reach
// the models, the models follow, and the facade goes last. With nothing attached it has no effect,
// which is why attach() can begin with it.
void SelvoVideoWidgetItem::detach() {
    // A placeholder that something else already deleted reads as null here, and deleting null does
    // nothing.
    for (auto& placeholder : _placeholders) delete placeholder.data();
    _placeholders.clear();
    _states.clear();
    _wall.reset();
    _barrage.reset();
    _brightness.reset();
    _net.reset();
    _gestureLayer.reset();
    _gesture.reset();
    _lock.reset();
    _percent.reset();
    _loadingInit.reset();
    _bar.reset();
    _panel.reset();
    _top.clear();
    _layout.clear();
    _facade.reset();
}

void SelvoVideoWidgetItem::attach(std::shared_ptr<SelvoPlayerController> facade, VideoWidgetHost host) {
    detach();
    _facade = std::move(facade);
    _host = std::move(host);
    if (!_facade) return;
    _clock = _facade->deps().clock;
    // Copies of the context go into the models and states, so its callback checks that the item
    // still exists.
    QPointer<SelvoVideoWidgetItem> self(this);
    _context = OverlayContext{_facade, [self] {
                                  if (self) self->refresh();
                              }};
    _layout = _host.fullScreen ? getFullScreenConfig() : normalConfig();
    for (auto& node : _layout) {
        // Has to run before `node->widget` is read on the next line.
        node->initWidget(nullptr, _facade);
        _top.push_back(node->widget);
    }
    for (auto& widget : _top) build(widget);
    // Started after every widget was built, so an event raised here finds its model even if that
    // belongs to a later overlay.
    for (auto& state : _states) state->didChangeDependencies();
    if (_bar) _bar->attach();
    _slider.onChanged = [this](double v) { _bar->onChanged(v); };
    _slider.onChangeEnd = [this](double v) { _bar->onChangeEnd(v); };
    refresh();
}

void SelvoVideoWidgetItem::build(const std::shared_ptr<SelvoBaseWidget>& widget) {
    // A failed overlay gets no model and no state, and its children are not built either.
    if (widget->buildFailed) {
        // The monitor's placeholder stands where the overlay would be.
        if (auto* const* item = std::any_cast<QQuickItem*>(&widget->errorPlaceholder); item && *item) {
            (*item)->setParent(this);
            (*item)->setParentItem(this);
            (*item)->setSize(size());
            // Remembered so that detach() can delete it before another play is attached.
            _placeholders.emplace_back(*item);
        }
        return;
    }
    const std::string& id = widget->widgetID;
    if (id == "widgetToolPanelWidget") _panel = std::make_unique<ToolPanelModel>(_context);
    // Both bottom bars use the same `_bar`; if a layout held both, the later one would replace the
    // earlier.
    if (id == "widgetMiniBottomBar" || id == "widgetFullBottomBar") _bar = std::make_unique<BottomBarModel>(_context);
    if (id == "widgetLoadingInit") _loadingInit = std::make_unique<LoadingInitModel>(_context);
    if (id == "widgetPercent") _percent = std::make_unique<PercentModel>(_context);
    if (id == "widgetLock") _lock = std::make_unique<LockModel>(_context, *widget);
    if (id == "widgetGesture") {
        // Made before the gesture layer, which takes its callbacks from this model; detach()
        // removes them in the opposite order.
        _gesture = std::make_unique<SelvoGestureModel>(_context);
        _gestureLayer =
            std::make_unique<VideoGestureLayer>(_facade->deps().platform, _gesture->callbacks(), _facade->deps().main);
    }
    if (id == "widgetNet") {
        _net = std::make_unique<NetNoticeModel>(_context, connectivity());
    }
    if (id == "widgetBrightness") {
        QPointer<SelvoVideoWidgetItem> self(this);
        _brightness = std::make_unique<BrightnessKeeper>(_context, [self] {
            // A request to leave passes through the lock first, and it needs a host that supplied
            // `leavePage`.
            if (self && self->mayLeave() && self->_host.leavePage) self->_host.leavePage();
        });
    }
    auto state = std::make_unique<OverlayState>(widget, _context);
    if (id == "widgetBarrage") {
        // The controller comes from the state, so the state has to exist first. If the cast fails,
        // the view model gets a null controller and no wall is made, and painting then draws no
        // bullets.
        auto controller = std::dynamic_pointer_cast<BarrageController>(state->subController);
        _barrage = std::make_unique<BarrageViewModel>(_context, controller, reinterpret_cast<intptr_t>(this));
        if (controller) {
            _wall = std::make_unique<BarrageWallLayer>(controller->barrageWallController(), _clock, nullptr,
                                                       WallOptions{}, [this] { update(); });
        }
    }
    wire(*state);
    _states.push_back(std::move(state));
    if (widget->subWidgets) {
        // Children are built after their parent, the same order in which paintWidget() visits
        // them.
        for (auto& child : *widget->subWidgets) build(child);
    }
}

void SelvoVideoWidgetItem::wire(OverlayState& state) {
    // Copied, because the handlers keep the id for as long as the state lives.
    const std::string id = state.widget().widgetID;
    // Each handler tests its model when an event arrives, not when it is wired. Capturing `this`
    // relies on detach() dropping the states before the item goes.
    state.events = [this, id](const VideoStateEvent& e) {
        if (id == "widgetToolPanelWidget" && _panel) _panel->videoEventListener(e);
        if ((id == "widgetMiniBottomBar" || id == "widgetFullBottomBar") && _bar) _bar->videoEventListener(e);
        if (id == "widgetLoadingInit" && _loadingInit) _loadingInit->videoEventListener(e);
        if (id == "widgetPercent" && _percent) _percent->videoEventListener(e);
        if (id == "widgetLock" && _lock) _lock->videoEventListener(e);
        if (id == "widgetBrightness" && _brightness) _brightness->videoEventListener(e);
        if (id == "widgetBarrage" && _barrage) _barrage->videoEventListener(e);
        // Player events can change the texture id or the first-frame flag, so QML is told as well;
        // the centre button just needs a repaint.
        if (id == "widgetIdPlayerWidget") refresh();
        if (id == "widgetCenter") update();
    };
    state.registers = [this, id] {
        if (id == "widgetToolPanelWidget" && _panel) _panel->onRegisterEvent();
        if (id == "widgetLock" && _lock) _lock->onRegisterEvent();
    };
}

// Works from the current size on each call, so painting and input agree after a resize without any
// stored layout.
void SelvoVideoWidgetItem::computeHits() {
    const double w = width();
    const double h = height();
    _hit = {};
    if (_host.fullScreen) {
        _hit.back = QRectF(11, 9, 32, 32);
        // In an 800 by 450 item the row starts at 400: play lies at (16, 409), exit at (752, 409),
        // and the slider runs from 24 to 776 above them.
        const double rowTop = h - 50;
        _hit.slider = QRectF(24, h - 66, w - 48, 16);
        _hit.play = QRectF(16, rowTop + 9, 32, 32);
        _hit.exit = QRectF(w - 16 - 32, rowTop + 9, 32, 32);
        _hit.unlock = QRectF(w - 16 - 32, h / 2 - 16, 32, 32);
        // Both icons share one place; tap() picks the meaning from the lock state before it looks
        // at the rectangles.
        _hit.lock = _hit.unlock;
    } else {
        _hit.fullScreen = QRectF(w - 16 - 28, h - 50 + 11, 28, 28);
        // The slider takes what the time text and the button leave.
        const double textRight = 16 + 110 + 5;
        // At a width of 375 the button starts at 331 and the text ends at 131, which leaves 331 -
        // 10 - 131 = 190. A very narrow item gets 0 instead of a negative width.
        _hit.slider = QRectF(textRight, h - 50, std::max(0.0, _hit.fullScreen.left() - 10 - textRight), 50);
    }
    _hit.centre = QRectF(w / 2 - 20, h / 2 - 20, 40, 40);
    _hit.refresh = QRectF(w / 2 - 16, h / 2 - 30, 32, 32);
}

void SelvoVideoWidgetItem::paint(QPainter* painter) {
    if (!_facade) return;
    computeHits();
    QPainter& p = *painter;
    p.setRenderHint(QPainter::Antialiasing);
    // Cleared before the walk, so the repaint timer stops after the first paint in which nothing
    // moves.
    _animating = false;
    for (auto& widget : _top) paintWidget(p, *widget, 1.0);
    paintToasts(p);
    // Painting may run on the render thread: the timer is the GUI thread's.
    QMetaObject::invokeMethod(
        this,
        [this, animating = _animating] {
            // Works on a copy of the flag, since another paint may change the member before this
            // runs. start() on a running timer would begin its interval again, hence the check.
            if (animating && !_frame.isActive()) _frame.start();
            if (!animating) _frame.stop();
        },
        Qt::QueuedConnection);
}

void SelvoVideoWidgetItem::paintWidget(QPainter& p, const SelvoBaseWidget& widget, double opacity) {
    if (widget.buildFailed) return;
    const std::string& id = widget.widgetID;
    if (id == "widgetToolPanelWidget" && _panel) {
        const double fade = _panel->opacityAt(now());
        if (fade > 0.0 && fade < 1.0) _animating = true;
        // Opacity is multiplied down the tree: a parent at 0.5 and a fade of 0.5 give the children
        // 0.25. At 0 the whole subtree is skipped.
        opacity *= fade;
        if (opacity <= 0.0) return;
    }
    if (id == "widgetLock" && _lock) {
        // While unlocked neither the lock overlay nor its children are drawn.
        if (!_lock->locked) return;
        const double fade = _lock->opacityAt(now());
        if (fade > 0.0 && fade < 1.0) _animating = true;
        opacity *= fade;
        if (opacity <= 0.0) return;
    }
    p.save();
    // setOpacity() replaces the painter's value and does not multiply it, so the product so far
    // has to be passed down as an argument.
    p.setOpacity(opacity);
    // This flag hides the widget's own content; its children are still painted below.
    if (!widget.isInternalHidden) paintContent(p, widget);
    p.restore();
    if (widget.subWidgets) {
        for (const auto& child : *widget.subWidgets) paintWidget(p, *child, opacity);
    }
    if (id == "widgetGesture" && _gesture && _gesture->indicator) {
        // The drag indicator lies over the gesture overlay's children.
        const auto& shown = *_gesture->indicator;
        const QRectF panel(width() / 2 - 80, height() / 2 - 60, 160, 120);
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 150));
        p.drawRoundedRect(panel, 8, 8);
        if (shown.icon) drawIcon(p, *shown.icon, QRectF(panel.center().x() - 20, panel.top() + 10, 40, 40));
        drawText(p, QRectF(panel.left(), panel.top() + 56, panel.width(), 26), shown.text, 18, Qt::white);
        const QRectF bar(panel.center().x() - 50, panel.top() + 94, 100, 4);
        p.setBrush(QColor(128, 128, 128));
        p.drawRect(bar);
        p.setBrush(Qt::white);
        // The share is limited to 0 to 1, so 0.25 fills 25 of the 100 pixels and 1.3 fills exactly
        // the bar.
        p.drawRect(QRectF(bar.left(), bar.top(), bar.width() * std::clamp(shown.bar, 0.0, 1.0), bar.height()));
        p.restore();
    }
}

void SelvoVideoWidgetItem::paintContent(QPainter& p, const SelvoBaseWidget& widget) {
    const std::string& id = widget.widgetID;
    const VideoPlayerValue* v = value();
    if (v == nullptr) return;
    const double w = width();
    const double h = height();
    // An unknown duration becomes 0, which further down keeps the slider from being drawn.
    const int64_t durationMs = v->duration ? v->duration->count() / 1000 : 0;
    if (id == "widgetTopMask" || id == "widgetBottomMask") {
        const bool top = id == "widgetTopMask";
        const double mh = 50.0;
        const QRectF box = top ? QRectF(0, 0, w, mh) : QRectF(0, h - mh, w, mh);
        // The gradient runs from top to bottom in both masks; the swapped stops put the dark end
        // at the outer edge of the item each time.
        QLinearGradient shade(box.topLeft(), box.bottomLeft());
        shade.setColorAt(top ? 1.0 : 0.0, argb(0x00000000));
        shade.setColorAt(top ? 0.0 : 1.0, argb(0x4D000000));
        p.fillRect(box, shade);
    } else if (id == "widgetTopBar" || id == "widgetFullTopBar") {
        // The title waits for a known duration; a store without a source gives an empty title.
        if (!v->duration) return;
        const auto& source = _facade->store().state().source;
        const std::string title = source ? source->title : std::string();
        double left = 10;
        if (id == "widgetFullTopBar") {
            drawIcon(p, "assets/images/arrowback.svg", _hit.back);
            left = _hit.back.right() + 4;
        }
        drawText(p, QRectF(left, 0, w - left - 10, 50), title, 17, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (id == "widgetMiniBottomBar" || id == "widgetFullBottomBar") {
        if (!v->duration || !_bar) return;
        const bool full = id == "widgetFullBottomBar";
        const auto& stored = _facade->store().state().playerValue;
        // The full-screen bar shows the live duration. The small one prefers the duration in the
        // store and falls back to the live one when the store has none.
        const auto shownDuration = full || !stored || !stored->duration ? *v->duration : *stored->duration;
        const std::string text = _bar->timeText(shownDuration);
        if (durationMs >= 1) {
            _slider.max = static_cast<double>(durationMs);
            // Taken from the bar at each paint, so a value written to the slider in between is
            // replaced; a drag therefore reports to the bar through `onChanged`.
            _slider.value = _bar->sliderValue(durationMs);
            drawSlider(p, _hit.slider, _slider.progress(), _slider.isDragging);
        }
        if (full) {
            drawIcon(p, playPauseIcon(v->isPlaying), _hit.play);
            drawText(p, QRectF(_hit.play.right() + 8, h - 50, 240, 50), text, 14, argb(0xCCFFFFFF),
                     Qt::AlignLeft | Qt::AlignVCenter);
            drawIcon(p, "assets/images/smallScreen.svg", _hit.exit);
        } else {
            drawText(p, QRectF(16, h - 50, 110, 50), text, 12, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
            drawIcon(p, "assets/images/largeScreen.svg", _hit.fullScreen);
        }
    } else if (id == "widgetCenter") {
        // The icon is 28 wide inside a tap area of 40. When there is no icon, tap() does not treat
        // the centre as a button either.
        if (auto picture = centreIcon(*v)) drawIcon(p, *picture, _hit.centre.adjusted(6, 6, -6, -6));
    } else if (id == "widgetLoadingInit") {
        if (_loadingInit && _loadingInit->showsSpinner(*v)) {
            drawSpinner(p, QPointF(w / 2, h / 2), now());
            // The spinner's angle depends on the time, so it needs another frame for as long as it
            // is shown.
            _animating = true;
        }
    } else if (id == "widgetLoading" || id == "widgetPercent") {
        // Both overlays draw alike and differ in their source: one asks its model, the other reads
        // the player's value. No text also means no spinner.
        const auto text = id == "widgetPercent" ? (_percent ? _percent->text() : std::nullopt) : bufferingText(*v);
        if (text) {
            drawSpinner(p, QPointF(w / 2, h / 2), now());
            drawText(p, QRectF(w / 2 - 20, h / 2 - 20, 40, 40), *text, 14, Qt::white);
            _animating = true;
        }
    } else if (id == "widgetError") {
        // Drawn in the error state alone, since the black fill covers the whole video and whatever
        // was painted earlier.
        if (playerState() != PlayerState::error) return;
        p.fillRect(QRectF(0, 0, w, h), Qt::black);
        drawIcon(p, "assets/images/refresh.svg", _hit.refresh);
        drawText(p, QRectF(0, _hit.refresh.bottom() + 6, w, 20), errorText(_facade->store().state().error), 12,
                 Qt::white);
    } else if (id == "widgetTopExtend" || id == "widgetBottomExtend") {
        // The default configuration's completion view, once (the top area).
        if (id != "widgetTopExtend" || playerState() != PlayerState::completed) return;
        p.fillRect(QRectF(0, 0, w, h), Qt::black);
        drawIcon(p, "assets/images/playFilled.svg", QRectF(w / 2 - 16, h / 2 - 30, 32, 32));
        drawText(p, QRectF(0, h / 2 + 8, w, 20), kReplayText, 12, Qt::white);
    } else if (id == "widgetNet") {
        if (!_net || !_net->isNoticeShown) return;
        // The extra 20 leaves 10 on each side of the text.
        const double tw = textWidth(p, NetNoticeModel::kText, 16) + 20;
        const QRectF box(w / 2 - tw / 2, h - 60 - 40, tw, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(argb(0x42000000));
        p.drawRoundedRect(box, 4, 4);
        drawText(p, box, NetNoticeModel::kText, 16, Qt::white);
    } else if (id == "widgetUnLock") {
        drawIcon(p, "assets/images/player_screen_unlocked.svg", _hit.unlock);
    } else if (id == "widgetLock") {
        if (!_lock || !_lock->locked) return;
        drawIcon(p, "assets/images/player_screen_locked.svg", _hit.lock);
        // A thin line along the bottom edge, present only while the model gives a fraction: 0.4 of
        // an 800 wide item colours 320 pixels.
        if (auto fraction = _lock->lineFraction()) {
            p.fillRect(QRectF(0, h - 2, w, 2), Qt::white);
            p.fillRect(QRectF(0, h - 2, w * *fraction, 2), QColor(0, 0, 255, 128));
        }
    } else if (id == "widgetBarrage") {
        if (!_barrage || !_barrage->draws() || !_wall) return;
        const double area = _barrage->areaHeight(h);
        // The order matters: the wall gets its size first, is then moved on to the current time,
        // and after that its positions are read into `_placed`.
        _wall->layout(w, area);
        _wall->advance(now());
        _wall->placed(now(), _placed);
        // Multiplied with the opacity inherited from the parents; the restore() in paintWidget()
        // ends its effect.
        p.setOpacity(p.opacity() * _barrage->opacity());
        for (const auto& placed : _placed) {
            drawText(p, QRectF(placed.x, placed.y, placed.bullet->width, _wall->laneHeight()), placed.bullet->text,
                     _barrage->showConfig.fontSize.value_or(16.0), Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
        }
        // An empty wall asks for no more frames; the callback given to it in build() can request a
        // repaint again.
        if (!_placed.empty()) _animating = true;
    }
}

void SelvoVideoWidgetItem::paintToasts(QPainter& p) {
    auto& toasts = toastOverlay();
    if (!toasts || toasts->texts.empty()) return;
    // Toasts stack upwards in the order of their ids: in an item 450 high the lowest id sits at
    // 330 and the next at 290.
    double y = height() - 120;
    for (const auto& [id, text] : toasts->texts) {
        const double tw = textWidth(p, text, 14) + 24;
        const QRectF box(width() / 2 - tw / 2, y, tw, 32);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 170));
        p.drawRoundedRect(box, 6, 6);
        drawText(p, box, text, 14, Qt::white);
        y -= 40;
    }
}

void SelvoVideoWidgetItem::mousePressEvent(QMouseEvent* event) {
    // Nothing is decided on press; movement or release later tells a drag from a tap.
    _pressAt = _lastAt = event->position();
    _drag = Drag::none;
    // Without accepting the press the item would not get the moves and the release that follow.
    event->accept();
}

void SelvoVideoWidgetItem::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    if (_drag == Drag::none) {
        const QPointF d = at - _pressAt;
        // Small shakes remain a tap: a move of (5, 5) is about 7.1 and is ignored, (6, 6) is about
        // 8.5 and starts a drag.
        if (std::hypot(d.x(), d.y()) < 8.0) return;
        computeHits();
        // Judged by where the press began, with 12 extra pixels above and below because the
        // full-screen slider is just 16 high.
        if (panelShown() && !locked() && _hit.slider.adjusted(0, -12, 0, 12).contains(_pressAt)) {
            _drag = Drag::slider;
            // Begins at the press position; the switch below then moves it to the current one
            // within the same event.
            _slider.dragDown(_pressAt.x() - _hit.slider.left(), _hit.slider.width());
        } else if (_host.fullScreen && _gestureLayer && !locked()) {
            // The direction is fixed when the drag starts, and an exact diagonal counts as
            // horizontal.
            if (std::abs(d.x()) >= std::abs(d.y())) {
                _drag = Drag::horizontal;
                _gestureLayer->horizontalStart();
            } else {
                _drag = Drag::vertical;
                _gestureLayer->verticalStart(_pressAt.x(), width());
            }
        } else {
            // Drags beside the slider in the small player end here as well, so their release is
            // not taken for a tap.
            _drag = Drag::swallowed;  // the locked overlay takes drags and ignores them
        }
    }
    switch (_drag) {
        case Drag::slider:
            _slider.dragUpdate(at.x() - _hit.slider.left(), _hit.slider.width());
            break;
        case Drag::horizontal:
            // The gesture layer gets steps since the last event, while the slider gets positions.
            // The first step is measured from the press, so the distance spent on the threshold is
            // included.
            _gestureLayer->horizontalUpdate(at.x() - _lastAt.x(), width());
            break;
        case Drag::vertical:
            _gestureLayer->verticalUpdate(at.y() - _lastAt.y(), height());
            break;
        default:
            break;
    }
    _lastAt = at;
    update();
}

// Ends what mouseMoveEvent() started, each start with its matching end; a press that did not
// become a drag is a tap.
void SelvoVideoWidgetItem::mouseReleaseEvent(QMouseEvent* event) {
    switch (_drag) {
        case Drag::none:
            tap(event->position());
            break;
        case Drag::slider:
            _slider.dragEnd();
            break;
        case Drag::horizontal:
            _gestureLayer->horizontalEnd();
            break;
        case Drag::vertical:
            _gestureLayer->verticalEnd();
            break;
        case Drag::swallowed:
            break;
    }
    _drag = Drag::none;
    update();
}

// The checks run from the strongest state down: lock, error, completion, visible controls, and
// last the panel. An earlier case returns, so a locked screen, for example, cannot reach the
// buttons beneath it.
void SelvoVideoWidgetItem::tap(QPointF at) {
    if (!_facade) return;
    computeHits();
    auto player = _facade->player();
    if (locked()) {
        // A faded lock icon does not unlock; that tap goes to the lock model like one beside the
        // icon.
        if (!_lock->faded && _hit.lock.contains(at)) {
            _lock->unlock();
        } else {
            _lock->tap();
        }
        return;
    }
    if (playerState() == PlayerState::error) {
        // In the error state the refresh icon alone reacts, and taps elsewhere are dropped.
        if (_hit.refresh.contains(at) && _host.onClick) {
            std::printf("onError click\n");
            _host.onClick("retryClick");
        }
        return;
    }
    if (playerState() == PlayerState::completed) {
        // The whole item is the button here, wherever the tap lands.
        completionTap(_context);
        return;
    }
    if (panelShown() && player) {
        const VideoPlayerValue& v = player->value();
        if (v.duration && _hit.slider.contains(at)) {
            // A tap on the slider is played as a press and a release, so it uses the same model as
            // a drag.
            _slider.dragDown(at.x() - _hit.slider.left(), _hit.slider.width());
            _slider.tapUp();
            return;
        }
        if (!_host.fullScreen && v.duration && _hit.fullScreen.contains(at)) {
            player->enterFullScreen();
            if (_host.onClick) _host.onClick("enterFullClick");
            return;
        }
        // Requires a visible icon; otherwise the tap goes on to the checks below and may end at
        // the panel.
        if (_hit.centre.contains(at) && centreIcon(v)) {
            centrePlayOrPause(_context);
            return;
        }
        if (_host.fullScreen && v.duration) {
            if (_hit.play.contains(at) && _bar) {
                _bar->playOrPause();
                return;
            }
            // The back arrow at the top and the exit button at the bottom do the same.
            if (_hit.exit.contains(at) || _hit.back.contains(at)) {
                player->exitFullScreen();
                return;
            }
            if (_hit.unlock.contains(at)) {
                lockScreen(_context);
                return;
            }
        }
    }
    // Reached by taps that hit no control and by taps while the panel is hidden, so an invisible
    // button is not triggered.
    if (_panel) _panel->tap();
}

SelvoVideoWidgetItem* findItem(QQuickItem* root, const char* objectName) {
    if (root == nullptr) return nullptr;
    // findChild() looks at descendants alone, so the root has to be tested separately.
    if (auto* self = qobject_cast<SelvoVideoWidgetItem*>(root); self && root->objectName() == objectName) return self;
    return root->findChild<SelvoVideoWidgetItem*>(objectName);
}

}  // namespace

void registerSelvoVideoWidgetType() { qmlRegisterType<SelvoVideoWidgetItem>("App.Player", 1, 0, "SelvoVideoWidget"); }

bool attachSelvoVideoWidget(QQuickItem* root, const char* objectName, std::shared_ptr<SelvoPlayerController> facade,
                            VideoWidgetHost host) {
    auto* item = findItem(root, objectName);
    // False tells the caller that no item took the controller and the host callbacks.
    if (item == nullptr) return false;
    item->attach(std::move(facade), std::move(host));
    return true;
}

bool selvoVideoWidgetMayLeave(QQuickItem* root, const char* objectName) {
    auto* item = findItem(root, objectName);
    // An item that does not exist cannot be locked, so it does not hold the page back.
    return item == nullptr || item->mayLeave();
}

void installAppServices(embedding::Messenger& messenger, std::shared_ptr<AppClock> clock) {
    // One font for the user texts on every machine.
    QGuiApplication::setFont(QFont("Noto Sans CJK SC"));
    // An existing overlay is kept when this runs again, because the items built so far are
    // registered in it.
    if (!toastOverlay()) toastOverlay() = std::make_shared<QtToastOverlay>();
    CustomToast::registerOverlay(toastOverlay(), std::move(clock));
    // The monitor and the settings source below both keep a reference to the messenger, so it must
    // outlive them.
    connectivity() = std::make_shared<ChannelConnectivity>(messenger);
    // The danmaku settings live in the runner's preference file.
    BarrageConfigManager::setSource([&messenger] {
        Completer<embedding::ValueMap> done(messenger.mainThreadPtr());
        messenger.invoke(std::string(embedding::kChannelPrefix) + "/preferences", {"getAll", {}},
                         [done](const embedding::MethodReply& reply) mutable {
                             const embedding::ValueMap* all = reply.value.asMap();
                             // A reply that is not a map completes the future with an empty one,
                             // so the reader of the settings is not left waiting.
                             done.complete(all != nullptr ? *all : embedding::ValueMap{});
                         });
        return done.future();
    });
}

}  // namespace app

#include "selvo_video_widget.moc"
