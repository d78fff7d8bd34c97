#pragma once

// The REST stub (rest_stub.py) for the app's data-side tests: started on a
// free loopback port with a script of answers, its recorded requests read
// back, the app's hosts pointed at it ("/u" for the user host, "/auth" for
// the account service), the app's HTTP transport on Qt Network and its
// clock a hand-driven one. Test thread only (it is the Qt main thread).

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/network/qt_http_transport.h"
#include "app/lib/network/request.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/qt_event_loop.h"
#include "tests/app/fake_app_clock.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace appdatatest {

constexpr auto kHangGuard = std::chrono::seconds(20);

struct RecordedRequest {
  std::string path;
  app::Json headers;
  app::Json body;
  std::string header(const std::string& name) const {
    return headers.contains(name) ? headers[name].get<std::string>() : std::string("<absent>");
  }
};

class RestPeer {
 public:
  explicit RestPeer(const app::Json& script) {
    app::ensureQtCoreApplication();
    static auto transport = app::makeQtHttpTransport();
    app::HttpClientFactory::instance().setTransport(transport);
    clock = std::make_shared<apptest::FakeAppClock>();
    app::setAppClock(clock);
    _dir.Write("script.json", script.dump());
    _stub = std::make_unique<sylvane::sdk::peertest::PeerProcess>(
        std::vector<std::string>{"python3", std::string(testsupport::SourceDir()) + "/tests/appdata/rest_stub.py",
                                 _dir.File("script.json"), _dir.File("requests.jsonl")},
        true);
    base = "http://127.0.0.1:" + std::to_string(_stub->port());
    auto& settings = app::Environment::settings();
    settings.apiHost = base;
    settings.authHost = base + "/auth";
    settings.userHost = base + "/u";
    app::Request::instance().reset();
    app::NativeDataCenter::instance().reset();
  }
  ~RestPeer() {
    app::Request::instance().reset();
    app::NativeDataCenter::instance().reset();
    app::Environment::settings() = {};
    app::setAppClock(nullptr);
  }

  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(_dir.File("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const app::Json json = app::Json::parse(line, nullptr, false);
      if (json.is_discarded()) continue;  // a line being written
      out.push_back({json["path"].get<std::string>(), json["headers"], json["body"]});
    }
    return out;
  }
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  bool waitFor(const std::function<bool()>& done) const { return app::runQtEventsUntil(done, kHangGuard); }
  // Runs events until no request came for `quietMs` of real time: only to
  // show that nothing more is sent (never a bound on speed).
  void settle(int quietMs = 300) const {
    size_t seen = requests().size();
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
      app::runQtEventsUntil([&] { return std::chrono::steady_clock::now() >= until; }, kHangGuard);
      const size_t now = requests().size();
      if (now == seen) return;
      seen = now;
    }
  }

  std::string base;
  std::shared_ptr<apptest::FakeAppClock> clock;

 private:
  sylvane::sdk::peertest::TempDir _dir;
  std::unique_ptr<sylvane::sdk::peertest::PeerProcess> _stub;
};

}  // namespace appdatatest
