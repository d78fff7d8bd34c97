/*
 * Runs Classify, the start and stop functions and PIDFile::Remove on real files in a temporary
 * directory, with process facts taken from a fake. The id written to the file thus selects the
 * verdict, and no real process has to exist. Most cases check the file afterwards as well as the
 * result, since what is kept, replaced or removed is half of the contract.
 */
#include "sylvane/app/process/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <fstream>
#include <sstream>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::process {
namespace {

// Ids 1000-1999 are live processes of "engine" started at 0 ms; 2000-2999
// live processes of "other"; 3000 started after any file was written; the rest are gone.
ProcessFacts FakeFacts() {
  ProcessFacts f;
  f.exists = [](pid_t pid) -> clienterror::Result<bool> { return pid >= 1000 && pid <= 3000; };
  f.start_time_ms = [](pid_t pid) -> clienterror::Result<std::int64_t> {
    return pid == 3000 ? std::numeric_limits<std::int64_t>::max() : 0;
  };
  f.exe_path = [](pid_t pid) -> clienterror::Result<std::string> {
    // Id 3000 falls outside "other" and so runs "engine"; only its start time tells it from a live
    // holder.
    return pid >= 2000 && pid < 3000 ? "other" : "engine";
  };
  f.self_exe_path = []() -> clienterror::Result<std::string> { return std::string("engine"); };
  return f;
}

TEST(PidClassify, Table) {
  struct Case {
    const char* content;
    Holder want;
  };
  // The file time passed below is 1000 and live ids start at 0, so they count as older than the
  // file. "-1" is a well-formed number and therefore gone rather than invalid, while whitespace on
  // either side makes the content invalid.
  const Case cases[] = {
      {"1000", Holder::kLive},           {"+1000", Holder::kLive},  {"1000\n", Holder::kInvalid},
      {" 1000", Holder::kInvalid},       {"", Holder::kInvalid},    {"abc", Holder::kInvalid},
      {"99999999999", Holder::kInvalid}, {"5", Holder::kGone},      {"-1", Holder::kGone},
      {"2000", Holder::kOtherExe},       {"3000", Holder::kReused},
  };
  for (const auto& c : cases) {
    auto got = Classify(c.content, 1000, FakeFacts(), nullptr);
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.want) << c.content;
  }
  // Id 1000 exists, so the judgement gets as far as the start time and has to report the failure
  // instead of choosing a verdict.
  auto facts = FakeFacts();
  facts.start_time_ms = [](pid_t) -> clienterror::Result<std::int64_t> {
    return std::unexpected(clienterror::Plain("no"));
  };
  EXPECT_FALSE(Classify("1000", 1000, facts, nullptr));
}

class PidFileTest : public testutil::TempDirTest {
 protected:
  PidFileTest() : TempDirTest("sylvane_pid", true) {}
  std::string Path() const { return (dir_ / "sylvane.pid").string(); }
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next call reads it.
  void Put(std::string_view content) { std::ofstream(Path()) << content; }
  std::string Content() const {
    std::ifstream in(Path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists() const { return std::filesystem::exists(Path()); }
};

TEST_F(PidFileTest, StartWritesOnlyTheDecimalIdAndRefusesALiveHolder) {
  auto f = NewPIDFile(Path(), 1000, FakeFacts());
  ASSERT_TRUE(f);
  EXPECT_EQ(Content(), "1000");
  // The first id is still live, so the second start must stop before it truncates; the unchanged
  // content below proves that order.
  auto second = NewPIDFile(Path(), 1001, FakeFacts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "ERRFileAlreadyExists");
  EXPECT_EQ(Content(), "1000");
}

TEST_F(PidFileTest, StartReplacesStaleAndInvalidContent) {
  // One text each for gone, other executable and reused, then two invalid ones. The last is longer
  // than "1500" and would leave a tail if the file were not truncated.
  for (const char* stale : {"5", "2000", "3000", "1000\n", "junk that is much longer than an id"}) {
    Put(stale);
    auto f = NewPIDFile(Path(), 1500, FakeFacts());
    ASSERT_TRUE(f) << stale;
    EXPECT_EQ(Content(), "1500") << stale;
  }
}

TEST_F(PidFileTest, UnreadableHolderFactsCountAsTaken) {
  Put("1000");
  auto facts = FakeFacts();
  // Fails at the last fact about the holder, after existence and start time have passed.
  facts.exe_path = [](pid_t) -> clienterror::Result<std::string> {
    return std::unexpected(clienterror::Plain("EACCES"));
  };
  auto f = NewPIDFile(Path(), 1500, facts);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ERRFileAlreadyExists));
  EXPECT_EQ(Content(), "1000");
}

TEST_F(PidFileTest, StopOpensLiveHolderAndRemovesStaleFiles) {
  auto missing = OpenPIDFile(Path(), FakeFacts());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ErrProcessNotFound");

  Put("1000");
  auto live = OpenPIDFile(Path(), FakeFacts());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->GetPid(), 1000);

  // Each of these is judged stale for a different reason, and each time the file must be gone
  // afterwards.
  for (const char* stale : {"5", "2000", "3000"}) {
    Put(stale);
    auto got = OpenPIDFile(Path(), FakeFacts());
    ASSERT_FALSE(got) << stale;
    EXPECT_TRUE(got.error().Is(ErrProcessNotFound));
    EXPECT_FALSE(Exists()) << stale;
  }
  // The newline makes the content invalid, which gives the same error text as a stale file but
  // leaves the file in place.
  Put("1000\n");
  auto invalid = OpenPIDFile(Path(), FakeFacts());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "ErrProcessNotFound");
  EXPECT_TRUE(Exists());
}

TEST_F(PidFileTest, RemoveOnlyWhileTheFileHoldsTheId) {
  Put("1000");
  auto err = PIDFile(Path(), 1001).Remove();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrPIDNotEqual));
  EXPECT_TRUE(Exists());
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the removal
  // worked.
  EXPECT_FALSE(PIDFile(Path(), 1000).Remove());
  EXPECT_FALSE(Exists());
  EXPECT_TRUE(PIDFile(Path(), 1000).Remove());  // now missing
}

TEST_F(PidFileTest, UnopenableFileRefusesTheStart) {
  // A folder in its place cannot be opened for writing, even by root.
  std::filesystem::create_directory(Path());
  // The failed open is wrapped as ERRFileAlreadyExists, so a start that cannot look at the file
  // gives up as if it were taken.
  auto f = NewPIDFile(Path(), 1500, FakeFacts());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "ERRFileAlreadyExists");
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
}

}  // namespace
}  // namespace sylvane::app::process
