// The engine factory with real engines on temporary folders: mode choice,
// restart rules, root-folder replacement, error translation, settings and
// the per-engine log file.

#include "sylvane/domain/service/sync_engine_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/utils/ctx_keys.h"
#include "sylvane/domain/service/engine_factory_test_util.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::service {
namespace {

using enginefactorytest::EngineFactoryFixture;
using enginefactorytest::StateChange;
using syncengine::SyncEngineState;

// The tests drive the fixture's factory through real start, stop, pause and resume calls, then
// judge it from outside: by the returned error, the engine still held, the recorded callbacks, the
// count of builds and the engine's log text. Failures are planted beforehand in fixture members
// under `mu_`; a start that fails leaves its engine held, while a failed init or record leaves
// none. Some steps depend on order, such as reading an engine's folder before the stop that drops
// it. The settings and init-error functions are also tested alone, without an engine.
const runtime::Context kBg = runtime::Context::Background();

class SyncEngineFactoryTest : public EngineFactoryFixture {
 protected:
  // Null when the factory holds no engine for the id. The pointer shares ownership, so an engine
  // fetched here can still be inspected after the factory has dropped or replaced it.
  std::shared_ptr<syncengine::SyncEngine> Engine(const std::string& id) {
    auto e = factory_->GetSyncEngine(id);
    return e ? *e : nullptr;
  }
  // Moves the root folder aside for a new one at the same path: the new
  // folder is made while the old exists, so its inode differs.
  void ReplaceRoot() {
    const std::string fresh = root_ + ".new";
    std::filesystem::create_directories(fresh);
    std::filesystem::remove_all(root_);
    // A rename keeps the inode, so the path now leads to the new folder's number while a mapping
    // made earlier still records the old one.
    std::filesystem::rename(fresh, root_);
  }
  // Puts a piece of engine data in place whose survival shows whether a later start cleared the
  // store. It is filed under "cloud-root", the sync root id the engines are given. The assertion
  // ends only this helper, not the calling test.
  void SaveCursor(const std::string& cursor) {
    entity::RemoteDeltaCursor c;
    c.ID = "cloud-root";
    c.DeltaCursor = cursor;
    ASSERT_FALSE(Comps()->DeltaRepo()->SaveDeltaCursor(kBg, c));
  }
  // Yields an empty string when no cursor can be read, so cleared data compares equal to "".
  std::string StoredCursor() {
    auto got = Comps()->DeltaRepo()->GetDeltaCursor(kBg, "cloud-root");
    return got ? got->DeltaCursor : std::string();
  }
};

TEST_F(SyncEngineFactoryTest, ModeBackupOnlyForTheExactWord) {
  // The comparison is case-sensitive and unknown words do not fail: "Backup" and "mirror" both
  // give a fullsync engine, as an empty mode does.
  const struct {
    const char* mode;
    const char* engine;
  } cases[] = {
      {"backup", "backup"}, {"fullsync", "fullsync"}, {"", "fullsync"}, {"Backup", "fullsync"}, {"mirror", "fullsync"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = "se-mode-" + std::to_string(n++);
    ASSERT_FALSE(factory_->StartSyncEngine(kBg, Mapping(id, c.mode)));
    auto engine = Engine(id);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Base().Mode(), c.engine);
    EXPECT_FALSE(factory_->StopSyncEngine(kBg, id));
  }
}

TEST_F(SyncEngineFactoryTest, EngineGetsTheMappingsPlaces) {
  auto m = Mapping("se-places");
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  components::OptionPtr opt;
  {
    // Recorded options are shared with the fixture's hooks, so they are read under the lock. The
    // block releases it before the factory is called again, and the copied pointer stays usable
    // afterwards.
    std::lock_guard l(mu_);
    ASSERT_EQ(options_.size(), 1u);
    opt = options_[0];
  }
  // The folder is DataPath, then domain "d", user "u" and the mapping id. The id generator's
  // database lies one level up, so it belongs to the user and not to one mapping.
  EXPECT_EQ(opt->dbDirPath, (std::filesystem::path(data_) / "d" / "u" / "se-places").string());
  EXPECT_EQ(factory_->GetSyncEngineDbPath("se-places"), opt->dbDirPath);
  EXPECT_EQ(opt->rootPath, root_);
  EXPECT_EQ(opt->driveID, "drive");
  EXPECT_EQ(opt->syncRootID, "cloud-root");
  ASSERT_NE(opt->idGenerator, nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_) / "d" / "u" / "id_generator"));
  // The engine's history store is the one the service's history calls use.
  ASSERT_TRUE(opt->historyRepoSet.has_value());
  auto shared = history_->GetHistoryRepo(m);
  ASSERT_TRUE(shared.has_value());
  // Compares pointers, not contents: uploads and downloads of one mapping must write to the very
  // store that history queries read.
  EXPECT_EQ(opt->historyRepoSet->uploadHistoryRepo, *shared);
  EXPECT_EQ(opt->historyRepoSet->downloadHistoryRepo, *shared);
  const auto* id = opt->ctx.ValueAs<std::string>(utils::kSyncMappingIDCtxKey);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "se-places");
}

