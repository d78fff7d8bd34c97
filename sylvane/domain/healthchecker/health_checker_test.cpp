/*
 * Runs the factory and the bundle against an in-memory task store, a fake cloud lister, a
 * recording drive and a clock set ahead. Two tests look at the factory's choices, one feeds
 * scripted checkers to the bundle to pin down how verdicts combine, and two let a real file check
 * run over a temporary folder and then read the stored task back. The fixture's members are shared
 * by the factory and the assertions, so what a check writes through its callback is visible in
 * repo_.
 */
#include "sylvane/domain/healthchecker/health_checker.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker_test_util.h"
#include "sylvane/domain/healthchecker/health_checker_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::healthchecker {
namespace {

namespace stdfs = std::filesystem;
using testdoubles::CheckScript;

// The drive and root ids are fixed because the expected Param JSON repeats them. The default path
// suits tests that do not scan it.
entity::SyncMapping MappingOf(const std::string& id, const std::string& mode, const std::string& path = "/data/a") {
  entity::SyncMapping m;
  m.ID = id;
  m.DriveID = "drv";
  m.SyncRootID = "root";
  m.LocalPath = path;
  m.SyncMode = entity::SyncMode(mode);
  return m;
}

// Serves in two ways: whole as the kinds of a bundle, and as kFile[0] where a single kind is
// needed.
const std::vector<entity::TaskType> kFile{entity::TaskType(std::string(entity::kTaskTypeFile))};

class HealthCheckerTest : public testutil::TempDirTest {
 protected:
  HealthCheckerTest() : TempDirTest("healthchk", true) {}

  // Copies the fixture's pointers at the moment of the call, so a test that replaces repo_ must do
  // so first. The limits and path depth stay empty, which selects the defaults.
  std::shared_ptr<CheckerFactoryImpl> RealFactory() {
    CheckerFactoryDeps d;
    d.lister = lister_;
    d.drive = drive_;
    d.taskRepo = repo_;
    d.domainID = "dom";
    d.userID = "me";
    d.clock = clock_;
    return std::make_shared<CheckerFactoryImpl>(d);
  }
  // Counts whole messages that are equal to the text, not ones that merely contain it.
  std::size_t Count(const std::string& message) {
    auto m = logs_.sink().Messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  // Waits with a hang guard far above the check's own time.
  static bool WaitGuarded(const std::shared_ptr<HealthChecker>& hc) {
    // Wait runs on a thread of its own so that this one can give up on it. The lambda holds its
    // own reference to the bundle, which keeps it alive for that thread.
    auto done = std::async(std::launch::async, [hc] { return hc->Wait(); });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the check never ended";
      // Needed before get() below, which would otherwise block for as long as the check hangs.
      hc->InterruptCheck(runtime::Context::Background());
    }
    return done.get();
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<testdoubles::MemoryCheckTaskRepo> repo_ = std::make_shared<testdoubles::MemoryCheckTaskRepo>();
  std::shared_ptr<sylvane::testdoubles::FakeVesk> lister_ = std::make_shared<sylvane::testdoubles::FakeVesk>();
  std::shared_ptr<filechecker::testdoubles::RecordingCheckDrive> drive_ =
      std::make_shared<filechecker::testdoubles::RecordingCheckDrive>();
  // Local files written now are more than a minute older than this clock.
  std::shared_ptr<runtime::FakeClock> clock_ =
      std::make_shared<runtime::FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
};

TEST_F(HealthCheckerTest, NewTaskCarriesTheModeRuleAndIsReusedLater) {
  struct Case {
    std::string mode, checkMode;
  };
  // The third case shows that the mode is compared with its case: "Backup" is not the backup mode
  // and gets the "same" rule.
  for (const auto& c : std::vector<Case>{{"backup", "subOfCloud"}, {"fullsync", "same"}, {"Backup", "same"}}) {
    SCOPED_TRACE(c.mode);
    // A fresh store for each case, put in place before the factory copies the pointer, so the row
    // and insert counts below start from zero.
    repo_ = std::make_shared<testdoubles::MemoryCheckTaskRepo>();
    auto factory = RealFactory();
    const auto m = MappingOf("se-" + c.mode, c.mode);
    auto first = factory->GetChecker(runtime::Context::Background(), m, {}, kFile[0], log::GetDefaultLogger());
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_EQ(repo_->Tasks().size(), 1u);
    const auto task = repo_->Tasks()[0];
    EXPECT_EQ(task.SyncMappingID, "se-" + c.mode);
    EXPECT_EQ(task.Type.String(), "file");
    EXPECT_EQ(task.State, entity::TaskState::Processing);
    // Compares parsed JSON rather than text, so the order of the keys does not matter.
    EXPECT_EQ(
        nlohmann::json::parse(task.Param),
        (nlohmann::json{{"CheckMode", c.checkMode}, {"DriveID", "drv"}, {"FileID", "root"}, {"LocalPath", "/data/a"}}));
    // Holds because the insert gives the task its id before the checker is built from it.
    EXPECT_EQ((*first)->GetID(), std::to_string(task.ID));

    // The same mapping and kind again: the lookup now finds the row, so the id repeats and the
    // insert count stays at 1.
    auto second = factory->GetChecker(runtime::Context::Background(), m, {}, kFile[0], log::GetDefaultLogger());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->GetID(), (*first)->GetID());
    EXPECT_EQ(repo_->Inserts(), 1);
  }
}

TEST_F(HealthCheckerTest, KindsWithoutACheckerLeaveAnEmptyHealthyBundle) {
  auto factory = RealFactory();
  // One kind that has a name but no checker and one that is unknown; both must give the same
  // error.
  for (const char* kind : {"snapshot", "bogus"}) {
    SCOPED_TRACE(kind);
    auto r = factory->GetChecker(runtime::Context::Background(), MappingOf("se-a", "fullsync"), {},
                                 entity::TaskType(std::string(kind)), log::GetDefaultLogger());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidTaskType));
  }
  auto hc = NewHealthChecker(runtime::Context::Background(), MappingOf("se-a", "fullsync"),
                             {entity::TaskType(std::string("bogus"))}, repo_, {}, factory, log::GetDefaultLogger());
  EXPECT_EQ(hc->CheckerCount(), 0u);
  // The direct factory calls above return their error without logging this message. The one line
  // comes from the bundle's constructor, which skips the kind.
  EXPECT_EQ(Count("GetCheckerFailed"), 1u);
  hc->StartCheck(runtime::Context::Background());
  // No checkers means 0 of 0 finished, which counts as a complete run, and nothing has raised the
  // unhealthy flag.
  EXPECT_TRUE(hc->Wait());
  EXPECT_FALSE(hc->IsUnhealthy());
  EXPECT_EQ(hc->GetSyncMappingID(), "se-a");
}

