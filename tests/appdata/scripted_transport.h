#pragma once

// An HTTP transport the test answers by hand: requests wait until the test
// answers them, in any order it likes, so overlapping loads can finish in
// a chosen order. The app clock is a hand-driven one. Test thread only.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/network/request.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/preferences.h"
#include "tests/app/fake_app_clock.h"

namespace appdatatest {

class ScriptedTransport final : public app::HttpTransport {
 public:
  struct Pending {
    app::HttpRequest request;
    app::HttpDone done;
  };
  void send(const app::HttpRequest& request, app::HttpDone done) override {
    sent.push_back(request);
    pending.push_back({request, std::move(done)});
  }
  size_t pendingTo(const std::string& path) const {
    return static_cast<size_t>(
        std::count_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.request.path == path; }));
  }
  size_t sentTo(const std::string& path) const {
    return static_cast<size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const app::HttpRequest& r) { return r.path == path; }));
  }
  // Answers the `nth` waiting request to `path`; false when there is none.
  bool answer(const std::string& path, int status, const app::Json& body, size_t nth = 0) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->request.path != path || nth-- > 0) continue;
      Pending p = std::move(*it);
      pending.erase(it);
      app::HttpResponse response;
      response.status = status;
      response.rawBody = body.dump();
      response.data = body;
      if (status >= 200 && status < 300) {
        p.done(std::move(response));
      } else {
        app::HttpError error;
        error.kind = app::HttpFailureKind::badResponse;
        error.response = std::move(response);
        p.done(std::unexpected(std::move(error)));
      }
      return true;
    }
    return false;
  }
  std::vector<Pending> pending;
  std::vector<app::HttpRequest> sent;
};

// Installs the scripted transport and a fake clock; undoes it all after.
struct ScriptedRest {
  ScriptedRest() {
    app::HttpClientFactory::instance().setTransport(transport);
    app::setAppClock(clock);
    app::Request::instance().reset();
    app::NativeDataCenter::instance().reset();
    app::Preferences::instance().clear();
    app::Preferences::instance().setWriter({});
  }
  ~ScriptedRest() {
    app::Request::instance().reset();
    app::NativeDataCenter::instance().reset();
    app::Preferences::instance().clear();
    app::HttpClientFactory::instance().setTransport(nullptr);
    app::setAppClock(nullptr);
  }
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<apptest::FakeAppClock> clock = std::make_shared<apptest::FakeAppClock>();
};

}  // namespace appdatatest
