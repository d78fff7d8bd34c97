// A two-way sync engine in a process of its own, for tests that kill it:
// signs in to the drive-service simulator, wires and starts the engine over
// the given folders, prints its ready line and runs until killed.
//
//   engine_peer_runner API AUTH CA_PEM ROOT DATA SYNC_ROOT_ID LOG

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/vesk/action.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/composition/engine_wiring.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace {

class RunnerLogSink final : public sylvane::log::Sink {
 public:
  explicit RunnerLogSink(const std::string& path) : out_(path, std::ios::app) {}
  void Write(std::string_view line, sylvane::log::Level) override {
    std::lock_guard l(mu_);
    out_ << line;
    out_.flush();
  }
  sylvane::clienterror::Error Flush() override { return {}; }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace sv = sylvane;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s API AUTH CA_PEM ROOT DATA SYNC_ROOT_ID LOG\n", argv[0]);
    return 2;
  }
  std::ifstream caFile(argv[3]);
  sv::vesk::veskclient::RegistrySettings s;
  s.api_protocol = "http";
  s.token_protocol = "https";
  s.ca_pem.assign(std::istreambuf_iterator<char>(caFile), std::istreambuf_iterator<char>());
  sv::vesk::veskclient::ClientRegistry registry(s);
  const auto expire = sv::runtime::Time::Now(*sv::runtime::SystemClock()).Add(std::chrono::hours(2));
  if (auto err = registry.AddToken("dom", "user-1", argv[1], argv[2], "tok-initial", "", "", expire)) return 3;
  auto facade = sv::vesk::v2::NewVesk("dom", "user-1", {},
                                      sv::vesk::v2::FacadeEnv{&registry, sv::runtime::SystemClock(), nullptr});
#define SYLVANE_ENGINE_RUNNER_LIMIT(e, v, n) facade->SetRateLimiter(sv::vesk::VESKAction::e, 100000);
  SYLVANE_VESK_ACTIONS(SYLVANE_ENGINE_RUNNER_LIMIT)
#undef SYLVANE_ENGINE_RUNNER_LIMIT

  sv::syncengine::EngineRecord rec;
  rec.syncRootID = argv[6];
  // Every run's events must order after the last run's: its epoch is the
  // start time.
  const auto epoch = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  rec.idGenerator = std::make_shared<sv::idgenerator::IDGeneratorImpl>("runner", epoch);
  sv::log::CoreOptions lo;
  lo.sink = std::make_shared<RunnerLogSink>(argv[7]);
  rec.logger = sv::log::Logger(lo);
  sv::composition::EngineWiringOptions w;
  w.facade = facade;
  if (auto err = sv::composition::WireEngineRecord(rec, w)) return 4;
  auto engine =
      sv::syncengine::NewFullSyncEngine(sv::runtime::Context::Background(), argv[5], argv[4], "1", std::move(rec));
  if (auto err = engine->Init()) {
    std::fprintf(stderr, "init: %s\n", err.Text().c_str());
    return 5;
  }
  if (auto err = engine->Base().Start()) return 6;
  // The peer harness waits for this line.
  std::printf("PORT 1\n");
  std::fflush(stdout);
  while (true) pause();
}
