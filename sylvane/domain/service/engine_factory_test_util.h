#pragma once

// A user's engine factory over temporary folders for tests: real engines
// whose components are the engine's test components (real snapshot and
// cursor databases in the engine folder, scripted event processing), the
// real history stores, a file log factory of the test's own, and every
// build and callback recorded. The recorders lock, so engine threads and
// the test's threads may use the fixture at once.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/tolk/factory.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/domain/service/sync_engine_factory.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"

namespace sylvane::service::enginefactorytest {

struct StateChange {
  std::string id;
  int from = 0, to = 0;
  std::string reason;
};

class EngineFactoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("engine-factory-" + runtime::NewUuidString());
    root_ = (base_ / "root").string();
    data_ = (base_ / "data").string();
    logs_ = (base_ / "logs").string();
    std::filesystem::create_directories(root_);
    tolk::FactoryOptions lo;
    lo.log_path = logs_;
    lo.flush_interval = std::chrono::milliseconds(0);
    logFactory_ = std::make_shared<tolk::LoggerFactory>(lo);
    history_ = std::make_shared<SyncHistoryRepoFactoryImpl>(
        runtime::Context::Background(), data_, composition::HistoryRepoOpenerFor(log::Logger()), log::Logger());
    SyncEngineFactoryOptions o;
    o.DomainID = "d";
    o.UserID = "u";
    o.DataPath = data_;
    o.LogPath = logs_;
    o.HistoryRepos = history_;
    o.LogFactory = logFactory_;
    o.CompleteRecord = [this](const entity::SyncMapping& m, syncengine::EngineRecord& rec) {
      return CompleteRecord(m, rec);
    };
    auto f = SyncEngineFactoryImpl::New(runtime::Context::Background(), std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    factory_ = *f;
    factory_->RegisterCallbacks(
        [this](const std::string& id, int from, int to, const std::string& reason) {
          std::lock_guard l(mu_);
          states_.push_back({id, from, to, reason});
        },
        [this](const entity::SyncMapping& m, const std::string& inode) {
          std::lock_guard l(mu_);
          inodeCalls_.emplace_back(m.ID, inode);
        });
  }
  void TearDown() override {
    factory_.reset();
    history_.reset();
    logFactory_.reset();
    std::filesystem::remove_all(base_);
  }

  // The composition root's part: the engine's test components.
  clienterror::Error CompleteRecord(const entity::SyncMapping& m, syncengine::EngineRecord& rec) {
    {
      std::lock_guard l(mu_);
      builds_.push_back(m.ID);
      if (recordErr_) return recordErr_;
    }
    rec.newComponents = [this](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
      clienterror::Error initErr, startErr;
      {
        std::lock_guard l(mu_);
        initErr = initErr_;
        startErr = std::exchange(startErrOnce_, clienterror::Error());
        options_.push_back(opt);
      }
      if (initErr) return std::unexpected(initErr);
      opt->localRootID = "local-root";
      auto resolver = opt->syncMode == "backup" ? confilictresolver::NewBackupConflictResolver(opt->logger)
                                                : confilictresolver::NewFullSyncConflictResolver(opt->logger);
      SYLVANE_TRY(auto c, enginetest::FakeComponents::New(opt, resolver));
      c->startErr = startErr;
      std::lock_guard l(mu_);
      comps_ = c;
      return c;
    };
    return {};
  }

  entity::SyncMapping Mapping(const std::string& id, const std::string& mode = "fullsync") {
    entity::SyncMapping m;
    m.ID = id;
    m.DomainID = "d";
    m.UserID = "u";
    m.LocalPath = root_;
    m.DriveID = "drive";
    m.SyncRootID = "cloud-root";
    m.SyncMode = mode;
    auto inode = fs::GetInodeString(root_);
    if (inode) m.RootInode = *inode;
    return m;
  }

  std::size_t Builds() {
    std::lock_guard l(mu_);
    return builds_.size();
  }
  std::shared_ptr<enginetest::FakeComponents> Comps() {
    std::lock_guard l(mu_);
    return comps_;
  }
  std::vector<StateChange> States() {
    std::lock_guard l(mu_);
    return states_;
  }
  std::vector<std::pair<std::string, std::string>> InodeCalls() {
    std::lock_guard l(mu_);
    return inodeCalls_;
  }
  std::string ReadLog(const std::string& id) {
    (void)logFactory_->FlushAll();
    std::ifstream in(std::filesystem::path(logs_) / "syncengine" / (id + ".log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path base_;
  std::string root_, data_, logs_;
  std::shared_ptr<tolk::LoggerFactory> logFactory_;
  std::shared_ptr<SyncHistoryRepoFactoryImpl> history_;
  std::shared_ptr<SyncEngineFactoryImpl> factory_;

  std::mutex mu_;
  std::vector<std::string> builds_;
  std::vector<components::OptionPtr> options_;
  std::vector<StateChange> states_;
  std::vector<std::pair<std::string, std::string>> inodeCalls_;
  std::shared_ptr<enginetest::FakeComponents> comps_;
  clienterror::Error recordErr_, initErr_, startErrOnce_;
};

}  // namespace sylvane::service::enginefactorytest