TEST_F(SyncEngineFactoryTest, StartOnRunningEngineAppliesSettingsAndKeepsIt) {
  auto m = Mapping("se-run");
  m.SyncConfig = std::make_shared<entity::SyncConfig>();
  m.SyncConfig->UploadSpeedLimit = 123;
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  auto first = Engine("se-run");
  // The error here tells the caller that an engine already runs; the mapping's settings are
  // applied all the same.
  auto err = factory_->StartSyncEngine(kBg, m);
  EXPECT_TRUE(err.Is(components::ErrSyncEngineAlreadyStarted)) << err.Text();
  EXPECT_EQ(Builds(), 1u);
  EXPECT_EQ(Engine("se-run"), first);
  auto calls = Comps()->tm_->Calls();
  // Two calls with 123 are expected: one from the first start and one from the refused second
  // start.
  EXPECT_EQ(std::ranges::count(calls, std::string("SetMaxSpeedUpload:123")), 2);
}

TEST_F(SyncEngineFactoryTest, FailedStartStaysStoredAndNextStartReplacesIt) {
  {
    std::lock_guard l(mu_);
    // Good for one start only: the second start below succeeds without resetting it.
    startErrOnce_ = clienterror::Plain("watcher refused");
  }
  auto m = Mapping("se-abn");
  auto err = factory_->StartSyncEngine(kBg, m);
  EXPECT_EQ(err.Text(), "watcher refused");
  // An engine that was built but failed to start stays in the factory, so its Abnormal state (8)
  // can still be queried. The next start takes that state as leave to build another instead of
  // answering that one is already started.
  auto broken = Engine("se-abn");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->Base().GetState(), SyncEngineState::Abnormal);
  auto st = factory_->GetSyncEngineState("se-abn");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 8);

  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  EXPECT_EQ(Builds(), 2u);
  auto fresh = Engine("se-abn");
  ASSERT_NE(fresh, nullptr);
  // `broken` is still held here, so its address cannot have been reused and unequal pointers
  // really mean two engines.
  EXPECT_NE(fresh, broken);
  EXPECT_NE(fresh->Base().GetState(), SyncEngineState::Abnormal);
  // The replacement opens the same folder, so the mapping's stored data carries over to it.
  EXPECT_EQ(fresh->Base().GetOption()->dbDirPath, broken->Base().GetOption()->dbDirPath);
}

