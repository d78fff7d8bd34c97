// Many workers share one drive API client: every call is its own request
// with its own record, and the one-shot headers go with exactly one request.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk::vesk {
namespace {

TEST(DriveApiConcurrencyTest, SharedClientServesParallelCalls) {
  peertest::PeerProcess stub({"python3", std::string(testsupport::SourceDir()) + "/tests/sdk/drive/drive_stub.py"},
                             true);
  const std::string endpoint = "127.0.0.1:" + std::to_string(stub.port());
  openapi::Config config;
  config.SetEndpoint(endpoint).SetProtocol("http").SetBearerToken("T").SetMaxIdleConns(100);
  Client client;
  ASSERT_FALSE(client.Init(&config));
  ASSERT_FALSE(client.SetRpcHeaders(StringMap{{"x-once", "1"}}));
  RuntimeOptions runtime;
  runtime.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000);

  constexpr int kThreads = 8;
  constexpr int kCalls = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        GetFileRequest req;
        req.SetDriveId("d").SetFileId("f-" + std::to_string(t) + "-" + std::to_string(i));
        auto r = client.GetFileWithOptions(req, std::make_shared<StringMap>(), runtime);
        if (r && (*r)->StatusCode == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);

  kettu::Request req;
  req.Method = "GET";
  req.Pathname = "/__requests";
  req.Headers["host"] = endpoint;
  auto resp = kettu::DoRequest(req, nullptr);
  ASSERT_TRUE(resp.has_value());
  auto list = kettu::ParseJson(*kettu::ReadAll(*resp->Body));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->AsArray()->size(), static_cast<std::size_t>(kThreads * kCalls));
  int once = 0;
  std::set<std::string> bodies;
  for (const auto& r : *list->AsArray()) {
    for (const auto& h : *r.Find("headers")->AsArray()) {
      if (*(*h.AsArray())[0].AsString() == "x-once") ++once;
    }
    bodies.insert(*r.Find("body")->AsString());
  }
  EXPECT_EQ(once, 1);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace sylvane::sdk::vesk
