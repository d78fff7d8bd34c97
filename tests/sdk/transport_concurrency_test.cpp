// Many threads share one HTTP client per settings tag: every request
// succeeds and connections are reused (no more than one per thread).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "sylvane/sdk/kettu/transport.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk {
namespace {

TEST(TransportConcurrency, SixteenThreadsReuseTheirConnections) {
  auto stub = peertest::StartHttpStub();
  kettu::RuntimeSettingsMap settings;
  settings.readTimeout = 20000;
  settings.connectTimeout = 10000;
  settings.maxIdleConns = 100;
  settings.httpProxy = "";
  settings.noProxy = "127.0.0.1:" + std::to_string(stub->port());
  std::mutex mu;
  std::set<int> connections;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        kettu::Request r;
        r.Method = "POST";
        r.Pathname = "/echo";
        r.Headers["host"] = "127.0.0.1:" + std::to_string(stub->port());
        r.Body = kettu::StreamOf("{}");
        auto resp = kettu::DoRequest(r, &settings);
        if (!resp || resp->StatusCode != 200) {
          ++failures;
          continue;
        }
        auto body = kettu::ReadAll(*resp->Body);
        if (!body) {
          ++failures;
          continue;
        }
        const int conn = nlohmann::json::parse(*body)["conn"];
        std::lock_guard lock(mu);
        connections.insert(conn);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads));
  EXPECT_GE(connections.size(), 1u);
}

}  // namespace
}  // namespace sylvane::sdk
