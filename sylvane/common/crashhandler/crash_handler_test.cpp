#include "sylvane/common/crashhandler/crash_handler.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"

namespace sylvane::crashhandler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() / fmt_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // 2024-03-05 14:07:09.000048213 UTC
    clock_ =
        std::make_shared<runtime::FakeClock>(runtime::SysTime(sys_days(2024y / March / 5) + 14h + 7min + 9s + 48213ns));
    opts_.clock = clock_;
    opts_.pause = [this](milliseconds d) { paused_ += d; };
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string fmt_name(const char* test) {
    return std::string("crash-") + test + "-" + std::to_string(getpid());
  }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "old"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Old(int i) {
    return "Crash_sylvane_2023_01_01_00_00_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_5";
  }

  fs::path dir_;
  std::shared_ptr<runtime::FakeClock> clock_;
  Options opts_;
  milliseconds paused_{0};
};

TEST_F(CrashHandlerTest, FileNameShape) {
  EXPECT_EQ(GetFilePath(dir_, "Crash", "sylvane", *clock_), dir_ / "Crash_sylvane_2024_03_05_14_07_09_48213");
}

TEST_F(CrashHandlerTest, WritesFileAndThreeRecords) {
  sylvane::testutil::ScopedLogCapture cap;
  CrashHandler(dir_, "sylvane", "nil map write", opts_);

  const fs::path file = dir_ / "Crash_sylvane_2024_03_05_14_07_09_48213";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  EXPECT_EQ(body.rfind("Crash reason: nil map write\n\nCrash routine:\n", 0), 0u) << body;
  EXPECT_NE(body.find("running:"), std::string::npos);  // the all-threads part follows

  auto recs = cap.sink().Records();
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["Message"], "Crash");
    EXPECT_EQ(r["Level"], "ERROR");
  }
  EXPECT_EQ(recs[0]["Error"], "nil map write");
  EXPECT_TRUE(recs[1].contains("RoutineStack"));
  EXPECT_TRUE(recs[2].contains("FullStack"));
  EXPECT_GE(cap.sink().Flushes(), 1);
  EXPECT_EQ(paused_, 500ms);
}

// Logs other than the default one are written out too before the process
// goes.
TEST_F(CrashHandlerTest, FlushesEveryOpenLog) {
  struct BufferingSink final : log::Sink {
    void Write(std::string_view, log::Level) override {}
    clienterror::Error Flush() override {
      ++flushes;
      return {};
    }
    std::atomic<int> flushes{0};
    log::OpenSinkRegistration open{this};
  };
  sylvane::testutil::ScopedLogCapture cap;
  BufferingSink other;
  CrashHandler(dir_, "sylvane", "boom", opts_);
  EXPECT_GE(other.flushes.load(), 1);
}

TEST_F(CrashHandlerTest, ErrorReasonPrintsItsText) {
  sylvane::testutil::ScopedLogCapture cap;
  CrashHandler(dir_, "sylvane", clienterror::Plain("index out of range"), opts_);
  std::ifstream in(dir_ / "Crash_sylvane_2024_03_05_14_07_09_48213");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "Crash reason: index out of range");
}

TEST_F(CrashHandlerTest, KeepsTenAndLeavesOtherFilesAlone) {
  sylvane::testutil::ScopedLogCapture cap;
  for (int i = 0; i < 12; ++i) Touch(Old(i));
  Touch("unrelated.txt");
  Touch("Crash_other_2023_01_01_00_00_00_1");
  // Shares the prefix "Crash_sylvane" but belongs to another program.
  Touch("Crash_sylvane2_2023_01_01_00_00_00_1");
  CrashHandler(dir_, "sylvane", "boom", opts_);

  auto names = Names();
  int ours = 0;
  for (const auto& n : names) ours += IsCrashFileName(n, "Crash", "sylvane") ? 1 : 0;
  EXPECT_EQ(ours, 10);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir_ / Old(i))) << Old(i);
  for (int i = 3; i < 12; ++i) EXPECT_TRUE(fs::exists(dir_ / Old(i))) << Old(i);
  EXPECT_TRUE(fs::exists(dir_ / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "Crash_other_2023_01_01_00_00_00_1"));
  EXPECT_TRUE(fs::exists(dir_ / "Crash_sylvane2_2023_01_01_00_00_00_1"));
}

