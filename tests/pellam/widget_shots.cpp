// The player's overlays alone in a 320 by 180 offscreen window (software
// Qt Quick), over a scripted play on a hand-driven clock, for the screen
// test: it walks the scenes below, grabs the window at fixed clock times
// and says where each shot went. No player library and no display.
//
//   pellam_widget_shots OUTDIR
//
// Prints "shot NAME FILE" per shot and "seek MS" per seek sent to the
// player, then "end". Scenes, in order (times after the scene's first
// input, on the fake clock):
//   hidden                        the panel not yet shown
//   fade-0, fade-200, fade-400    a tap fades the panel in
//   faded-200, faded-400          its 5 s timer fades it out again
//   bullets-0, -1400, -4200       three bullets fired at once (lane draws fixed)
//   bullet-frame N MADE TEXTURES LIVE
//                                 printed before (N 0) two more bullets start
//                                 and after each of 80 frames 100 ms apart:
//                                 the danmaku's image nodes and textures made
//                                 so far, and its nodes now live
//   error, complete               the error and completion views
//   touch-tap-400                 a touch tap shows the panel
//   touch-drag-during, touch-drag full screen: a touch drag over 0.25 of the width
//                                 of a 60 s play (the first drag starts at 0: 30 s),
//                                 before the finger lifts and after
//   touch-vertical-during         a vertical touch drag (no brightness or volume)
//   locked                        full screen, the lock taken through the panel,
//                                 the position line at 15 s of 60 s
//   locked-drag                   a drag while locked
//   more-0, -200, -400            the normal layout with a more panel, shown by
//                                 "showMore"
//   more-hidden                   its "隐藏" pressed
// The more panel's "续播视频" and "退出" print "pushed" and "popped" (the page
// stack is a stand-in).

#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QtTest/QTest>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/component/barrage/barrage.h"
#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/selvo_video_widget.h"
#include "app/lib/store/video_state.h"
#include "tests/app/widget_rig.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The pages as a line each.
class PrintedPages final : public app::OverlayNavigator {
 public:
  void pushPluginPage(std::shared_ptr<app::SelvoPlayerController>) override { say("pushed"); }
  bool pop() override {
    say("popped");
    return true;
  }
};

// Every draw is 0: the first free lane from the top, no lane offset.
class FirstLane final : public app::RandomSource {
 public:
  int64_t next(int64_t) override { return 0; }
};

class Scenes {
 public:
  Scenes(QQuickWindow& window, QQuickItem& item, apptest::WidgetRig& rig, std::string dir)
      : _window(window), _item(item), _rig(rig), _dir(std::move(dir)) {
    _touch.reset(QTest::createTouchDevice());
  }

  void attach(bool fullScreen, std::optional<app::Layout> layout = std::nullopt) {
    app::attachSelvoVideoWidget(&_item, "overlays", _rig.facade,
                                {.fullScreen = fullScreen,
                                 .navigator = _pages,
                                 .barrageRandom = std::make_shared<FirstLane>(),
                                 .layout = std::move(layout)});
    settle();
  }
  void settle() {
    _rig.settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  void advance(int64_t ms) {
    _rig.advance(ms);
    settle();
  }
  // Draws a frame of every layer of the overlays.
  QImage frame() {
    settle();
    _item.update();
    for (auto* layer : _item.childItems()) layer->update();
    return _window.grabWindow();
  }
  void shot(const std::string& name) {
    const QImage image = frame();
    const std::string file = _dir + "/" + name + ".png";
    if (!image.save(QString::fromStdString(file))) {
      say("cannot save " + file);
      return;
    }
    say("shot " + name + " " + file);
  }
  void mouse(QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, at, at, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&_window, &event);
  }
  void tap(QPointF at) {
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    settle();
  }
  void drag(QPointF from, QPointF to) {
    mouse(QEvent::MouseButtonPress, from);
    for (int i = 1; i <= 10; ++i) mouse(QEvent::MouseMove, from + (to - from) * i / 10.0);
    mouse(QEvent::MouseButtonRelease, to);
    settle();
  }
  QQuickItem& item() { return _item; }
  void touchTap(QPoint at) {
    QTest::touchEvent(&_window, _touch.get()).press(0, at, &_window);
    QTest::touchEvent(&_window, _touch.get()).release(0, at, &_window);
    settle();
  }
  // A shot named `during` is taken before the finger lifts.
  void touchDrag(QPoint from, QPoint to, const std::string& during) {
    QTest::touchEvent(&_window, _touch.get()).press(0, from, &_window);
    for (int i = 1; i <= 10; ++i) {
      QTest::touchEvent(&_window, _touch.get()).move(0, from + (to - from) * i / 10, &_window);
    }
    settle();
    shot(during);
    QTest::touchEvent(&_window, _touch.get()).release(0, to, &_window);
    settle();
  }

