// The video-parse client over Qt Network for the peer test: sends the
// request to URL twice in a row (the second must be ignored) with the test
// encryption pair (bytes reversed) and prints "success <url>" or
// "failure <code>", then ends.
//
//   app_vps_client URL

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <memory>
#include <string>

#include "app/lib/vps/qt_vps_transport.h"
#include "app/lib/vps/vps_controller.h"
#include "plugins/embedding/main_thread.h"

namespace {

// Tasks posted to the Qt loop.
class QtLoop final : public embedding::MainThread {
public:
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
    }
    bool isCurrent() const override { return true; }
};

app::Crypt reverser(std::shared_ptr<embedding::MainThread> main) {
    return [main](const std::string& in) {
        return app::Future<std::string>::ready(main, std::string(in.rbegin(), in.rend()));
    };
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 64;
    }
    auto main = std::make_shared<QtLoop>();
    auto vps = std::make_shared<app::VpsController>(main, app::makeQtVpsTransport(main),
                                                    app::VpsRequestInfo{.resolution = "p_720", .url = argv[1]});
    vps->encrypt = reverser(main);
    vps->decrypt = reverser(main);
    vps->onSuccess = [](const app::VpsRequestInfo&, const app::VideoInfo& video) {
        std::printf("success %s\n", video.url.c_str());
        QCoreApplication::exit(0);
    };
    vps->onFailure = [](int code, const std::optional<std::string>&, const app::VpsRequestInfo&) {
        std::printf("failure %d\n", code);
        QCoreApplication::exit(0);
    };
    vps->sendFlvRequest();
    vps->sendFlvRequest();
    return QCoreApplication::exec();
}
