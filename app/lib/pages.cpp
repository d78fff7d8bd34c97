#include "app/lib/pages.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <utility>

#include "app/lib/providers/stores.h"
#include "app/lib/selvo_player_item.h"
#include "app/lib/selvo_video_widget.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/subtitle_line.h"

namespace app {

namespace {

constexpr const char* kFullScreenRoute = "videoFullScreen";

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

// Pages by route name over the host item; the top one is visible.
class PageStack final : public PageNavigator, public std::enable_shared_from_this<PageStack> {
public:
    PageStack(QQuickItem* host, std::shared_ptr<SelvoPlayerController> facade)
        : _host(host), _facade(std::move(facade)) {}
    ~PageStack() override {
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
        _pages.push_back({route, item, std::nullopt});
        return item;
    }

    Future<Unit> push(const std::string& routeName) override {
        const auto main = _facade->deps().main;
        if (routeName != kFullScreenRoute) return Future<Unit>::ready(main, Unit{});
        auto* item = add(routeName, "FullScreenPage.qml");
        if (item == nullptr) return Future<Unit>::ready(main, Unit{});
        std::weak_ptr<PageStack> weak = weak_from_this();
        attachSelvoVideoWidget(item, "overlays", _facade, {.fullScreen = true, .leavePage = [weak] {
                                                               if (auto self = weak.lock()) self->pop();
                                                           }});
        _pages.back().closed.emplace(main);
        return _pages.back().closed->future();
    }

    bool screenIsPortrait() const override { return _host->height() > _host->width(); }

    // The pop runs in a later turn: it may come from inside the page's own
    // event handling.
    bool pop() {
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
    QQmlEngine& engine() { return _engine; }

private:
    struct Page {
        std::string route;
        QPointer<QQuickItem> item;
        std::optional<Completer<Unit>> closed;
    };

    void drop() {
        Page page = std::move(_pages.back());
        _pages.pop_back();
        delete page.item.data();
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
    _clicks.reset();
    _stack.reset();
}

bool PluginPageHost::show() {
    registerSelvoPlayerType();
    registerSelvoVideoWidgetType();
    auto* page = _stack->add("/", "PluginPage.qml");
    if (page == nullptr) return false;
    _clicks = std::make_unique<EventHandler>(_facade, _stack);
    if (!setSelvoPlayerFacade(page, "selvoPlayer", _facade)) std::fprintf(stderr, "app: the page has no player\n");
    EventHandler* clicks = _clicks.get();
    attachSelvoVideoWidget(
        page, "overlays", _facade,
        {.fullScreen = false, .onClick = [clicks](const std::string& click) { clicks->handleNotification(click); }});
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

void followAppLifecycle(QObject* context, std::function<std::shared_ptr<SelvoPlayerController>()> current) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, context,
                     [current = std::move(current)](Qt::ApplicationState state) {
                         auto facade = current();
                         if (facade && facade->lifecycleObserver())
                             facade->lifecycleObserver()->didChangeAppLifecycleState(lifecycleOf(state));
                     });
}

}  // namespace app