// A folder replaced while no engine ran stops the mapping as removed, as a
// running engine stops: its data stays, and nothing starts over the new
// folder. A folder with no inode on record gets one, its data cleared.
TEST_F(SyncEngineFactoryTest, RootInodeRules) {
  enum class Root { kSame, kReplaced, kNumberReused, kGone, kNoneRecorded };
  const struct {
    const char* name;
    Root root;
    bool cleared;
    bool removed;
  } cases[] = {{"same folder keeps data", Root::kSame, false, false},
               {"replaced folder stops as removed", Root::kReplaced, false, true},
               // The new folder got the freed inode number: its birth time tells.
               {"folder made again under the same number stops as removed", Root::kNumberReused, false, true},
               {"unreadable folder clears nothing", Root::kGone, false, false},
               {"no inode on record clears data", Root::kNoneRecorded, true, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "se-inode-" + std::to_string(n++);
    // The case with the folder gone leaves no root behind, so it is made again for the next one.
    // This comes before the mapping is built, because the mapping carries the root's inode.
    std::filesystem::create_directories(root_);
    auto m = Mapping(id);
    // A first, undisturbed start creates the engine's data and the kept identity that the second
    // start compares against.
    ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
    SaveCursor("c1");
    // The path has to be taken while the engine is held; after the stop `Engine(id)` is null.
    const std::string kept = Engine(id)->Base().GetOption()->dbDirPath + "/root-identity";
    ASSERT_FALSE(factory_->StopSyncEngine(kBg, id));
    const auto callsBefore = InodeCalls().size();
    if (c.root == Root::kNumberReused) {
      std::ifstream in(kept);
      std::string dev, ino;
      ASSERT_TRUE(in >> dev >> ino) << "the start keeps the folder's identity";
      in.close();
      // Device and inode number are written back unchanged and only the two values after them are
      // altered. The recorded inode therefore still matches the folder, and the kept identity
      // alone can reveal the replacement.
      std::ofstream(kept, std::ios::trunc) << dev << " " << ino << " 12345 6789\n";
    }

    // The folder is changed only after the stop, so no running engine can notice it first and the
    // finding must come from the next start.
    if (c.root == Root::kReplaced) ReplaceRoot();
    if (c.root == Root::kGone) std::filesystem::remove_all(root_);
    if (c.root == Root::kNoneRecorded) m.RootInode.clear();
    const auto started = factory_->StartSyncEngine(kBg, m);  // m holds the old inode
    if (c.removed) {
      EXPECT_TRUE(started.Is(components::ErrLocalRootPathRemoved)) << started.Text();
    } else {
      ASSERT_FALSE(started);
    }
    // A stopped engine's repositories are closed: its log tells instead.
    if (!c.removed) {
      EXPECT_EQ(StoredCursor(), c.cleared ? "" : "c1");
    }
    // The log file belongs to this case's id and covers both of its starts, so a missing entry
    // also shows that the first start cleared nothing.
    EXPECT_EQ(ReadLog(id).find("\"ClearRemoteSnapshot\":true") != std::string::npos, c.cleared);
    auto calls = InodeCalls();
    if (c.cleared) {
      // Clearing goes with exactly one inode callback carrying the folder's present inode, which
      // lets the mapping's owner record it. `m.RootInode` was emptied for this case, so the
      // inequality below proves that the reported value is not empty.
      ASSERT_EQ(calls.size(), callsBefore + 1);
      EXPECT_EQ(calls.back().first, id);
      EXPECT_EQ(calls.back().second, *fs::GetInodeString(root_));
      EXPECT_NE(calls.back().second, m.RootInode);
      EXPECT_NE(ReadLog(id).find("\"ClearRemoteSnapshot\":true"), std::string::npos);
    } else {
      EXPECT_EQ(calls.size(), callsBefore);
    }
    if (c.removed) {
      // The refused engine remains held as Abnormal with its stop reason, so the state can be
      // queried until the stop at the end of the case removes it.
      EXPECT_EQ(*factory_->GetSyncEngineState(id), static_cast<int>(SyncEngineState::Abnormal));
      auto engine = Engine(id);
      ASSERT_NE(engine, nullptr);
      EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved));
      EXPECT_EQ(engine->Base().SyncByTurnCount(), 0) << "no turn ran over the new folder";
    } else {
      EXPECT_NE(*factory_->GetSyncEngineState(id), static_cast<int>(SyncEngineState::Abnormal));
    }
    EXPECT_FALSE(factory_->StopSyncEngine(kBg, id));
  }
}

