#pragma once

// The drive-service simulator (tests/sdk/peers/drive_sim.py) as a test
// fixture: a simulator on free 127.0.0.1 ports with its HTTPS token
// listener (TLS material made by openssl for the suite), a registry of its
// own that trusts that CA, the control path, and a fake clock that the
// facade's back-off and rate limits run on. Test-thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "tests/support/peer_process.h"

namespace sylvane::vesk::simtest {

using sdk::kettu::Json;
using sdk::peertest::PeerProcess;
using sdk::peertest::TempDir;

struct Recorded {
  std::string method, path, listener;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  Json BodyJson() const { return sdk::kettu::ParseJson(body.value_or("{}")).value_or(Json()); }
};

// Runs fn on a worker while moving the fake clock past every wait it makes.
template <class F>
auto RunAdvancing(runtime::FakeClock& clock, F fn) -> decltype(fn()) {
  auto fut = std::async(std::launch::async, std::move(fn));
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForPending(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::seconds(61));
  }
  return fut.get();
}

class SimFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new TempDir();
    ASSERT_EQ(std::system((sdk::peertest::PeerDir() + "/make_tls.sh " + tls_->path()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    sim_ = StartSim();
    api_ = "127.0.0.1:" + std::to_string(sim_->port());
    auth_ = "127.0.0.1:" + std::to_string(TlsPort(*sim_));
    clock_ = std::make_shared<runtime::FakeClock>(runtime::SystemClock()->Now());
    veskclient::RegistrySettings s;
    s.api_protocol = "http";
    s.token_protocol = "https";
    s.ca_pem = tls_->Read("ca.pem");
    s.clock = clock_;
    registry_ = std::make_unique<veskclient::ClientRegistry>(s);
  }

  // More command-line arguments of the simulator (e.g. its storage folder).
  virtual std::vector<std::string> ExtraSimArgs() const { return {}; }

  std::unique_ptr<PeerProcess> StartSim() {
    std::vector<std::string> args{"python3",    sdk::peertest::PeerDir() + "/drive_sim.py",
                                  "--tls-cert", tls_->File("server.pem"),
                                  "--tls-key",  tls_->File("server.key")};
    for (auto& a : ExtraSimArgs()) args.push_back(std::move(a));
    return std::make_unique<PeerProcess>(std::move(args), true);
  }

  static Json Control(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    sdk::kettu::Request req;
    req.Method = method;
    req.Pathname = path;
    req.Headers["host"] = "127.0.0.1:" + std::to_string(port);
    if (!body.empty()) req.Body = sdk::kettu::StreamOf(body);
    auto resp = sdk::kettu::DoRequest(req, nullptr);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Text());
    if (!resp) return Json();
    auto text = sdk::kettu::ReadAll(*resp->Body);
    return sdk::kettu::ParseJson(text.value_or("")).value_or(Json());
  }
  static int TlsPort(PeerProcess& p) {
    auto info = Control(p.port(), "GET", "/__info");
    return static_cast<int>(info.Find("tls_port")->Int64().value_or(0));
  }
  Json State(Json::Object spec) { return Control(sim_->port(), "POST", "/__state", Write(Json(std::move(spec)))); }
  void Script(Json::Object spec) { Control(sim_->port(), "POST", "/__script", Write(Json(std::move(spec)))); }
  static std::string Write(const Json& j) { return sdk::kettu::WriteJson(j).value_or("{}"); }

  std::vector<Recorded> Requests(const std::string& path = "") {
    std::vector<Recorded> out;
    Json list = Control(sim_->port(), "GET", "/__requests");
    for (const auto& r : *list.AsArray()) {
      Recorded rec;
      rec.method = *r.Find("method")->AsString();
      rec.path = *r.Find("path")->AsString();
      rec.listener = *r.Find("listener")->AsString();
      for (const auto& h : *r.Find("headers")->AsArray()) {
        rec.headers.emplace_back(*(*h.AsArray())[0].AsString(), *(*h.AsArray())[1].AsString());
      }
      if (const auto* b = r.Find("body")->AsString()) rec.body = *b;
      if (path.empty() || rec.path == path) out.push_back(std::move(rec));
    }
    return out;
  }

  // A signed-in user with a valid token (the simulator's initial one).
  std::shared_ptr<v2::Vesk> SignedIn(const std::string& user = "user-1") {
    const auto expire = runtime::Time::Now(*clock_).Add(std::chrono::hours(2));
    EXPECT_FALSE(registry_->AddToken("dom", user, api_, auth_, "tok-initial", "", "", expire));
    return v2::NewVesk("dom", user, {}, v2::FacadeEnv{registry_.get(), clock_, nullptr});
  }

  static TempDir* tls_;
  std::unique_ptr<PeerProcess> sim_;
  std::string api_, auth_;
  std::shared_ptr<runtime::FakeClock> clock_;
  std::unique_ptr<veskclient::ClientRegistry> registry_;
};

inline TempDir* SimFixture::tls_ = nullptr;

}  // namespace sylvane::vesk::simtest
