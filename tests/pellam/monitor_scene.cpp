// The monitor in the runner's window, for the screen test: a list view
// (LIST_WIDTH of a 1000-pixel-wide window, 50 rows) whose press and release
// handlers print "qml pressed"/"qml released", with the monitor's binding,
// the statistics uploader over the runner's plug-in and the monitor
// started. Prints "monitor begin" and "monitor end" per frame event,
// "monitor input down|up" per pointer press and release, "monitor status
// appear|disappear", "record frame <n offsets>" per FrameData, "record raw"
// per RawFrameData and "scene ready" once the list is on screen. A press on
// the right half (x from 600) throws from its event handler.
//
//   pellam_monitor_scene LIST_WIDTH

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <stdexcept>
#include <memory>
#include <string>

#include "app/lib/monitor/high_available_channel.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/qt/monitor_binding.h"
#include "app/lib/snelby/snelby.h"
#include "pellam/runner.h"

namespace {

namespace ha = app::high_available;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Printer final : public ha::TimingObserver, public ha::DataObserver {
 public:
  void onReceivedEvent(const ha::BaseEvent& event) override {
    if (const auto* render = dynamic_cast<const ha::RenderEvent*>(&event)) {
      say(render->type == ha::RenderEventType::beginFrame ? "monitor begin" : "monitor end");
    } else if (const auto* input = dynamic_cast<const ha::UserInputEvent*>(&event)) {
      if (input->event.kind == ha::PointerEvent::Kind::down) say("monitor input down");
      if (input->event.kind == ha::PointerEvent::Kind::up) say("monitor input up");
    } else if (const auto* status = dynamic_cast<const ha::AppStatusEvent*>(&event)) {
      say(status->type == ha::AppStatusEventType::appear ? "monitor status appear" : "monitor status disappear");
    }
  }
  void process(const std::shared_ptr<ha::BaseData>& record) override {
    if (const auto* frame = dynamic_cast<const ha::FrameData*>(record.get())) {
      say("record frame " + std::to_string(frame->scrollOffsets ? frame->scrollOffsets->size() : 0));
    } else if (dynamic_cast<const ha::RawFrameData*>(record.get()) != nullptr) {
      say("record raw");
    }
  }
};

// An item whose press handler fails.
class Thrower final : public QQuickItem {
 public:
  Thrower() { setAcceptedMouseButtons(Qt::LeftButton); }

 protected:
  void mousePressEvent(QMouseEvent*) override { throw std::runtime_error("handler failed"); }
};

const char* kScene = R"(
import QtQuick
Item {
    property real listWidth: 250
    ListView {
        objectName: "list"
        width: parent.listWidth; height: parent.height
        model: 50
        delegate: Rectangle {
            width: ListView.view.width; height: 40
            color: index % 2 ? "steelblue" : "white"
        }
        MouseArea {
            anchors.fill: parent
            propagateComposedEvents: true
            onPressed: function(mouse) { console.log("qml pressed"); mouse.accepted = false }
            onReleased: console.log("qml released")
        }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
  const double listWidth = argc > 1 ? std::atof(argv[1]) : 250;
  const auto application = [](int& count, char** values) { return ha::makeMonitoredApplication(count, values); };
  return pellam::runApp(
      argc, argv,
      [listWidth](pellam::AppContext& context) {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
          if (text.startsWith("qml ")) {
            say(text.toStdString());
          } else {
            std::fprintf(stderr, "%s\n", text.toUtf8().constData());
          }
        });
        auto& monitor = ha::Performance::instance();
        ha::MonitorBinding::install(monitor);
        monitor.setPlatform(ha::methodChannelHighAvailable(context.plugins.messenger()));
        static Printer printer;
        monitor.eventCenter().subscribe(&printer,
                                        ha::typesOf<ha::RenderEvent, ha::UserInputEvent, ha::AppStatusEvent>());
        monitor.dataCenter().registerProcessor(&printer, ha::typesOf<ha::FrameData, ha::RawFrameData>());
        monitor.keep(std::make_shared<app::snelby::Snelby>(monitor,
                                                           app::snelby::messengerChannel(context.plugins.messenger()),
                                                           app::snelby::SnelbySettings::fromEnvironment()));
        monitor.init(ha::PerformanceConfig{});

        auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
        window->resize(1000, 500);
        static QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(kScene, QUrl());
        auto* scene = qobject_cast<QQuickItem*>(component.create());
        if (scene == nullptr) {
          say("scene failed: " + component.errorString().toStdString());
          context.quit(3);
          return;
        }
        scene->setProperty("listWidth", listWidth);
        scene->setParentItem(window->contentItem());
        scene->setSize(QSizeF(1000, 500));
        auto* thrower = new Thrower();
        thrower->setParentItem(scene);
        thrower->setPosition(QPointF(600, 0));
        thrower->setSize(QSizeF(400, 500));
        context.afterNextFrame([] { say("scene ready"); });
      },
      application);
}
