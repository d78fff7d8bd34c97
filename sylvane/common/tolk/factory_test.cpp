#include "sylvane/common/tolk/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>

namespace sylvane::tolk {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2024-01-02T03:04:05.5Z
const log::TimePoint kStart = log::TimePoint(std::chrono::seconds(1704164645)) + std::chrono::milliseconds(500);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolk-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

std::set<std::string> DirNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A clock that moves a second at each reading, so every rotation gets its own stamp.
log::NowFunc SteppingClock() {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  return [ticks] { return kStart + std::chrono::seconds(ticks->fetch_add(1)); };
}

FactoryOptions Options(const fs::path& dir) {
  FactoryOptions o;
  o.log_path = dir.string();
  o.fields = {log::String("app_version", "1.2.3")};
  o.tags = {{"os", "linux"}, {"host", "box"}};
  o.now = [] { return kStart; };
  o.flush_interval = std::chrono::milliseconds(0);
  return o;
}

TEST(LoggerFactoryTest, WritesNamedJsonLinesWithFieldsAndTags) {
  TempDir dir;
  LoggerFactory factory(Options(dir.path()));
  log::Logger lg = factory.GetLogger("sylvane", {});
  lg.Debugf("Hidden");  // factory level is info
  lg.Infof("SylvaneStarted", log::Int64("pid", 7));
  ASSERT_FALSE(factory.FlushAll());

  const auto lines = ReadLines(dir.path() / "sylvane.log");
  ASSERT_EQ(lines.size(), 1u);
  const auto j = ordered_json::parse(lines[0]);
  EXPECT_THAT(Keys(j),
              ElementsAre("Level", "Timestamp", "Logger", "Caller", "Message", "app_version", "os", "host", "pid"));
  EXPECT_EQ(j["Timestamp"], "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(j["Logger"], "sylvane");
  EXPECT_EQ(j["Caller"].get<std::string>().rfind("tolk/factory_test.cpp:", 0), 0u);
}

// Waits for the file to hold `n` lines; the bound is only a hang guard.
bool WaitForLines(const fs::path& p, std::size_t n) {
  for (int i = 0; i < 10000; ++i) {
    if (ReadLines(p).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The flusher sleeps while nothing is buffered: each record, the first and
// one written after a flush, still reaches its file without an explicit flush.
TEST(LoggerFactoryTest, PeriodicFlushWakesForEachBufferedRecord) {
  TempDir dir;
  auto o = Options(dir.path());
  o.flush_interval = std::chrono::milliseconds(5);
  LoggerFactory factory(o);
  log::Logger lg = factory.GetLogger("sylvane", {});
  lg.Infof("first");
  ASSERT_TRUE(WaitForLines(dir.path() / "sylvane.log", 1));
  lg.Infof("second");
  ASSERT_TRUE(WaitForLines(dir.path() / "sylvane.log", 2));
  log::Logger other = factory.GetLogger("other", {});
  other.Infof("third");
  ASSERT_TRUE(WaitForLines(dir.path() / "other.log", 1));
  EXPECT_EQ(ReadLines(dir.path() / "sylvane.log").size(), 2u);
}

// A logger kept past its factory still takes records (flushed on the way out).
TEST(LoggerFactoryTest, LoggerOutlivingItsFactoryStillWrites) {
  TempDir dir;
  auto o = Options(dir.path());
  o.flush_interval = std::chrono::milliseconds(5);
  std::optional<log::Logger> kept;
  {
    LoggerFactory factory(o);
    kept = factory.GetLogger("sylvane", {});
  }
  kept->Infof("late");
  kept.reset();
  EXPECT_EQ(ReadLines(dir.path() / "sylvane.log").size(), 1u);
}

TEST(LoggerFactoryTest, OptionsAndCachingByName) {
  TempDir dir;
  LoggerFactory factory(Options(dir.path()));
  const fs::path engine_dir = dir.path() / "syncengine";
  log::Logger a = factory.GetLogger(
      "se-1", std::vector<log::LoggerOptFunc>{log::LogPath(engine_dir.string()), log::LogLevel("debug")});
  // The same name gives the logger already made, whatever the options.
  log::Logger again = factory.GetLogger("se-1", std::vector<log::LoggerOptFunc>{log::LogLevel("error")});
  EXPECT_EQ(a, again);
  again.Debugf("Kept");
  // A name cannot lead out of the log path.
  factory.GetLogger("../escape", {}).Errorf("Inside");
  ASSERT_FALSE(factory.FlushAll());

  EXPECT_EQ(ReadLines(engine_dir / "se-1.log").size(), 1u);
  EXPECT_EQ(DirNames(dir.path()), (std::set<std::string>{"syncengine", ".._escape.log"}));
}

TEST(LoggerFactoryTest, RotatesAtOneMegabyteByDefault) {
  TempDir dir;
  auto o = Options(dir.path());
  o.now = SteppingClock();
  LoggerFactory factory(std::move(o));
  log::Logger lg = factory.GetLogger("big", {});
  const std::string payload(1000, 'x');
  for (int i = 0; i < 2600; ++i) lg.Infof("Fill", log::String("p", payload));
  ASSERT_FALSE(factory.FlushAll());

  const auto names = DirNames(dir.path());
  ASSERT_EQ(names.size(), 2u);  // the file and one backup
  EXPECT_TRUE(names.contains("big.log"));
  for (const auto& n : names) EXPECT_LE(fs::file_size(dir.path() / n), 1024u * 1024u) << n;
}

// A FIFO where a log file belongs is refused at once: the open must not wait
// for a reader while every logging thread waits on the logger.
TEST(LoggerFactoryTest, FifoInPlaceOfTheLogFileDoesNotBlock) {
  TempDir dir;
  const fs::path fifo = dir.path() / "sync.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto* factory = new LoggerFactory(Options(dir.path()));  // left alone if stuck
  auto done = std::make_shared<std::promise<bool>>();
  std::thread([factory, done] {
    factory->GetLogger("sync", {}).Errorf("Lost");
    done->set_value(static_cast<bool>(factory->FlushAll()));
  }).detach();
  auto result = done->get_future();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // frees the stuck writer
    result.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "logging waited on the FIFO";
  }
  EXPECT_TRUE(result.get()) << "the failure is reported";
  delete factory;
}

// The ways a process ends without the factory going out of scope: a
// buffered record of a file logger must still reach its file.
class LastRecordsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs in the death-test child: one buffered record, then the way out.
  [[noreturn]] static void WriteThenEnd(const fs::path& dir, std::string_view how) {
    auto* factory = new LoggerFactory(Options(dir));  // never destroyed: the process ends first
    factory->GetLogger("sync", {}).Infof("LastWords");
    if (how == "exit") std::exit(0);
    if (how == "abort") std::abort();
    if (how == "signal") ::raise(SIGSEGV);
    if (how == "fatal") log::NewStdoutLogger().Fatalf("OtherLoggerFatal");
    std::_Exit(3);
  }
};

TEST_P(LastRecordsTest, BufferedRecordReachesTheFile) {
  // The child is a fresh run of this binary (not a fork of a process whose
  // other tests left threads behind); it finds the parent's directory in the
  // environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVar = "SYLVANE_LAST_RECORDS_DIR";
  std::optional<TempDir> own;
  fs::path dir;
  if (const char* inherited = std::getenv(kDirVar)) {
    dir = inherited;
  } else {
    own.emplace();
    dir = own->path();
    ::setenv(kDirVar, dir.c_str(), 1);
  }
  const std::string how = GetParam();
  if (how == "exit") {
    EXPECT_EXIT(WriteThenEnd(dir, how), ::testing::ExitedWithCode(0), "");
  } else if (how == "fatal") {
    EXPECT_EXIT(WriteThenEnd(dir, how), ::testing::ExitedWithCode(1), "");
  } else {
    EXPECT_DEATH(WriteThenEnd(dir, how), "");
  }
  ::unsetenv(kDirVar);
  const auto lines = ReadLines(dir / "sync.log");
  ASSERT_EQ(lines.size(), 1u) << how;
  EXPECT_EQ(ordered_json::parse(lines[0])["Message"], "LastWords");
}

INSTANTIATE_TEST_SUITE_P(WaysOut, LastRecordsTest, ::testing::Values("exit", "abort", "signal", "fatal"));

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  std::string Line(int i) { return fmt::format("{{\"n\":{:04},\"pad\":\"{}\"}}\n", i, std::string(80, 'p')); }
  TempDir dir_;
};

TEST_F(RotatingFileSinkTest, KeepsTheBackupCountAndWholeLines) {
  const fs::path file = dir_.path() / "x.log";
  {
    RotatingFileSink sink(file, RotationLimits{1000, 2, 0}, SteppingClock());
    for (int i = 0; i < 50; ++i) sink.Write(Line(i), log::Level::kInfo);
  }
  const auto names = DirNames(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  // Backups are named after the rotation time; the newest two are kept.
  std::vector<std::string> all;
  for (const auto& n : names) {
    EXPECT_LE(fs::file_size(dir_.path() / n), 1000u) << n;
    if (n == "x.log") continue;
    EXPECT_TRUE(n.starts_with("x-2024-01-02T03-")) << n;
    EXPECT_TRUE(n.ends_with(".log")) << n;
  }
  for (const auto& n : names) {
    if (n != "x.log") {
      for (auto& l : ReadLines(dir_.path() / n)) all.push_back(l);
    }
  }
  for (auto& l : ReadLines(file)) all.push_back(l);
  // What remains is the unbroken tail of what was written.
  ASSERT_FALSE(all.empty());
  const int first = 50 - static_cast<int>(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k] + "\n", Line(first + static_cast<int>(k)));
  EXPECT_EQ(ReadLines(file).back() + "\n", Line(49));
}

TEST_F(RotatingFileSinkTest, RemovesBackupsPastTheAgeLimit) {
  const fs::path file = dir_.path() / "x.log";
  // A backup three days old and one from an hour ago.
  std::ofstream(dir_.path() / "x-2023-12-30T03-04-05.000.log") << "old\n";
  std::ofstream(dir_.path() / "x-2024-01-02T02-04-05.000.log") << "recent\n";
  std::ofstream(dir_.path() / "other-2023-12-30T03-04-05.000.log") << "not ours\n";
  RotatingFileSink sink(file, RotationLimits{100, 0, 1}, [] { return kStart; });
  sink.Write(Line(0), log::Level::kInfo);
  sink.Write(Line(1), log::Level::kInfo);  // rotates
  ASSERT_FALSE(sink.Flush());
  EXPECT_EQ(DirNames(dir_.path()),
            (std::set<std::string>{"x.log", "x-2024-01-02T03-04-05.500.log", "x-2024-01-02T02-04-05.000.log",
                                   "other-2023-12-30T03-04-05.000.log"}));
}

TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndRotatesWhenFull) {
  const fs::path file = dir_.path() / "x.log";
  std::ofstream(file) << std::string(950, 'o') << "\n";
  RotatingFileSink sink(file, RotationLimits{1000, 1, 0}, [] { return kStart; });
  sink.Write(Line(0), log::Level::kInfo);
  sink.Write(Line(1), log::Level::kInfo);
  ASSERT_FALSE(sink.Flush());
  EXPECT_EQ(ReadLines(file).size(), 2u);
  EXPECT_EQ(ReadLines(dir_.path() / "x-2024-01-02T03-04-05.500.log").size(), 1u);
}

}  // namespace
}  // namespace sylvane::tolk
