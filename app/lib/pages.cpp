#include "app/lib/pages.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/core/clock.h"
#include "app/lib/providers/stores.h"
#include "app/lib/selvo_player_item.h"
#include "app/lib/selvo_video_widget.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/subtitle_line.h"

namespace app {

namespace {

constexpr const char* kFullScreenRoute = "videoFullScreen";
// A page pushed for a play by the more panel's "续播视频".
constexpr const char* kPluginPageRoute = "pluginPage";
constexpr int64_t kSlideMs = 300;

PlayerLifecycleObserver::State lifecycleOf(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            return PlayerLifecycleObserver::State::resumed;
        case Qt::ApplicationInactive:
            return PlayerLifecycleObserver::State::inactive;
        default:
            return PlayerLifecycleObserver::State::paused;
    }
}

}  // namespace

// Pages by route name over the host item; the top one is visible. Each
// plug-in page has its own click handler, which holds the stack: close()
// breaks that cycle.
class PageStack final : public PageNavigator, public OverlayNavigator, public std::enable_shared_from_this<PageStack> {
public:
    PageStack(QQuickItem* host, std::shared_ptr<SelvoPlayerController> facade)
        : _host(host), _facade(std::move(facade)) {}
    ~PageStack() override { close(); }

    void close() {
        while (!_pages.empty()) drop();
    }

    QQuickItem* add(const std::string& route, const char* qml) {
        QQmlComponent component(&_engine, QUrl(QString("qrc:/App/Pages/qml/") + qml));
        auto* item = qobject_cast<QQuickItem*>(component.create());
        if (item == nullptr) {
            std::fprintf(stderr, "app: cannot load %s: %s\n", qml, component.errorString().toUtf8().constData());
            return nullptr;
        }
        item->setParentItem(_host);
        item->setSize(_host->size());
        QObject::connect(_host, &QQuickItem::widthChanged, item,
                         [item, host = _host] { item->setWidth(host->width()); });
        QObject::connect(_host, &QQuickItem::heightChanged, item,
                         [item, host = _host] { item->setHeight(host->height()); });
        if (!_pages.empty()) _pages.back().item->setVisible(false);
        _pages.push_back({route, item, std::nullopt, nullptr, nullptr});
        return item;
    }

    // A page playing `play` in the normal layout, its clicks retrying or
    // entering full screen.
    QQuickItem* addPluginPage(const std::string& route, const std::shared_ptr<SelvoPlayerController>& play) {
        auto* page = add(route, "PluginPage.qml");
        if (page == nullptr) return nullptr;
        auto clicks = std::make_unique<EventHandler>(play, shared_from_this());
        if (!setSelvoPlayerFacade(page, "selvoPlayer", play)) std::fprintf(stderr, "app: the page has no player\n");
        EventHandler* handler = clicks.get();
        attachSelvoVideoWidget(page, "overlays", play,
                               {.fullScreen = false,
                                .onClick = [handler](const std::string& click) { handler->handleNotification(click); },
                                .navigator = weak_from_this()});
        _pages.back().clicks = std::move(clicks);
        return page;
    }

    Future<Unit> push(const std::string& routeName) override {
        const auto main = _facade->deps().main;
        if (routeName != kFullScreenRoute) return Future<Unit>::ready(main, Unit{});
        auto* item = add(routeName, "FullScreenPage.qml");
        if (item == nullptr) return Future<Unit>::ready(main, Unit{});
        std::weak_ptr<PageStack> weak = weak_from_this();
        attachSelvoVideoWidget(item, "overlays", _facade,
                               {.fullScreen = true,
                                .leavePage =
                                    [weak] {
                                        if (auto self = weak.lock()) self->pop();
                                    },
                                .navigator = weak});
        _pages.back().closed.emplace(main);
        return _pages.back().closed->future();
    }

    // The play goes on where it is: starting it again would open a second
    // native player beside the first.
    void pushPluginPage(std::shared_ptr<SelvoPlayerController> play) override {
        if (!play || play->destroyed()) return;
        auto* page = addPluginPage(kPluginPageRoute, play);
        if (page == nullptr) return;
        slideIn(page, play->deps().clock);
        play->playSmart();
    }

    bool screenIsPortrait() const override { return _host->height() > _host->width(); }