// Resume applies the same replacement rule as start, here to an engine that is paused but still
// held. `m` records the inode from before the replacement, which is what gives the new folder
// away.
TEST_F(SyncEngineFactoryTest, ResumeAfterTheRootWasReplacedStopsAsRemoved) {
  auto m = Mapping("se-resume");
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  SaveCursor("c9");
  ASSERT_FALSE(factory_->PauseSyncEngine(kBg, "se-resume"));
  EXPECT_EQ(*factory_->GetSyncEngineState("se-resume"), 7);
  ReplaceRoot();
  EXPECT_TRUE(factory_->ResumeSyncEngine(kBg, m).Is(components::ErrLocalRootPathRemoved));
  auto engine = Engine("se-resume");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Base().GetState(), SyncEngineState::Abnormal) << "stopped before the resume returns";
  EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved));
  EXPECT_EQ(ReadLog("se-resume").find("\"ClearRemoteSnapshot\":true"), std::string::npos)
      << "the old folder's data stays";
  // With no inode callback the mapping keeps its old record, so the new folder is not quietly
  // adopted.
  EXPECT_EQ(InodeCalls().size(), 0u);
}

TEST_F(SyncEngineFactoryTest, InitErrorsAreTranslatedAndNothingIsStored) {
  // Refusals are recognised both by message text and by error code. The two removed roots must
  // stay apart: a missing cloud root and a missing local root give different errors.
  const struct {
    const char* name;
    clienterror::Error init;
    clienterror::Error want;
  } cases[] = {
      {"refusal text", clienterror::Plain("open /x: Access is denied."), ErrLocalRootPathNoPermission},
      {"EACCES", fs::NewPathError("inotify_add_watch", "/x", EACCES), ErrLocalRootPathNoPermission},
      {"cloud root gone", components::ErrSyncRootPathRemoved, ErrCloudRootPathNotExist},
      {"local root gone", fs::NewPathError("stat", "/x", ENOENT), ErrLocalRootPathNotExist},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "se-init-" + std::to_string(n++);
    {
      std::lock_guard l(mu_);
      initErr_ = c.init;
    }
    auto err = factory_->StartSyncEngine(kBg, Mapping(id));
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    // Unlike a failed start, a failed init leaves no engine behind, so the lookup answers as it
    // does for a stopped mapping.
    EXPECT_TRUE(factory_->GetSyncEngine(id).error().Is(ErrSyncEngineStopped));
  }
}

TEST(ParseEngineInitErrTest, Table) {
  const auto other = clienterror::Plain("disk full");
  EXPECT_FALSE(ParseEngineInitErr({}));
  // An error that fits no rule comes back unchanged, so its cause is not lost to the caller.
  EXPECT_EQ(ParseEngineInitErr(other), other);
  // The phrase sits only in the wrapped cause, which shows that the search goes beyond the outer
  // message. It also matches without the closing full stop used in the table above.
  EXPECT_TRUE(ParseEngineInitErr(clienterror::Plain("outer", clienterror::Plain("Access is denied")))
                  .Is(ErrLocalRootPathNoPermission));
  // Matching goes by error identity, so a different message on the same error makes no difference.
  EXPECT_TRUE(
      ParseEngineInitErr(clienterror::New(components::ErrLocalRootPathRemoved, "gone")).Is(ErrLocalRootPathNotExist));
  EXPECT_TRUE(ParseEngineInitErr(components::ErrSyncRootPathRemoved).Is(ErrCloudRootPathNotExist));
}

TEST_F(SyncEngineFactoryTest, RecordFailureStoresNothing) {
  {
    std::lock_guard l(mu_);
    // Makes the step that completes the engine's record fail. Its text reaches the caller as it
    // is, and the half-built engine is dropped.
    recordErr_ = clienterror::Plain("no task manager");
  }
  auto err = factory_->StartSyncEngine(kBg, Mapping("se-rec"));
  EXPECT_EQ(err.Text(), "no task manager");
  EXPECT_FALSE(factory_->GetSyncEngine("se-rec").has_value());
}

