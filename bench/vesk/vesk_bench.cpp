// GetFile from 32 threads: through the facade (frame, registry, headers,
// classification; rate limits lifted) and through the bare drive API client
// with the same request, both on the local drive-service simulator; and user
// B's GetFile while user A's token refresh stalls 5 s at the auth endpoint.
// Each reports calls per second and the 99th-percentile latency ("p99_us").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "tests/support/peer_process.h"

namespace sylvane::vesk {

using BenchClock = std::chrono::steady_clock;

struct Sim {
  Sim() {
    const std::string peers = sylvane::sdk::peertest::PeerDir();
    if (std::system((peers + "/make_tls.sh " + tls.path()).c_str()) != 0) throw std::runtime_error("make_tls");
    process = std::make_unique<sdk::peertest::PeerProcess>(
        std::vector<std::string>{"python3", peers + "/drive_sim.py", "--tls-cert", tls.File("server.pem"), "--tls-key",
                                 tls.File("server.key")},
        true);
    api = "127.0.0.1:" + std::to_string(process->port());
    auto info = Control("GET", "/__info", "");
    auth = "127.0.0.1:" + std::to_string(*info.Find("tls_port")->Int64());
    file = *Control("POST", "/__state", R"({"op":"add_file","name":"bench.txt","content":"x"})")
                .Find("file_id")
                ->AsString();
    veskclient::RegistrySettings s;
    s.api_protocol = "http";
    s.ca_pem = tls.Read("ca.pem");
    registry = std::make_unique<veskclient::ClientRegistry>(s);
  }
  sdk::kettu::Json Control(const std::string& method, const std::string& path, const std::string& body) {
    sdk::kettu::Request req;
    req.Method = method;
    req.Pathname = path;
    req.Headers["host"] = api;
    if (!body.empty()) req.Body = sdk::kettu::StreamOf(body);
    auto resp = sdk::kettu::DoRequest(req, nullptr);
    auto text = sdk::kettu::ReadAll(*resp->Body);
    return sdk::kettu::ParseJson(*text).value_or(sdk::kettu::Json());
  }
  std::shared_ptr<v2::Vesk> Facade(const std::string& user, runtime::Duration valid) {
    (void)registry->AddToken("dom", user, api, auth, "tok-initial", "", "",
                             runtime::Time::Now(*runtime::SystemClock()).Add(valid));
    auto v = v2::NewVesk("dom", user, {}, v2::FacadeEnv{registry.get(), nullptr, nullptr});
    v->SetRateLimiter(VESKAction::kGetFile, 1000000000);
    return v;
  }
  sdk::peertest::TempDir tls;
  std::unique_ptr<sdk::peertest::PeerProcess> process;
  std::string api, auth, file;
  std::unique_ptr<veskclient::ClientRegistry> registry;
};

Sim& TheSim() {
  static Sim sim;
  return sim;
}

namespace {

// Latencies of one benchmark run, shared by its threads.
struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  void Add(std::vector<double>& mine) {
    std::lock_guard l(mu);
    us.insert(us.end(), mine.begin(), mine.end());
  }
  double P99() {
    std::lock_guard l(mu);
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * 0.99))];
  }
};

template <class F>
void Measure(benchmark::State& state, Latencies& lat, F call) {
  std::vector<double> mine;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
    if (!call()) state.SkipWithError("call failed");
    mine.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count());
  }
  lat.Add(mine);
  state.SetItemsProcessed(state.iterations());
}

void BM_FacadeGetFile(benchmark::State& state) {
  static std::shared_ptr<v2::Vesk> facade = TheSim().Facade("user-1", std::chrono::hours(2));
  static Latencies lat;
  const runtime::Context ctx;
  Measure(state, lat, [&] { return facade->GetFile(ctx, "1", "", TheSim().file, "").has_value(); });
  if (state.thread_index() == 0) state.counters["p99_us"] = lat.P99();
}

void BM_BareClientGetFile(benchmark::State& state) {
  static std::shared_ptr<sdk::vesk::Client> client = [] {
    (void)TheSim().Facade("user-bare", std::chrono::hours(2));
    return TheSim().registry->GetClient("dom", "user-bare");
  }();
  static Latencies lat;
  sdk::vesk::GetFileRequest req;
  req.SetDriveId("1").SetShareId("").SetFileId(TheSim().file);
  sdk::kettu_utils::RuntimeOptions rt;
  rt.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000);
  Measure(state, lat,
          [&] { return client->GetFileWithOptions(req, std::make_shared<sdk::kettu::StringMap>(), rt).has_value(); });
  if (state.thread_index() == 0) state.counters["p99_us"] = lat.P99();
}

// User B's calls while user A's refresh hangs 5 s at the auth endpoint
// (arg 1), or with nobody refreshing (arg 0).
void BM_OtherUserWhileRefreshStalls(benchmark::State& state) {
  auto& sim = TheSim();
  auto b = sim.Facade("user-b", std::chrono::hours(2));
  std::thread a_thread;
  if (state.range(0) == 1) {
    // A's token has 5 minutes left: its next request refreshes first.
    sim.Control("POST", "/__state", R"({"op":"add_code","code":"bench-a"})");
    const std::string expire =
        runtime::FormatRFC3339(runtime::Time::Now(*runtime::SystemClock()).Add(std::chrono::minutes(5)).UTC());
    sim.Control("POST", "/__state", R"({"op":"token","expire_time":")" + expire + R"("})");
    (void)sim.registry->AddTokenByCertCode("dom", "user-a", sim.api, sim.auth, "bench-a", "id", "secret", "", "");
    sim.Control("POST", "/__script", R"({"path":"/v2/oauth/token","stall_ms":5000,"status":400,"body":"x"})");
    auto a = v2::NewVesk("dom", "user-a", {}, v2::FacadeEnv{sim.registry.get(), nullptr, nullptr});
    a_thread = std::thread([a, &sim] { (void)a->GetFile(runtime::Context(), "1", "", sim.file, ""); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // A is inside its refresh
  }
  Latencies lat;
  const runtime::Context ctx;
  Measure(state, lat, [&] { return b->GetFile(ctx, "1", "", sim.file, "").has_value(); });
  state.counters["p99_us"] = lat.P99();
  if (a_thread.joinable()) a_thread.join();
}

BENCHMARK(BM_FacadeGetFile)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareClientGetFile)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OtherUserWhileRefreshStalls)->Arg(0)->Arg(1)->UseRealTime()->Iterations(300);

}  // namespace
}  // namespace sylvane::vesk

// The simulator is started on the main thread: a child dies with the thread
// that started it, and benchmark threads come and go between runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)sylvane::vesk::TheSim();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
