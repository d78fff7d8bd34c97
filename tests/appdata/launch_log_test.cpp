// The app log's line format and rotation, and the launch argument's
// decoding, as tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/log.h"

namespace appdatatest {
namespace {

// Checks log formatting, file rotation, launch-argument decoding and environment names against
// exact expected values. Much of what is tested is process-wide: the log's console sink, its
// level, the native data centre and the environment mode. Tests that read log output install a
// lambda that fills a vector, and must clear it with an empty function before that vector dies.
// The other globals are put back at the end of the test that changes them, so the tests do not
// depend on their order.
TEST(AppLogLine, FormatTable) {
  struct Case {
    app::LocalTime time;
    std::string tag;
    app::LogLevel level;
    std::string want;
  };
  // The fraction has six digits unless the microseconds are a whole number of milliseconds, when
  // it has three: 123456 gives .123456 and 7 gives .000007, but 123000 gives .123 and 0 gives
  // .000.
  const std::vector<Case> cases = {
      {{2024, 5, 6, 7, 8, 9, 123456},
       "Log",
       app::LogLevel::info,
       "[2024-05-06 07:08:09.123456][Log][LogLevel.info]: m"},
      {{2024, 5, 6, 7, 8, 9, 123000}, "Log", app::LogLevel::error, "[2024-05-06 07:08:09.123][Log][LogLevel.error]: m"},
      {{2024, 12, 31, 23, 59, 5, 7},
       "Player",
       app::LogLevel::info,
       "[2024-12-31 23:59:05.000007][Player][LogLevel.info]: m"},
      {{2024, 1, 2, 3, 4, 5, 0}, "Log", app::LogLevel::verbose, "[2024-01-02 03:04:05.000][Log][LogLevel.verbose]: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::formatLogLine(c.time, c.tag, c.level, "m"), c.want);
  // The time is appended after the .txt ending, with a T between date and time and dashes in place
  // of the colons.
  EXPECT_EQ(app::rotatedLogPath("/d/trelvo_player_log.txt", {2024, 5, 6, 7, 8, 9, 123000}),
            "/d/trelvo_player_log.txt_2024-05-06T07-08-09.123");
}

// Gives each test a folder path of its own and a capture of the log's console lines. The folder is
// not created here; the printer does that when it is given a directory.
class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("applog-" + std::to_string(::getpid()));
    // The process id can be reused, so files left under the same name by an earlier run are
    // removed first.
    std::filesystem::remove_all(dir);
    app::Log::setConsole([this](const std::string& line) { console.push_back(line); });
  }
  void TearDown() override {
    // The sink holds `this`, so it has to go before the fixture is destroyed.
    app::Log::setConsole({});
    std::filesystem::remove_all(dir);
  }
  // Lists everything in `dir` but the live log file. The folder must exist, or the iterator
  // throws, and the order of entries is unspecified, so a caller may index the result only when it
  // holds one entry.
  std::vector<std::filesystem::path> rotated() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != app::RollingFilePrinter::kFileName) out.push_back(e.path());
    return out;
  }
  std::filesystem::path dir;
  std::vector<std::string> console;
};

TEST_F(RollingFileTest, NotInitialisedDropsLineFromFile) {
  app::RollingFilePrinter printer;
  printer.log("x");
  // Stops the test here if nothing was captured, since back() on an empty vector is undefined.
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "Logger not initialized.");
}

// The size is checked before a line is written, so a file exactly at the limit still takes one
// more line, and the line after that is the one that rotates it.
TEST_F(RollingFileTest, RotatesOnlyAboveTheLimit) {
  app::RollingFilePrinter printer;
  // A fixed time makes the rotated file's name predictable.
  printer.now = [] { return app::LocalTime{2024, 5, 6, 7, 8, 9, 123000}; };
  printer.setDirectory((dir / "nested").string());  // missing folders are made
  // rotated() has to look where the printer writes; from the parent folder it would count "nested"
  // itself as a rotated file.
  dir /= "nested";
  const auto file = dir / app::RollingFilePrinter::kFileName;
  // The live file exists as soon as the directory is set, before any line, and resize_file needs
  // it to.
  ASSERT_TRUE(std::filesystem::exists(file));
  // Grows the file to the limit without writing megabytes of log lines.
  std::filesystem::resize_file(file, app::RollingFilePrinter::kMaxBytes);
  printer.log("at the limit");
  EXPECT_TRUE(rotated().empty()) << "exactly 5,242,880 bytes is not rotated";
  // "at the limit" is 12 characters, and the newline makes 13.
  EXPECT_EQ(std::filesystem::file_size(file), app::RollingFilePrinter::kMaxBytes + 13);
  printer.log("rotates first");
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(rotated()[0].filename(), "trelvo_player_log.txt_2024-05-06T07-08-09.123");
  std::ifstream in(file);
  std::string line;
  // The line that caused the rotation opens the new file; it is not added to the old one.
  std::getline(in, line);
  EXPECT_EQ(line, "rotates first");
}

TEST_F(RollingFileTest, LinesBelowTheThresholdAreNotWritten) {
  const app::LogLevel before = app::Log::logLevel();
  EXPECT_EQ(before, app::LogLevel::verbose) << "every level is written by default";
  // logLevel() returns a reference to the shared threshold, so assigning to it changes the level
  // for the whole process.
  app::Log::logLevel() = app::LogLevel::info;
  app::Log::d("below");
  app::Log::i("at", "Player");
  app::Log::e("above");
  // Restored before the last call, which shows that verbose lines pass again and leaves later
  // tests the default level.
  app::Log::logLevel() = before;
  app::Log::v("verbose again");
  // The file printer's own notes ("Logger not initialized.") aside.
  std::vector<std::string> lines;
  for (const auto& l : console)
    if (l.starts_with("[")) lines.push_back(l);
  // Only the debug line is dropped: info is at the threshold and error above it, and the verbose
  // line came after the reset. Lines without a tag argument carry "Log".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("][Player][LogLevel.info]: at"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("][Log][LogLevel.error]: above"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("][Log][LogLevel.verbose]: verbose again"), std::string::npos) << lines[2];
}