TEST_F(SyncEngineFactoryTest, StopAndPauseWithoutEngineSucceed) {
  EXPECT_FALSE(factory_->StopSyncEngine(kBg, "se-none"));
  EXPECT_FALSE(factory_->AbnormalStopSyncEngine(kBg, "se-none", clienterror::Plain("x")));
  EXPECT_FALSE(factory_->PauseSyncEngine(kBg, "se-none"));
  // Resuming an unknown mapping succeeds without building an engine, as the zero builds below
  // confirm. Only applying settings reports the missing engine, since there is nothing to apply
  // them to.
  EXPECT_FALSE(factory_->ResumeSyncEngine(kBg, Mapping("se-none")));
  EXPECT_TRUE(factory_->ApplyConfig(kBg, "se-none", entity::SyncConfig{}).Is(ErrSyncEngineStopped));
  EXPECT_EQ(Builds(), 0u);
  EXPECT_TRUE(States().empty());
}

TEST_F(SyncEngineFactoryTest, StopsReportStatesAndForgetTheEngine) {
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, Mapping("se-a")));
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, Mapping("se-b")));
  ASSERT_FALSE(factory_->StopSyncEngine(kBg, "se-a"));
  ASSERT_FALSE(factory_->AbnormalStopSyncEngine(kBg, "se-b", clienterror::Plain("ErrDeviceRemoved")));
  // Both kinds of stop remove the engine from the factory, even the abnormal one. The final states
  // can therefore only be checked through the recorded callbacks.
  EXPECT_FALSE(factory_->GetSyncEngineState("se-a").has_value());
  EXPECT_FALSE(factory_->GetSyncEngineState("se-b").has_value());
  auto states = States();
  // Walks the changes in order and keeps overwriting, so the latest one for the id wins; with no
  // change at all the result is a default StateChange.
  auto last = [&](const std::string& id) {
    StateChange found;
    for (const auto& s : states)
      if (s.id == id) found = s;
    return found;
  };
  // A plain stop ends in 6 with an empty reason, an abnormal stop in 8 with the text of the error
  // it was given.
  EXPECT_EQ(last("se-a").to, 6);
  EXPECT_EQ(last("se-a").reason, "");
  EXPECT_EQ(last("se-b").to, 8);
  EXPECT_EQ(last("se-b").reason, "ErrDeviceRemoved");
}

TEST_F(SyncEngineFactoryTest, StateChangesReachTheMetric) {
  auto reader = std::make_shared<metric::RecordingReader>();
  auto provider = std::make_shared<metric::MeterProvider>(std::make_shared<runtime::FakeClock>());
  provider->AddReader(reader);
  auto previous = metric::GetMeterProvider();
  // The meter provider is global to the process, so the test's own is set before the start and the
  // previous one is put back before the points are read.
  metric::SetMeterProvider(provider);
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, Mapping("se-metric")));
  ASSERT_FALSE(factory_->StopSyncEngine(kBg, "se-metric"));
  metric::SetMeterProvider(previous);
  bool stopped = false;
  for (const auto& p : reader->Points("engine_state_cnt")) {
    // All three attributes must sit on the same point; points for other states of this engine are
    // passed over.
    if (std::ranges::count(p.attributes, runtime::StringAttr("state", "Stopped")) &&
        std::ranges::count(p.attributes, runtime::StringAttr("mapping_id", "se-metric")) &&
        std::ranges::count(p.attributes, runtime::StringAttr("domain_id", "d")))
      stopped = true;
  }
  EXPECT_TRUE(stopped);
}