 private:
  QQuickWindow& _window;
  QQuickItem& _item;
  apptest::WidgetRig& _rig;
  std::string _dir;
  std::unique_ptr<QPointingDevice> _touch;
  std::shared_ptr<PrintedPages> _pages = std::make_shared<PrintedPages>();
};

void run(Scenes& scenes, apptest::WidgetRig& rig) {
  using namespace std::chrono_literals;
  rig.setValue({.duration = std::chrono::duration_cast<app::Duration>(60s),
                .position = std::chrono::duration_cast<app::Duration>(15s)});
  scenes.attach(false);
  scenes.shot("hidden");

  scenes.tap({100, 60});
  scenes.shot("fade-0");
  scenes.advance(200);
  scenes.shot("fade-200");
  scenes.advance(200);
  scenes.shot("fade-400");
  scenes.advance(5000 - 400 + 200);
  scenes.shot("faded-200");
  scenes.advance(200);
  scenes.shot("faded-400");

  // The bullets start where the wall is laid out: at the first paint after
  // they are appended.
  auto barrage = std::dynamic_pointer_cast<app::BarrageController>(rig.facade->getSelvoController("widgetBarrage"));
  if (barrage) {
    std::vector<app::Bullet> bullets;
    for (int i = 0; i < 3; ++i) {
      bullets.push_back({.showTimeMs = 14'000 + i, .text = "弹幕弹幕", .id = i + 1, .width = 80.0});
    }
    barrage->barrageWallController()->append(bullets, 15'000);
    scenes.shot("bullets-0");
    scenes.advance(1400);
    scenes.shot("bullets-1400");
    scenes.advance(2800);
    scenes.shot("bullets-4200");
    barrage->barrageWallController()->reset();
    scenes.advance(20'000);  // past the bullets' travel

    auto counted = [&scenes](int n) {
      scenes.frame();
      const auto counts =
          app::selvoVideoWidgetBulletCounts(&scenes.item(), "overlays").value_or(app::BulletNodeCounts{});
      say("bullet-frame " + std::to_string(n) + " " + std::to_string(counts.nodesMade) + " " +
          std::to_string(counts.texturesMade) + " " + std::to_string(counts.live));
    };
    counted(0);
    barrage->barrageWallController()->setStatus(app::InnerBarrageStatus::play);  // out of the reset
    bullets.resize(2);
    for (int i = 0; i < 2; ++i) bullets[i].id = 11 + i;
    barrage->barrageWallController()->append(bullets, 15'000);
    scenes.frame();  // they start here, right of the window
    for (int n = 1; n <= 80; ++n) {
      scenes.advance(100);
      counted(n);
    }
    barrage->barrageWallController()->reset();
    scenes.advance(20'000);
  }

  rig.facade->store().dispatch(
      app::PlayerStateAction{app::PlayerState::error, app::ErrorInfo{app::ErrorType::vps, 100}});
  scenes.shot("error");
  rig.facade->store().dispatch(app::PlayerStateAction{app::PlayerState::completed});
  scenes.shot("complete");
  rig.facade->store().dispatch(app::PlayerStateAction{app::PlayerState::paused});

  scenes.advance(10'000);  // every fade and toast over
  scenes.touchTap({100, 60});
  scenes.advance(400);
  scenes.shot("touch-tap-400");
  scenes.touchTap({100, 60});  // hides it again
  scenes.advance(400);

  scenes.attach(true);
  scenes.touchDrag({100, 100}, {180, 100}, "touch-drag-during");
  scenes.advance(400);
  scenes.shot("touch-drag");
  scenes.touchDrag({240, 40}, {240, 140}, "touch-vertical-during");
  scenes.advance(10'000);

  scenes.tap({100, 60});
  scenes.advance(400);
  scenes.tap({320 - 16 - 16, 90});  // the open padlock at the right edge
  rig.facade->player()->sendEvent({"onProgressUpdate", {{"position", embedding::Value(int64_t{15'000})}}});
  scenes.advance(400);
  scenes.shot("locked");
  scenes.drag({100, 100}, {220, 100});
  scenes.advance(400);
  scenes.shot("locked-drag");

  // Buttons of a sixth of the 180 px height each, in the right half.
  app::Layout layout = app::normalConfig();
  layout.push_back(std::make_shared<app::SelvoPlayerWidgetConfig>("widgetMore"));
  scenes.attach(false, std::move(layout));
  scenes.advance(10'000);
  auto showMore = [&rig] { rig.facade->eventManager()->postEvent(std::string("showMore")); };
  showMore();
  scenes.shot("more-0");
  scenes.advance(200);
  scenes.shot("more-200");
  scenes.advance(200);
  scenes.shot("more-400");
  scenes.tap({240, 3 * 30 + 15});  // "隐藏"
  scenes.advance(400);
  scenes.shot("more-hidden");
  scenes.tap({240, 4 * 30 + 15});  // hidden, it takes no input
  showMore();
  scenes.advance(400);
  scenes.tap({240, 4 * 30 + 15});  // "续播视频"
  scenes.advance(400);
  showMore();
  scenes.advance(400);
  scenes.tap({240, 5 * 30 + 15});  // "退出"
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 64;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  const std::string dir = argv[argc - 1];
  QGuiApplication application(argc, argv);
  int status = 0;
  {
    apptest::WidgetRig rig;
    rig.registry.messenger().setCallHandler(
        std::string(embedding::kVideoPlayerChannel), [](const embedding::MethodCall& call, embedding::MethodResult r) {
          if (call.method == "create") {
            r.success(embedding::Value(embedding::ValueMap{{"textureId", embedding::Value(int64_t{7})}}));
            return;
          }
          // As on the desktop: no brightness or volume of the system.
          if (call.method == "getWinCurrentBrightness" || call.method == "getCurrentVolumePercent" ||
              call.method == "setBrightness" || call.method == "setSystemVolume") {
            r.notImplemented();
            return;
          }
          if (call.method == "seekTo") {
            const embedding::ValueMap* args = call.arguments.asMap();
            auto it = args != nullptr ? args->find("location") : embedding::ValueMap::const_iterator{};
            say("seek " + (args != nullptr && it != args->end() ? it->second.debugString() : std::string("?")));
          }
          r.success();
        });
    // The player holds a texture id, so its commands go out.
    rig.opened = true;
    rig.facade->player()->initialize();
    rig.settle();
    app::installAppServices(rig.registry.messenger(), rig.clock);
    rig.facade->registerController("widgetBarrage",
                                   std::make_shared<app::BarrageController>(app::BarrageConfig{.enabled = true}));
    app::registerSelvoVideoWidgetType();

    QQuickWindow window;
    window.setColor(Qt::black);
    window.resize(320, 180);
    window.show();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import App.Player 1.0\nSelvoVideoWidget { objectName: \"overlays\" }\n", QUrl());
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (item == nullptr) {
      say("no item: " + component.errorString().toStdString());
      return 2;
    }
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    {
      Scenes scenes(window, *item, rig, dir);
      run(scenes, rig);
    }
    delete item;
    say("end");
  }
  return status;
}