    // The pop runs in a later turn: it may come from inside the page's own
    // event handling.
    bool pop() override {
        if (_pages.size() < 2) return false;
        if (!selvoVideoWidgetMayLeave(_pages.back().item, "overlays")) return false;
        std::weak_ptr<PageStack> weak = weak_from_this();
        QMetaObject::invokeMethod(
            _host,
            [weak] {
                if (auto self = weak.lock(); self && self->_pages.size() >= 2) self->drop();
            },
            Qt::QueuedConnection);
        return true;
    }

    std::vector<std::string> routes() const {
        std::vector<std::string> names;
        for (const auto& page : _pages) names.push_back(page.route);
        return names;
    }
    QQuickItem* top() const { return _pages.empty() ? nullptr : _pages.back().item.data(); }

private:
    struct Page {
        std::string route;
        QPointer<QQuickItem> item;
        std::optional<Completer<Unit>> closed;
        std::unique_ptr<EventHandler> clicks;
        std::shared_ptr<Timer> slide;
    };

    // From the right edge to its place, linearly on the play's clock.
    void slideIn(QQuickItem* page, const std::shared_ptr<AppClock>& clock) {
        if (!clock) return;
        const int64_t start = clock->nowMs();
        QPointer<QQuickItem> item(page);
        std::weak_ptr<AppClock> weakClock = clock;
        auto step = [item, weakClock, start]() -> bool {
            auto clock = weakClock.lock();
            if (!item || !clock) return false;
            const double done = std::clamp(static_cast<double>(clock->nowMs() - start) / kSlideMs, 0.0, 1.0);
            item->setX(item->width() * (1.0 - done));
            return done < 1.0;
        };
        step();
        auto& slot = _pages.back().slide;
        std::weak_ptr<PageStack> weak = weak_from_this();
        slot = clock->startTimer(std::chrono::milliseconds(16), true, [weak, step, item] {
            if (step()) return;
            auto self = weak.lock();
            if (!self) return;
            for (auto& p : self->_pages) {
                if (p.item == item && p.slide) p.slide->cancel();
            }
        });
    }

    void drop() {
        Page page = std::move(_pages.back());
        _pages.pop_back();
        if (page.slide) page.slide->cancel();
        delete page.item.data();
        page.clicks.reset();
        if (!_pages.empty() && _pages.back().item) _pages.back().item->setVisible(true);
        if (page.closed) page.closed->complete(Unit{});
    }

    QQuickItem* _host;
    std::shared_ptr<SelvoPlayerController> _facade;
    QQmlEngine _engine;
    std::vector<Page> _pages;
};

PluginPageHost::PluginPageHost(QQuickItem* window, std::shared_ptr<SelvoPlayerController> facade)
    : _facade(std::move(facade)), _stack(std::make_shared<PageStack>(window, _facade)), _window(window) {}

PluginPageHost::~PluginPageHost() {
    // A leaving play's last subtitle events would show on the next one.
    if (_subtitles >= 0) _facade->removeVideoObserver(_subtitles);
    _line.reset();
    if (_subtitles >= 0) SubtitleRenderProvider::instance().stop();
    _stack->close();
    _stack.reset();
}

bool PluginPageHost::show() {
    registerSelvoPlayerType();
    registerSelvoVideoWidgetType();
    if (_stack->addPluginPage("/", _facade) == nullptr) return false;
    std::weak_ptr<SelvoPlayerController> weak = _facade;
    _subtitles = _facade->addVideoObserver([weak](const VideoStateEvent& event) {
        followSubtitleEvent(event);
        // An added subtitle shows once its track is selected.
        if (auto track = SubtitleUtil::addedTrack(event)) {
            if (auto facade = weak.lock()) facade->selectSubtitles(*track);
        }
    });
    _line = showSubtitleLine(_window);
    _facade->startPlay();
    return true;
}

std::vector<std::string> PluginPageHost::routes() const { return _stack->routes(); }
bool PluginPageHost::pop() { return _stack->pop(); }
QQuickItem* PluginPageHost::top() const { return _stack->top(); }
std::shared_ptr<OverlayNavigator> PluginPageHost::navigator() const { return _stack; }

void followAppLifecycle(QObject* context, std::function<std::shared_ptr<SelvoPlayerController>()> current) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, context,
                     [current = std::move(current)](Qt::ApplicationState state) {
                         auto facade = current();
                         if (facade && facade->lifecycleObserver())
                             facade->lifecycleObserver()->didChangeAppLifecycleState(lifecycleOf(state));
                     });
}

}  // namespace app
