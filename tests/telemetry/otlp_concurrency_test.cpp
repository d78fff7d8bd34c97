// The span exporter's retry queue under many threads, against
// otlp_receiver.py answering UNAVAILABLE: spans handed over from several
// threads while the ticker's exports and forced flushes are turned away and
// put back, the queue's bound held throughout; once the receiver answers,
// each span kept arrives once and every other one is counted as dropped,
// the oldest of each thread first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/app/process/otlp.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/tolk/credential.h"
#include "sylvane/common/trace/tracer.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::app::process {
namespace {

using sdk::peertest::PeerProcess;
using sdk::peertest::TempDir;

// Drives one exporter from four span-making threads, a flushing thread and a stats-reading thread,
// while the main thread moves a fake clock so that the exporter's own ticker runs as well. A file
// on disk is the receiver's switch: while it exists calls are refused, once it is removed they are
// answered. The makers are joined before the flag that keeps the two helper threads looping is
// cleared, and the helpers are joined before the totals are checked. Those totals are then matched
// against the receiver's log, which holds refused calls too.
class AnyCredential final : public tolk::CredentialProvider {
 public:
  std::optional<tolk::TOLKCredential> GetCredential() override {
    tolk::TOLKCredential c;
    c.endpoint = "log.example.test";
    c.expiration = runtime::Time::FromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
    c.requestMeta["x-tolk-otel-project"] = "p";
    return c;
  }
};

TEST(OtlpExporterRace, SpansFromManyThreadsThroughAnOutageArriveOnceOrAreCounted) {
  TempDir tls;
  ASSERT_EQ(std::system((sdk::peertest::PeerDir() + "/make_tls.sh " + tls.path()).c_str()), 0);
  const std::string calls = tls.File("calls.jsonl");
  const std::string down = tls.File("down");
  // Written before the receiver starts, so that no early export can be accepted.
  std::ofstream(down).put('1');
  PeerProcess receiver(
      {"/usr/bin/python3", std::string(testsupport::SourceDir()) + "/tests/telemetry/otlp_receiver.py", "--cert",
       tls.File("server.pem"), "--key", tls.File("server.key"), "--out", calls, "--down-file", down},
      true);
  auto clock = std::make_shared<runtime::FakeClock>();
  OtlpOptions o;
  o.endpoint = "127.0.0.1:" + std::to_string(receiver.port());
  o.root_certs_pem = tls.Read("ca.pem");
  o.credentials = std::make_shared<AnyCredential>();
  o.service_name = "svc";
  o.clock = clock;
  // The makers produce 4 * 250 = 1000 spans, so at the end of the outage 300 are held and 700 have
  // been dropped.
  o.max_queue = 300;
  o.rpc_timeout = std::chrono::seconds(60);
  auto exporter = OtlpSpanExporter::Start(std::move(o));
  ASSERT_TRUE(exporter) << exporter.error().Text();
  trace::TracerProvider provider(clock);
  provider.AddExporter(*exporter);

  constexpr int kThreads = 4;
  constexpr int kSpans = 250;
  std::atomic<bool> making{true};
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&, t] {
      auto tracer = provider.GetTracer("t" + std::to_string(t));
      for (int i = 0; i < kSpans; ++i) {
        tracer.Start(runtime::Context::Background(), std::to_string(t) + ":" + std::to_string(i)).second.End();
      }
    });
  }
  // Forced flushes and stats readers beside the ticker's exports.
  std::thread flusher([&] {
    while (making) (*exporter)->ForceFlush();
  });
  std::thread reader([&] {
    while (making) EXPECT_LE((*exporter)->Stats().queued, 300u);
  });
  for (int tick = 0; tick < 6; ++tick) {
    // The ticker has to be waiting on the fake clock before the clock moves; an earlier advance
    // could pass with no timer there to fire.
    ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(120)));
    clock->Advance(std::chrono::seconds(5));
  }
  for (auto& t : makers) t.join();
  making = false;
  flusher.join();
  reader.join();
  (*exporter)->ForceFlush();  // still refused: kept
  EXPECT_GT((*exporter)->Stats().retried, 0u);
  EXPECT_EQ((*exporter)->Stats().exported, 0u);

  std::remove(down.c_str());
  for (int tick = 0; tick < 40 && (*exporter)->Stats().queued > 0; ++tick) {
    ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(120)));
    clock->Advance(std::chrono::seconds(60));  // past the longest back-off
    // Waiting again lets the export set off by the advance finish, so that the loop condition
    // reads counters that include it.
    ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(120)));
  }
  const auto st = (*exporter)->Stats();
  (*exporter)->Shutdown();
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.failed, 0u);
  EXPECT_EQ(st.exported + st.dropped, static_cast<std::uint64_t>(kThreads * kSpans));
  EXPECT_EQ(st.exported, 300u);

  // Each kept span once; of each thread, its newest ones, in order.
  std::map<int, std::vector<int>> arrived;
  std::set<std::string> seen;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) {
    const auto call = nlohmann::json::parse(line);
    // Refused calls carry spans that are sent again later; counting them would make those spans
    // look like duplicates.
    if (call["refused"].get<bool>() || !call["request"].contains("resource_spans")) continue;
    for (const auto& scope : call["request"]["resource_spans"][0]["scope_spans"]) {
      for (const auto& span : scope["spans"]) {
        const std::string name = span["name"];
        EXPECT_TRUE(seen.insert(name).second) << name << " arrived twice";
        // The name "2:17" is split at the colon into thread 2 and span number 17.
        arrived[std::stoi(name.substr(0, name.find(':')))].push_back(std::stoi(name.substr(name.find(':') + 1)));
      }
    }
  }
  EXPECT_EQ(seen.size(), st.exported);
  for (const auto& [thread, got] : arrived) {
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // With 80 spans of a thread arrived, they must be numbers 170 to 249 in that order, as 250 -
      // 80 + 0 = 170. A thread with no span left has no entry in the map and is not checked here.
      EXPECT_EQ(got[i], kSpans - static_cast<int>(got.size()) + static_cast<int>(i)) << "thread " << thread;
    }
  }
}

}  // namespace
}  // namespace sylvane::app::process