// Entries that match the name pattern but are not regular files are neither
// counted nor removed, and nothing is removed recursively.
TEST_F(CrashHandlerTest, PruningRemovesRegularFilesOnly) {
  sylvane::testutil::ScopedLogCapture cap;
  const fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "precious";
  // The two oldest names are a directory with content and a link to one.
  fs::create_directories(dir_ / Old(0) / "sub");
  std::ofstream(dir_ / Old(0) / "sub" / "data.txt") << "precious";
  fs::create_directory_symlink(outside, dir_ / Old(1));
  for (int i = 2; i < 13; ++i) Touch(Old(i));  // eleven regular crash files
  CrashHandler(dir_, "sylvane", "boom", opts_);

  EXPECT_TRUE(fs::exists(dir_ / Old(0) / "sub" / "data.txt"));
  EXPECT_TRUE(fs::is_symlink(dir_ / Old(1)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // Nine old regular files are left beside the new one.
  for (int i = 2; i < 4; ++i) EXPECT_FALSE(fs::exists(dir_ / Old(i))) << Old(i);
  for (int i = 4; i < 13; ++i) EXPECT_TRUE(fs::exists(dir_ / Old(i))) << Old(i);
  EXPECT_TRUE(fs::exists(dir_ / "Crash_sylvane_2024_03_05_14_07_09_48213"));
  fs::remove_all(outside);
}

TEST_F(CrashHandlerTest, NineFilesAreKept) {
  sylvane::testutil::ScopedLogCapture cap;
  for (int i = 0; i < 9; ++i) Touch(Old(i));
  CrashHandler(dir_, "sylvane", "boom", opts_);
  EXPECT_EQ(Names().size(), 10u);
}

TEST_F(CrashHandlerTest, MissingDirectoryLogsAndWritesNothing) {
  sylvane::testutil::ScopedLogCapture cap;
  CrashHandler(dir_ / "absent", "sylvane", "boom", opts_);
  EXPECT_EQ(cap.sink().Messages(),
            (std::vector<std::string>{"GetCrashFileListFailed", "OpenCrashFileFailed", "Crash", "Crash", "Crash"}));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(CrashHandlerTest, ExistingFileIsNotOverwritten) {
  sylvane::testutil::ScopedLogCapture cap;
  Touch("Crash_sylvane_2024_03_05_14_07_09_48213");
  CrashHandler(dir_, "sylvane", "boom", opts_);
  std::ifstream in(dir_ / "Crash_sylvane_2024_03_05_14_07_09_48213");
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "old");
  auto msgs = cap.sink().Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "OpenCrashFileFailed");
}

TEST(CrashFileNameTest, OnlyOwnPattern) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"Crash_sylvane_2024_03_05_14_07_09_48213", true},
      {"Crash_sylvane_2024_03_05_14_07_09_0", true},
      {"Crash_sylvane_2024_03_05_14_07_09_999999999", true},
      {"Crash_sylvane2_2024_03_05_14_07_09_1", false},
      {"Crash_sylvane_x_2024_03_05_14_07_09_1", false},
      {"Crash_sylvane_2024_03_05_14_07_09", false},
      {"Crash_sylvane_2024_03_05_14_07_09_1234567890", false},
      {"Crash_sylvane_24_03_05_14_07_09_1", false},
      {"Crash_sylvane", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCrashFileName(c.name, "Crash", "sylvane"), c.ours) << c.name;
}

TEST(FullStackTest, BoundedAndWithoutTrailingZeros) {
  const std::string full = FullStack();
  EXPECT_LE(full.size(), kFullStackLimit);
  EXPECT_FALSE(full.empty());
  EXPECT_NE(full.back(), '\0');
}

// Parks threads until released, so that the all-threads text grows.
class ParkedThreads {
 public:
  ~ParkedThreads() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }
  bool Add(std::size_t n) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      pthread_t t;
      ok = pthread_create(&t, &attr, &Park, this) == 0;
      if (ok) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    return ok;
  }

 private:
  static void* Park(void* arg) {
    auto* self = static_cast<ParkedThreads*>(arg);
    pthread_setname_np(pthread_self(), "parked-filler");
    std::unique_lock lock(self->mu_);
    self->cv_.wait(lock, [self] { return self->released_; });
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pthread_t> threads_;
};

TEST(FullStackTest, CutAtTheLimitWhenThreadsDoNotFit) {
  ParkedThreads parked;
  std::string full = FullStack();
  // Each other thread takes well under 100 bytes of text; add what should
  // overflow the limit, and more only if that was not enough.
  for (int round = 0; round < 4 && full.size() < kFullStackLimit; ++round) {
    if (!parked.Add((kFullStackLimit - full.size()) / 60 + 1)) GTEST_SKIP() << "cannot start enough threads here";
    full = FullStack();
  }
  ASSERT_EQ(full.size(), kFullStackLimit);
  EXPECT_EQ(full.rfind("thread ", 0), 0u);
  EXPECT_NE(full.find("[parked-filler]"), std::string::npos);
}

}  // namespace
}  // namespace sylvane::crashhandler