// Bare JSON, JSON after --args= and split JSON after --mock= must all decode to the same data.
TEST(LaunchArguments, PrefixesAndMock) {
  const std::string json = R"({"port":4000,"uuid":"w1","videoFile":{"driveId":"d","fileId":"f","startSeconds":12}})";
  auto plain = app::decodeLaunchArguments({json});
  auto prefixed = app::decodeLaunchArguments({"--args=" + json});
  // The host split the JSON at its commas into several arguments.
  auto mock =
      app::decodeLaunchArguments({"--mock={\"port\":4000", "\"uuid\":\"w1\"", "\"videoFile\":{\"driveId\":\"d\"",
                                  "\"fileId\":\"f\"", "\"startSeconds\":12}}"});
  for (const auto* decoded : {&plain, &prefixed, &mock}) {
    // The result has two layers: the outer one tells success from an error text, the inner one
    // whether there was any launch data.
    ASSERT_TRUE(decoded->has_value()) << decoded->error();
    ASSERT_TRUE(decoded->value().has_value());
    const app::NativeData& data = *decoded->value();
    EXPECT_EQ(data.port, 4000);
    EXPECT_EQ(data.uuid, "w1");
    ASSERT_TRUE(data.videoFile);
    EXPECT_EQ(data.videoFile->startSeconds, 12);
  }
  auto noStart = app::decodeLaunchArguments({R"({"videoFile":{"driveId":"d","fileId":"f"}})"});
  ASSERT_TRUE(noStart && *noStart);
  // A missing start time stays empty and does not become 0, so it can be told from a start at the
  // beginning.
  EXPECT_FALSE((*noStart)->videoFile->startSeconds.has_value());
}

TEST(LaunchArguments, EmptyAndBadInput) {
  auto empty = app::decodeLaunchArguments({});
  ASSERT_TRUE(empty.has_value());
  // No arguments is a success without data, not an error.
  EXPECT_FALSE(empty->has_value());
  struct Case {
    std::string arg;
    std::string error;
  };
  // Values are not converted between types: port "4000" in quotes is refused. The message names
  // the key, with its parent in front for a field of videoFile.
  const std::vector<Case> cases = {
      {"--args={not json", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"port":"4000"})", "\"port\" is not an integer"},
      {R"({"videoFile":{"fileId":7}})", "videoFile.\"fileId\" is not a text"},
      {R"({"userInfo":{"need_link":"yes"}})", "\"need_link\" is not a flag"},
  };
  for (const auto& c : cases) {
    auto decoded = app::decodeLaunchArguments({c.arg});
    ASSERT_FALSE(decoded.has_value()) << c.arg;
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
  }
}

TEST(LaunchArguments, LogLinesHoldNoToken) {
  std::vector<std::string> console;
  app::Log::setConsole([&](const std::string& line) { console.push_back(line); });
  auto decoded = app::decodeLaunchArguments(
      {R"(--args={"userInfo":{"access_token":"SECRET-A","refresh_token":"SECRET-R","user_id":"u"}})"});
  // Cleared before the ASSERT, which returns from the test on failure and would leave the sink
  // pointing at a dead local vector.
  app::Log::setConsole({});
  ASSERT_TRUE(decoded && *decoded);
  app::Log::setConsole([&](const std::string& line) { console.push_back(line); });
  app::NativeDataCenter::instance().setUserInfo(*(*decoded)->userInfo);
  app::Log::setConsole({});
  ASSERT_GE(console.size(), 2u);
  for (const auto& line : console) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  const auto has = [&](const std::string& text) {
    return std::any_of(console.begin(), console.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // These two show that the lines which could carry tokens were really captured; without them the
  // search above could pass on unrelated output.
  EXPECT_TRUE(has("[LogLevel.info]: 启动参数: "));
  EXPECT_TRUE(has("[LogLevel.verbose]: setUserInfo: {\"user_id\":\"u\""));
  // The token is kept out of the log but still stored.
  EXPECT_EQ(app::NativeDataCenter::instance().accessToken(), "SECRET-A");
  app::NativeDataCenter::instance().reset();
}

TEST(EnvironmentMode, EnvNames) {
  struct Case {
    std::optional<std::string> env;
    app::EnvironmentMode from, want;
  };
  using M = app::EnvironmentMode;
  // "pord" and "gray" turn preview into release and "stg" turns release into preview, while "prod"
  // and no name at all leave the mode as it was.
  const std::vector<Case> cases = {
      {"pord", M::preview, M::release}, {"gray", M::preview, M::release}, {"stg", M::release, M::preview},
      {"prod", M::release, M::release}, {"prod", M::preview, M::preview}, {std::nullopt, M::release, M::release},
  };
  for (const auto& c : cases) {
    app::Environment::envMode = c.from;
    app::Environment::applyEnvName(c.env);
    EXPECT_EQ(app::Environment::envMode, c.want) << c.env.value_or("none");
  }
  app::Environment::envMode = M::release;
}

}  // namespace
}  // namespace appdatatest
