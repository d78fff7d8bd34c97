// Folder creates through the upload handler (base handler queue and thread,
// snapshots, the drive facade) against the local drive-service simulator,
// next to the same number of bare facade folder creates from one thread.
// Rate limits of the facade are lifted so that the handler's own cost
// shows. Items per second are folders created.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "tests/support/peer_process.h"

namespace {

namespace stdfs = std::filesystem;
namespace sv = sylvane;
namespace soh = sylvane::syncoperationhandler;
using sv::entity::EntryState;
using sv::entity::EntryType;
using sv::entity::LocalSnapshotEntry;
using sv::entity::RemoteSnapshotEntry;

constexpr int kFolders = 10000;

std::string Numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d", prefix, i);
  return buf;
}

struct Sim {
  Sim() {
    const std::string peers = sylvane::sdk::peertest::PeerDir();
    if (std::system((peers + "/make_tls.sh " + tls.path()).c_str()) != 0) throw std::runtime_error("make_tls");
    process = std::make_unique<sv::sdk::peertest::PeerProcess>(
        std::vector<std::string>{"python3", peers + "/drive_sim.py", "--tls-cert", tls.File("server.pem"), "--tls-key",
                                 tls.File("server.key")},
        true);
    api = "127.0.0.1:" + std::to_string(process->port());
    sv::sdk::kettu::Request req;
    req.Method = "GET";
    req.Pathname = "/__info";
    req.Headers["host"] = api;
    auto resp = sv::sdk::kettu::DoRequest(req, nullptr);
    auto info = sv::sdk::kettu::ParseJson(*sv::sdk::kettu::ReadAll(*resp->Body)).value_or(sv::sdk::kettu::Json());
    auth = "127.0.0.1:" + std::to_string(*info.Find("tls_port")->Int64());
    sv::vesk::veskclient::RegistrySettings s;
    s.api_protocol = "http";
    s.ca_pem = tls.Read("ca.pem");
    registry = std::make_unique<sv::vesk::veskclient::ClientRegistry>(s);
    (void)registry->AddToken("dom", "user-1", api, auth, "tok-initial", "", "",
                             sv::runtime::Time::Now(*sv::runtime::SystemClock()).Add(std::chrono::hours(2)));
    facade = sv::vesk::v2::NewVesk("dom", "user-1", {}, sv::vesk::v2::FacadeEnv{registry.get(), nullptr, nullptr});
    facade->SetRateLimiter(sv::vesk::VESKAction::kCreateFile, 1000000000);
    facade->SetRateLimiter(sv::vesk::VESKAction::kGetFile, 1000000000);
  }
  sv::sdk::peertest::TempDir tls;
  std::unique_ptr<sv::sdk::peertest::PeerProcess> process;
  std::string api, auth;
  std::unique_ptr<sv::vesk::veskclient::ClientRegistry> registry;
  std::shared_ptr<sv::vesk::v2::Vesk> facade;
};

Sim& TheSim() {
  static Sim sim;
  return sim;
}

int round_ = 0;

void BM_UploadHandlerFolderCreates(benchmark::State& state) {
  auto& sim = TheSim();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = stdfs::temp_directory_path() / ("soh_upbench_" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    // A fresh cloud folder per round keeps names free.
    const std::string top = Numbered("round", ++round_);
    auto topDir = sim.facade->CreateDir({}, "1", "", "root", top);
    if (!topDir) {
      state.SkipWithError("cloud folder");
      return;
    }
    const std::string root = (dir / top).string();
    stdfs::create_directories(root);
    auto lroot = std::make_shared<LocalSnapshotEntry>();
    lroot->ID = *sv::fs::GetInodeString(root);
    lroot->Name = root;
    lroot->Type = EntryType::Dir;
    lroot->State = EntryState::Synced;
    auto rroot = std::make_shared<RemoteSnapshotEntry>();
    rroot->ID = topDir->FileID();
    rroot->DriveID = "1";
    rroot->Name = root;
    rroot->Type = EntryType::Dir;
    soh::HandlerParts parts;
    parts.rootPath = root;
    parts.vesk = soh::NewFacadeOperationVesk(sim.facade);
    parts.localSnapshot = sv::snapshot::NewSnapshot<LocalSnapshotEntry>(
        lroot, std::make_shared<sv::treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), sv::log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
    parts.rmtSnapshot = sv::snapshot::NewSnapshot<RemoteSnapshotEntry>(
        rroot, std::make_shared<sv::treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), sv::log::Logger(),
        [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
    for (int i = 0; i < kFolders; ++i) {
      const std::string path = root + "/" + Numbered("d", i);
      stdfs::create_directory(path);
      auto e = std::make_shared<LocalSnapshotEntry>();
      e->ID = Numbered("ino", i);
      e->Name = Numbered("d", i);
      e->Type = EntryType::Dir;
      (void)parts.localSnapshot->AddFileParentPath({}, root, e);
    }
    soh::UploadOperationHandler h(parts, nullptr);
    (void)h.Start();
    state.ResumeTiming();
    for (int i = 0; i < kFolders; ++i) {
      auto op = std::make_shared<sv::syncoperation::SyncOperation>();
      op->ID = Numbered("", i);
      op->Action = sv::syncoperation::OperationAction::Create;
      op->Direction = sv::syncoperation::SyncDirection::Upload;
      op->Type = 1;
      op->Name = Numbered("d", i);
      op->LocalPath = root + "/" + op->Name;
      h.Push(std::move(op));
    }
    h.Push(sv::syncoperation::NewEndSyncOperation());
    h.WaitEndOperationNotify();
    state.PauseTiming();
    h.Stop();
    auto last = parts.rmtSnapshot->GetFileByPath({}, root + "/" + Numbered("d", kFolders - 1));
    if (!last) state.SkipWithError("last folder missing from the remote snapshot");
    stdfs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_UploadHandlerFolderCreates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BareFacadeFolderCreates(benchmark::State& state) {
  auto& sim = TheSim();
  for (auto _ : state) {
    state.PauseTiming();
    auto topDir = sim.facade->CreateDir({}, "1", "", "root", Numbered("bare", ++round_));
    state.ResumeTiming();
    for (int i = 0; i < kFolders; ++i) {
      if (!sim.facade->CreateDir({}, "1", "", topDir->FileID(), Numbered("d", i))) {
        state.SkipWithError("create failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_BareFacadeFolderCreates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The simulator starts on the main thread: a child dies with the thread
// that started it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)TheSim();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
