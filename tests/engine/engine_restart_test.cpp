// A two-way engine in a process of its own (engine_peer_runner) killed with
// SIGKILL while it carries a batch of changes, then started again over the
// same folders and databases: the restarted engine finishes the work and
// both sides end with the same tree and SHA-1s.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/engine/engine_fixture.h"
#include "tests/support/peer_process.h"

namespace sylvane::enginepeer {
namespace {

using transferpeer::Sha1Hex;

class EngineRestartTest : public EngineFixture {
 protected:
  std::unique_ptr<sdk::peertest::PeerProcess> Run() {
    return std::make_unique<sdk::peertest::PeerProcess>(
        std::vector<std::string>{RunnerPath(), api_, auth_, tls_->File("ca.pem"), root_, data_, syncRoot_, logPath_},
        true);
  }
  std::size_t Completes(std::size_t from) {
    std::size_t n = 0;
    const auto all = Requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].path == "/v2/file/complete") ++n;
    return n;
  }
};

TEST_F(EngineRestartTest, KilledMidTurnRestartsAndConverges) {
  Tree want;
  for (int trial = 0; trial < 2; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string dir = "t" + std::to_string(trial);
    std::filesystem::create_directories(root_ + "/" + dir);
    want[dir] = "d";
    for (int i = 0; i < 20; ++i) {
      const std::string rel = dir + "/f" + std::to_string(i);
      const std::string content = transferpeer::RandomText(1 + (i * 7919) % (200 * 1024), trial * 100 + i);
      Write(root_ + "/" + rel, content);
      want[rel] = Sha1Hex(content);
    }
    const std::string cloudName = "c" + std::to_string(trial) + ".txt";
    AddCloudFile(syncRoot_, cloudName, "cloud " + cloudName);
    want[cloudName] = Sha1Hex("cloud " + cloudName);

    // Three uploads of the batch complete and every later completion is
    // held, so the kill lands mid-batch however fast the engine runs. A held
    // answer is never given: the killed engine's uploads stay open.
    const std::string complete = "/v2/file/complete";
    Script({{"path", Json(complete)}, {"times", Json(3)}});
    Script({{"path", Json(complete)}, {"times", Json(0)}, {"stall_ms", Json(3600 * 1000)}});
    const std::size_t mark = Requests().size();
    auto engine = Run();
    ASSERT_TRUE(Eventually([&] { return Completes(mark) > 3; }));
    engine->Stop();
    ASSERT_LT(Completes(mark), 20u) << "the batch was over before the kill";
    Script({{"path", Json(complete)}, {"clear", Json(true)}});

    // A change made while no engine runs.
    Write(root_ + "/" + dir + "/late.txt", "late " + dir);
    want[dir + "/late.txt"] = Sha1Hex("late " + dir);
    engine = Run();
    ASSERT_TRUE(BothTrees(want));
    engine->Stop();
  }
}

}  // namespace
}  // namespace sylvane::enginepeer