TEST_F(HealthCheckerTest, VerdictOfSeveralCheckers) {
  struct Case {
    const char* name;
    // Each pair is the unhealthy answer, then whether the checker ends by itself. {true, false}
    // would be a checker that found a mismatch and has to be stopped.
    std::vector<CheckScript> scripts;  // one checker each
    bool interrupt;
    bool finished, unhealthy;
  };
  // In the last case the first checker finishes and raises the flag, the second is stopped: 1 of 2
  // finished gives false, yet the mapping is unhealthy.
  const std::vector<Case> cases = {
      {"allHealthy", {{false, true}, {false, true}}, false, true, false},
      {"oneUnhealthy", {{false, true}, {true, true}}, false, true, true},
      {"interrupted", {{false, false}}, true, false, false},
      // A not-recent mismatch counts even when another checker was cut short.
      {"unhealthyAndUnfinished", {{true, true}, {false, false}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One mapping per checker script: the factory scripts by mapping, so
    // each kind here asks for the same mapping's next script.
    auto factory = std::make_shared<testdoubles::ScriptedCheckerFactory>();
    factory->Script("se-a", c.scripts);
    // Equal kinds are not merged, so repeating one kind yields as many checkers as there are
    // scripts.
    std::vector<entity::TaskType> kinds(c.scripts.size(), kFile[0]);
    std::shared_ptr<HealthChecker> hc = NewHealthChecker(runtime::Context::Background(), MappingOf("se-a", "fullsync"),
                                                         kinds, repo_, {}, factory, log::GetDefaultLogger());
    hc->StartCheck(runtime::Context::Background());
    // On another thread because a checker that does not end by itself blocks Wait until this
    // thread interrupts it.
    auto waited = std::async(std::launch::async, [hc] { return hc->Wait(); });
    // May land before or after Wait has begun on the other thread; the expected result is the same
    // for both orders.
    if (c.interrupt) hc->InterruptCheck(runtime::Context::Background());
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.finished);
    EXPECT_EQ(hc->IsUnhealthy(), c.unhealthy);
  }
}

// Runs the real chain from the factory through scanner and checker to the update callback, then
// judges it by the row in the store.
TEST_F(HealthCheckerTest, FileCheckThroughTheFactoryWritesItsTask) {
  const auto root = (dir_ / "root").string();
  stdfs::create_directories(root);
  // Only on this side, and written long before the check's clock: a mismatch
  // that is not recent.
  std::ofstream(root + "/only-local.txt") << "x";
  auto factory = RealFactory();
  auto m = MappingOf("se-a", "fullsync", root);
  std::shared_ptr<HealthChecker> hc =
      NewHealthChecker(runtime::Context::Background(), m, kFile, repo_, {}, factory, log::GetDefaultLogger());
  hc->StartCheck(runtime::Context::Background());
  EXPECT_TRUE(WaitGuarded(hc));
  EXPECT_TRUE(hc->IsUnhealthy());
  // Read from the store after Wait, so these values show that the callback wrote them.
  const auto task = repo_->Tasks().at(0);
  auto result = nlohmann::json::parse(task.Result);
  // The one local file has no partner in the cloud. It is counted here and, being an hour old by
  // the fake clock, in the not-recent count too.
  EXPECT_EQ(result["NotMatchCnt"], 1);
  EXPECT_EQ(result["NotMatchCntNotRecent"], 1);
  EXPECT_EQ(result["SuccessSubTreeCnt"], 1);
  // An empty list means that no sub-tree is left for a later run to resume.
  EXPECT_EQ(nlohmann::json::parse(task.Progress)["SubFileTreesToCheck"].size(), 0u);
}

TEST_F(HealthCheckerTest, StoredProgressResumesAndGivesUpAFourthScan) {
  const auto root = (dir_ / "root").string();
  stdfs::create_directories(root + "/sub");
  // A sub-tree already started three times: the fourth start gives it up,
  // and the counters stored by the earlier runs carry on.
  entity::CheckTask t;
  t.SyncMappingID = "se-a";
  t.Type = kFile[0];
  t.Param = nlohmann::json{{"CheckMode", "same"}, {"DriveID", "drv"}, {"FileID", "root"}, {"LocalPath", root}}.dump();
  // Progress in its stored form: one open sub-tree, with its scan count at 3.
  t.Progress =
      nlohmann::json{{"SubFileTreesToCheck", nlohmann::json::array({nlohmann::json{{"DriveID", "drv"},
                                                                                   {"FileID", "sub"},
                                                                                   {"LocalPath", root + "/sub"},
                                                                                   {"ScanCnt", 3},
                                                                                   {"SubTreeEnd", false}}})}}
          .dump();
  t.Result = nlohmann::json{{"NotMatchCnt", 4}, {"NotMatchCntNotRecent", 2}}.dump();
  // Must be stored before the bundle is built, because the constructor is where the factory looks
  // the task up.
  repo_->Put(t);
  auto factory = RealFactory();
  std::shared_ptr<HealthChecker> hc =
      NewHealthChecker(runtime::Context::Background(), MappingOf("se-a", "fullsync", root), kFile, repo_, {}, factory,
                       log::GetDefaultLogger());
  hc->StartCheck(runtime::Context::Background());
  // A sub-tree that is given up still lets the checker run to its end, so Wait returns true here.
  EXPECT_TRUE(WaitGuarded(hc));
  // Unhealthy from the earlier runs' not-recent mismatches.
  EXPECT_TRUE(hc->IsUnhealthy());
  // No insert shows that the stored task was found and reused.
  EXPECT_EQ(repo_->Inserts(), 0);
  auto result = nlohmann::json::parse(repo_->Tasks().at(0).Result);
  EXPECT_EQ(result["FailedSubTreeCnt"], 1);
  // Still the stored 4: the sub-tree given up adds to the failed count and not to the mismatches.
  EXPECT_EQ(result["NotMatchCnt"], 4);
  EXPECT_TRUE(drive_->SizeCallIDs().empty());  // resumed: no split
}

}  // namespace
}  // namespace sylvane::healthchecker
