// One whole file check whose cloud side is the drive-service simulator,
// reached through the user's drive facade.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::filechecker {
namespace {

using sdk::kettu::Json;

// Compares a small local folder tree with a cloud tree held by the simulator and checks the
// counters the file checker reports. The fixture adds a local folder to the simulator setup. The
// test fills both sides, wires the checker to a drive and a scanner that share one signed-in
// facade, runs it to the end and reads its result. The cloud files and the local files have to
// exist before the checker starts.
class FileCheckPeerTest : public vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // The process id in the name keeps parallel runs apart, and the removal below clears what an
    // earlier process with the same id may have left.
    root_ = std::filesystem::temp_directory_path() / ("filecheck_peer_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Docs");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    SimFixture::TearDown();
  }
  std::filesystem::path root_;
};

TEST_F(FileCheckPeerTest, CheckAgainstTheSimulator) {
  auto facade = SignedIn();
  // The folder's id is needed as the parent of both files, so the folder is added first.
  const std::string docs = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
  State({{"op", Json("add_file")}, {"name", Json("a.txt")}, {"parent", Json(docs)}, {"content", Json("123456789")}});
  State({{"op", Json("add_file")}, {"name", Json("b.txt")}, {"parent", Json(docs)}, {"content", Json("abc")}});
  std::ofstream(root_ / "Docs" / "a.txt") << "123456789";
  std::ofstream(root_ / "Docs" / "b.txt") << "abd";    // same size, other content
  std::ofstream(root_ / "extra.txt") << "local only";  // not on the cloud

  auto scanner = std::make_shared<scanner::CombineFileScanner>(
      runtime::Context::Background(), nullptr, nullptr, std::make_shared<vesk::FacadeVesk>(facade), 3, nullptr,
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("peer", 1)),
      log::GetDefaultLogger());
  FileCheckerDeps deps;
  deps.drive = std::make_shared<FacadeCheckDrive>(facade);
  deps.scanner = scanner;
  deps.logger = log::GetDefaultLogger();
  // The checker reads this separate fake clock, set one hour past the system time, and not the
  // fixture's clock_ that RunAdvancing is given below.
  deps.clock = std::make_shared<runtime::FakeClock>(runtime::SystemClock()->Now() + std::chrono::hours(1));
  entity::CheckTask task;
  task.ID = 1;
  task.Param = FileCheckerParam{kCheckModeSame, "1", "root", root_.string()}.String();
  auto checker = NewFileChecker(runtime::Context::Background(), deps, task).value();

  // Start and Wait both run inside the callback, so the result is read only after Wait has
  // returned.
  const bool finished = vesk::simtest::RunAdvancing(*clock_, [&] {
    (void)checker->Start();
    return checker->Wait();
  });
  ASSERT_TRUE(finished);
  auto r = checker->Result();
  // Local files are Docs/a.txt, Docs/b.txt and extra.txt; the cloud has only the first two. Docs
  // is the one folder counted on each side, so the root itself is not counted.
  EXPECT_EQ(r.LocalFileCnt.load(), 3);
  EXPECT_EQ(r.RemoteFileCnt.load(), 2);
  EXPECT_EQ(r.LocalDirCnt.load(), 1);
  EXPECT_EQ(r.RemoteDirCnt.load(), 1);
  EXPECT_EQ(r.NotMatchCnt.load(), 2);  // b.txt's content, extra.txt
  EXPECT_TRUE(checker->Unhealthy());
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 1);
  // The folder size is asked for once, for the root, and not again for Docs.
  auto sizes = Requests("/v2/file/get_dir_size_info");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(*sizes[0].BodyJson().Find("file_id"), Json("root"));
}

}  // namespace
}  // namespace sylvane::filechecker