TEST_F(SyncEngineFactoryTest, EngineLogFileKeptAcrossRestart) {
  auto m = Mapping("se-log");
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  ASSERT_FALSE(factory_->StopSyncEngine(kBg, "se-log"));
  ASSERT_FALSE(factory_->StartSyncEngine(kBg, m));
  const std::string text = ReadLog("se-log");
  std::size_t starts = 0;
  // Every start writes this word once, so two hits show that the second start appended to the file
  // instead of truncating it. Searching on from `at + 1` keeps the loop from finding the same hit
  // again.
  for (auto at = text.find("TryToStartSyncEngine"); at != std::string::npos;
       at = text.find("TryToStartSyncEngine", at + 1))
    ++starts;
  EXPECT_EQ(starts, 2u);
  EXPECT_NE(text.find("\"SyncMappingID\":\"se-log\""), std::string::npos);
  EXPECT_NE(text.find("\"UserId\":\"u\""), std::string::npos);
}

TEST(GenSyncEngineConfigTest, Defaults) {
  auto none = GenSyncEngineConfig(nullptr);
  // Each field is an optional tested for presence, so even a stored 0 or false would fail this
  // check.
  EXPECT_FALSE(none.MaxUploadSpeed || none.MaxDownloadSpeed || none.MaxUploadRoutineCnt || none.MaxDownloadRoutineCnt ||
               none.IncludeExtMap || none.IncludeCategoryMap || none.ExcludeExtMap || none.ExcludeCategoryMap ||
               none.SyncFileMinSize || none.SyncFileMaxSize || none.EnableDelete);

  // The temporary shared pointer lives until the end of the full expression, so the raw pointer is
  // valid throughout the call.
  auto empty = GenSyncEngineConfig(std::make_shared<entity::SyncConfig>().get());
  EXPECT_EQ(empty.MaxUploadSpeed, -1);
  EXPECT_EQ(empty.MaxDownloadSpeed, -1);
  EXPECT_EQ(empty.MaxUploadRoutineCnt, 10u);
  EXPECT_EQ(empty.MaxDownloadRoutineCnt, 10u);
  EXPECT_FALSE(empty.SyncFileMinSize || empty.SyncFileMaxSize || empty.EnableDelete);
  // An empty list is given as empty, so it clears a running engine's filter.
  ASSERT_TRUE(empty.IncludeExtMap.has_value());
  EXPECT_TRUE(empty.IncludeExtMap->empty());

  entity::SyncConfig full;
  full.UploadSpeedLimit = 100;
  // Zero is a given value and must not fall back to the default: the speed stays 0 instead of -1,
  // and the upload worker count below stays 0 instead of 10.
  full.DownloadSpeedLimit = 0;
  full.UploadRoutineCount = 0;
  full.DownloadRoutineCount = 3;
  // Only the keys count: ".png" is mapped to false and still ends up in the resulting set.
  full.IncludeFileExtMap = {{".jpg", true}, {".png", false}};
  full.ExcludeFileCategoryMap = {{"video", true}};
  full.SyncFileMinSize = 1;
  full.SyncFileMaxSize = 9;
  full.EnableDelete = false;
  auto got = GenSyncEngineConfig(&full);
  EXPECT_EQ(got.MaxUploadSpeed, 100);
  EXPECT_EQ(got.MaxDownloadSpeed, 0);
  EXPECT_EQ(got.MaxUploadRoutineCnt, 0u);
  EXPECT_EQ(got.MaxDownloadRoutineCnt, 3u);
  EXPECT_EQ(got.IncludeExtMap, (ignorematcher::StringSet{".jpg", ".png"}));
  EXPECT_EQ(got.ExcludeCategoryMap, (ignorematcher::StringSet{"video"}));
  EXPECT_TRUE(got.IncludeCategoryMap->empty());
  EXPECT_EQ(got.SyncFileMinSize, 1u);
  EXPECT_EQ(got.SyncFileMaxSize, 9u);
  // Present and false, which differs from the unset field that an empty configuration gives.
  EXPECT_EQ(got.EnableDelete, false);
}

}  // namespace
}  // namespace sylvane::service
