#include "sylvane/common/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "sylvane/common/clienterror/stack.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/metadata.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/panic.h"

namespace sylvane::log {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

SYLVANE_ERROR_CODE(ErrLogTest);
SYLVANE_ERROR_CODE(ErrLogInner);

class MemorySink final : public Sink {
 public:
  void Write(std::string_view line, Level) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  clienterror::Error Flush() override {
    ++flushes;
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int flushes = 0;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2024-01-02T03:04:05.1234Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1704164645)) + std::chrono::microseconds(123400);

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(Level level = Level::kDebug, std::string name = "", TimeFormat tf = TimeFormat::kRfc3339Seconds) {
    CoreOptions o;
    o.sink = sink_;
    o.level = level;
    o.name = std::move(name);
    o.time_format = tf;
    o.now = [] { return kNow; };
    return Logger(o);
  }
  std::vector<ordered_json> Records() {
    std::vector<ordered_json> out;
    for (const auto& l : sink_->Lines()) {
      EXPECT_TRUE(!l.empty() && l.back() == '\n' && l.find('\n') == l.size() - 1) << l;
      out.push_back(ordered_json::parse(l));
    }
    return out;
  }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

class CountingProvider final : public FieldProvider {
 public:
  std::vector<Field> GetLogFields() const override {
    ++calls;
    return {String("evtID", "ln-1-2"), Int64("calls", calls)};
  }
  mutable int calls = 0;
};

TEST_F(LoggerTest, StdoutLoggerFirstKeys) {
  testing::internal::CaptureStdout();
  const int line = __LINE__ + 1;
  NewStdoutLogger().Infof("SylvaneStarted", String("k", "v"));
  const std::string out = testing::internal::GetCapturedStdout();
  const auto j = ordered_json::parse(out);
  EXPECT_THAT(Keys(j), ElementsAre("Level", "Timestamp", "Caller", "Message", "k"));
  EXPECT_EQ(j["Level"], "INFO");
  EXPECT_EQ(j["Caller"], "log/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(j["Message"], "SylvaneStarted");
  // Local time (UTC here) to the whole second.
  EXPECT_EQ(j["Timestamp"].get<std::string>().size(), std::string("2024-01-02T03:04:05Z").size());
  EXPECT_EQ(j["Timestamp"].get<std::string>().back(), 'Z');
}

TEST_F(LoggerTest, KeyOrderOfAFullRecord) {
  auto provider = std::make_shared<CountingProvider>();
  Logger lg = Make(Level::kDebug, "sylvane", TimeFormat::kRfc3339Nano)
                  .With(String("attached1", "a"), Int64("attached2", 2))
                  .WithFieldProvider({provider});
  lg.Warnf("Event", Bool("own1", true), std::vector<Field>{Uint64("own2", 7), Skip()});
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(Keys(recs[0]), ElementsAre("Level", "Timestamp", "Logger", "Caller", "Message", "attached1", "attached2",
                                         "evtID", "calls", "own1", "own2"));
  EXPECT_EQ(recs[0]["Level"], "WARN");
  EXPECT_EQ(recs[0]["Logger"], "sylvane");
  EXPECT_EQ(recs[0]["Timestamp"], "2024-01-02T03:04:05.1234Z");
}

TEST_F(LoggerTest, LevelsAndProviders) {
  auto provider = std::make_shared<CountingProvider>();
  Logger lg = Make(Level::kInfo).WithFieldProvider({provider});
  lg.Debugf("Hidden");
  lg.Debugv("HiddenToo", "k", "v");
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_EQ(provider->calls, 2);  // asked before the level test
  lg.Infof("I");
  lg.Errorf("E");
  lg.DPanicf("D");
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["Level"], "INFO");
  EXPECT_EQ(recs[1]["Level"], "ERROR");
  EXPECT_EQ(recs[2]["Level"], "DPANIC");
  EXPECT_EQ(sink_->flushes, 1);  // only the record above Error flushes

  EXPECT_EQ(ParseLevel("info"), Level::kInfo);
  EXPECT_EQ(ParseLevel("DPANIC"), Level::kDPanic);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
}

TEST_F(LoggerTest, WithNothingReturnsTheReceiver) {
  Logger lg = Make();
  EXPECT_EQ(lg.With(), lg);
  EXPECT_EQ(lg.Withv(), lg);
  EXPECT_EQ(lg.WithFieldProvider({}), lg);
  EXPECT_NE(lg.With(String("a", "b")), lg);
}

TEST_F(LoggerTest, LooseArgumentsDanglingKey) {
  Make().Infov("Record", "a", 1, "dangling");
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["Level"], "ERROR");
  EXPECT_EQ(recs[0]["Message"], "Ignored key without a value.");
  EXPECT_EQ(recs[0]["ignored"], "dangling");
  EXPECT_EQ(recs[1]["Message"], "Record");
  EXPECT_THAT(Keys(recs[1]), ElementsAre("Level", "Timestamp", "Caller", "Message", "a"));
}

TEST_F(LoggerTest, LooseArgumentsNonTextKeysAndReadyFields) {
  Make().Infov("Record", 5, "five", Bool("ready", true), "k", "v", 2.5, true);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["Message"], "Ignored key-value pairs with non-string keys.");
  EXPECT_EQ(recs[0]["invalid"], ordered_json::parse(R"([{"position":0,"key":5,"value":"five"},
                                                         {"position":5,"key":2.5,"value":true}])"));
  EXPECT_THAT(Keys(recs[1]), ElementsAre("Level", "Timestamp", "Caller", "Message", "ready", "k"));

  // The reports obey the level too; the record below its level is not written.
  sink_ = std::make_shared<MemorySink>();
  Make(Level::kFatal).Infov("Record", "dangling");
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(LoggerTest, WithvConvertsLooseArguments) {
  Make().Withv("a", 1, String("b", "x")).Infof("M");
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["a"], 1);
  EXPECT_EQ(recs[0]["b"], "x");
}

TEST_F(LoggerTest, WithContextAddsThePeersLogContext) {
  Logger lg = Make();
  auto bg = runtime::Context::Background();
  EXPECT_EQ(lg.WithContext(bg), lg);
  EXPECT_EQ(lg.WithContext(WithIncomingMetadata(bg, {{"other", "x"}})), lg);

  auto ctx = WithIncomingMetadata(bg, {{"x-vorn-context-log", "a"},
                                       {"x-vorn-context-log", "b"},
                                       {"other", "z"},
                                       {"x-vorn-context-log", "c"},
                                       {"x-vorn-context-log", "d"}});
  lg.WithContext(ctx).Infof("M");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(Keys(recs[0]), ElementsAre("Level", "Timestamp", "Caller", "Message", "a", "c"));
  EXPECT_EQ(recs[0]["a"], "b");
  EXPECT_EQ(recs[0]["c"], "d");

  auto odd =
      WithIncomingMetadata(bg, {{"x-vorn-context-log", "a"}, {"x-vorn-context-log", "b"}, {"x-vorn-context-log", "c"}});
  try {
    (void)lg.WithContext(odd);
    FAIL() << "no failure raised";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.text(), "metadata: got the odd number of input pairs for log context: 3 [a b c]");
  }
}

TEST_F(LoggerTest, PeerLogContextCannotForgeRecordKeys) {
  auto ctx = WithIncomingMetadata(runtime::Context::Background(), {{"x-vorn-context-log", "Level"},
                                                                   {"x-vorn-context-log", "DEBUG"},
                                                                   {"x-vorn-context-log", "Message"},
                                                                   {"x-vorn-context-log", "Forged"},
                                                                   {"x-vorn-context-log", "StackTrace"},
                                                                   {"x-vorn-context-log", "s"},
                                                                   {"x-vorn-context-log", "reqID"},
                                                                   {"x-vorn-context-log", "r1"}});
  Make().WithContext(ctx).Errorf("Real");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto count = [&](const std::string& key) {
    std::size_t n = 0;
    for (auto p = lines[0].find(key); p != std::string::npos; p = lines[0].find(key, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("Level":)"), 1u);
  EXPECT_EQ(count(R"("Message":)"), 1u);
  EXPECT_EQ(count(R"("StackTrace":)"), 0u);
  const auto j = ordered_json::parse(lines[0]);
  EXPECT_EQ(j["Level"], "ERROR");
  EXPECT_EQ(j["Message"], "Real");
  EXPECT_EQ(j["ctx.Level"], "DEBUG");
  EXPECT_EQ(j["ctx.Message"], "Forged");
  EXPECT_EQ(j["reqID"], "r1");
}

// Whatever a peer's log context, the logger's attached fields and the
// record's own fields hold, every key appears once; the later one wins.
TEST_F(LoggerTest, EveryKeyOfARecordAppearsOnce) {
  auto ctx = WithIncomingMetadata(runtime::Context::Background(), {{"x-vorn-context-log", "error"},
                                                                   {"x-vorn-context-log", "peer"},
                                                                   {"x-vorn-context-log", "Level"},
                                                                   {"x-vorn-context-log", "DEBUG"},
                                                                   {"x-vorn-context-log", "ctx.Level"},
                                                                   {"x-vorn-context-log", "INFO"},
                                                                   {"x-vorn-context-log", "errorVerbose"},
                                                                   {"x-vorn-context-log", "v"},
                                                                   {"x-vorn-context-log", "reqID"},
                                                                   {"x-vorn-context-log", "r1"},
                                                                   {"x-vorn-context-log", "reqID"},
                                                                   {"x-vorn-context-log", "r2"}});
  Make()
      .With(String("a", "1"))
      .WithContext(ctx)
      .With(String("a", "2"))
      .Errorf("Real", Error(clienterror::Plain("disk full")), String("Message", "m"), String("b", "x"),
              String("b", "y"));
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = ordered_json::parse(lines[0]);
  std::vector<std::string> keys = Keys(j);
  // nlohmann keeps the last of duplicate keys, so count the raw text too.
  for (const auto& k : keys) {
    std::size_t n = 0;
    const std::string quoted = "\"" + k + "\":";
    for (auto p = lines[0].find(quoted); p != std::string::npos; p = lines[0].find(quoted, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << k << " in " << lines[0];
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(j["error"], "disk full");  // the record's own error, not the peer's
  EXPECT_EQ(j["Level"], "ERROR");
  EXPECT_EQ(j["ctx.Level"], "INFO");
  EXPECT_EQ(j["Message"], "Real");
  EXPECT_EQ(j["ctx.Message"], "m");
  EXPECT_EQ(j["reqID"], "r2");
  EXPECT_EQ(j["a"], "2");
  EXPECT_EQ(j["b"], "y");
}

TEST_F(LoggerTest, FieldEncodings) {
  const bool t = true;
  const std::uint64_t big = UINT64_MAX;
  nlohmann::json obj = {{"x", 1}};
  Make().Infof("M", String("s", "q\"<"), Int32("i", -3), Uint64p("u", &big), Boolp("bp", nullptr), Boolp("bt", &t),
               Float64("nan", std::nan("")), Float64("f", 1.5), Duration("d", std::chrono::milliseconds(2)),
               Time("t", kNow), Strings("l", {"a", "b"}), Reflect("r", obj), ByteString("bs", "raw"),
               Any("any", clienterror::Value(std::chrono::seconds(1))));
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& j = recs[0];
  EXPECT_EQ(j["s"], "q\"<");
  EXPECT_EQ(j["i"], -3);
  EXPECT_EQ(j["u"], UINT64_MAX);
  EXPECT_TRUE(j["bp"].is_null());
  EXPECT_EQ(j["bt"], true);
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["f"], 1.5);
  EXPECT_EQ(j["d"], 2000000);
  EXPECT_EQ(j["t"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(j["l"], ordered_json::parse(R"(["a","b"])"));
  EXPECT_EQ(j["r"], ordered_json::parse(R"({"x":1})"));
  EXPECT_EQ(j["bs"], "raw");
  EXPECT_EQ(j["any"], 1000000000);
}

TEST_F(LoggerTest, ErrorFields) {
  clienterror::Error client = clienterror::Wrap(ErrLogTest, clienterror::Plain("io"), "m", "Path", "/x");
  clienterror::Error plain = clienterror::Plain("just text");
  Make().Errorf("M", Error(client), Error(plain), Error(clienterror::Error()), NamedError("cause", plain));
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // The plain error has no verbose form of its own, so no second key; the
  // empty error writes nothing. A key appears once: the later "error" wins
  // and takes the place of the earlier one with its verbose form.
  const std::string line = sink_->Lines()[0];
  EXPECT_EQ(line.find("ErrLogTest"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("Message":"M","error":"just text","cause":"just text"})"), std::string::npos) << line;
  Make().Errorf("M", Error(client));
  const std::string alone = sink_->Lines()[1];
  EXPECT_NE(
      alone.find(
          R"("error":"ErrLogTest","errorVerbose":"Error:\n\tErrLogTest: m\n\tio\nDetails:\n\tmap[Path:/x]\nStack:\n\t)"),
      std::string::npos)
      << alone;
}

TEST_F(LoggerTest, ErrorWithOption) {
  clienterror::Error plain = clienterror::Plain("p");
  auto f = ErrorWithOption(plain, {WithStack()});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].key, "error");
  f = ErrorWithOption(clienterror::Error());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, Field::Kind::kSkip);

  clienterror::Error inner = clienterror::New(ErrLogInner, "deep", "k", "<inner>");
  clienterror::Error outer =
      clienterror::Wrap(ErrLogTest, clienterror::Plain("mid", inner), "top", "k", "outer", "n", 1);
  f = ErrorWithOption(outer, {WithErrorChain(), WithDetail()});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key, "Error");
  EXPECT_EQ(f[0].text, "ErrLogTest");
  EXPECT_EQ(f[1].key, "ErrChain");
  EXPECT_EQ(f[1].text, "ErrLogTest: top\nErrLogInner: deep");
  EXPECT_EQ(f[2].key, "ErrDetail");
  EXPECT_EQ(f[2].text, R"({"k":"\u003cinner\u003e","n":1})");

  // Through a plain wrapper the inner client error is the one rendered.
  f = ErrorWithOption(clienterror::Plain("wrap", inner));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].key, "Error");
  EXPECT_EQ(f[0].text, "ErrLogInner");

  // A detail that cannot be encoded empties ErrDetail.
  f = ErrorWithOption(clienterror::New(ErrLogTest, "m", "x", std::nan("")), {WithDetail()});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].text, "");
}

TEST_F(LoggerTest, ErrorWithStackFrameSlices) {
  clienterror::Error e = clienterror::New(ErrLogTest, "m");
  const auto stack = e.Stack();
  const std::size_t n = stack.size();
  ASSERT_GE(n, 3u);
  auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += stack[i] + "\n";
    return s;
  };
  struct Case {
    std::optional<std::pair<std::uint8_t, bool>> cnt;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, join(0, n)},
      {std::pair<std::uint8_t, bool>{2, true}, join(n - 2, n)},
      {std::pair<std::uint8_t, bool>{2, false}, join(0, 2)},
      {std::pair<std::uint8_t, bool>{static_cast<std::uint8_t>(n + 4), false}, join(0, n)},
      {std::pair<std::uint8_t, bool>{static_cast<std::uint8_t>(n + 4), true}, join(0, n)},
      {std::pair<std::uint8_t, bool>{0, false}, ""},
  };
  for (const auto& c : cases) {
    auto f = c.cnt ? ErrorWithStack(e, {WithStackFrameCnt(c.cnt->first, c.cnt->second)}) : ErrorWithStack(e);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[1].key, "ErrChain");
    EXPECT_EQ(f[2].key, "ErrDetail");
    EXPECT_EQ(f[3].key, "ErrStack");
    EXPECT_EQ(f[3].text, c.want);
  }

  // A chain without a captured stack gives an empty ErrStack.
  clienterror::Error bare(std::make_shared<clienterror::ErrorImpl>(ErrLogTest, "no stack", clienterror::Error()));
  auto f = ErrorWithStack(bare);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[3].text, "");
}

// Builds without debug information have no source lines in their frames.
bool HaveLineInfo() {
  const auto pcs = clienterror::CaptureReturnAddresses(0, 1);
  const auto frames = clienterror::ResolveFrames(pcs);
  return !frames.empty() && !frames[0].file.empty();
}

[[gnu::noinline]] void LogFromHelper(const Logger& lg) { lg.WithCallerSkip(1).Infof("Skipped"); }

TEST_F(LoggerTest, CallerSkipMovesOutward) {
  if (!HaveLineInfo()) GTEST_SKIP() << "no line information in this build";
  Logger lg = Make();
  const int line = __LINE__ + 1;
  LogFromHelper(lg);
  lg.WithCallerSkip(-1).Infof("Inward");
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["Caller"], "log/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(recs[1]["Caller"], "log/logger_test.cpp:" + std::to_string(line + 1));
}

TEST_F(LoggerTest, CallerSkipsAddUp) {
  Logger lg = Make();
  const int base = lg.CallerSkip();
  EXPECT_EQ(lg.WithCallerSkip(2).CallerSkip(), base + 2);
  EXPECT_EQ(lg.WithCallerSkip(2).WithCallerSkip(-1).CallerSkip(), base + 1);
  EXPECT_EQ(lg.CallerSkip(), base) << "the receiver keeps its own";
}

TEST_F(LoggerTest, StackSkipStartsAtTheCaller) {
  const Field f = StackSkip("StackTrace", 0);
  EXPECT_EQ(f.key, "StackTrace");
  EXPECT_THAT(
      f.text,
      StartsWith("sylvane::log::(anonymous namespace)::LoggerTest_StackSkipStartsAtTheCaller_Test::TestBody()\n\t"));
  if (HaveLineInfo()) {
    EXPECT_NE(f.text.find("\n\t/"), std::string::npos);
  }
  EXPECT_NE(f.text.back(), '\n');
  EXPECT_THAT(
      Stack("s").text,
      StartsWith("sylvane::log::(anonymous namespace)::LoggerTest_StackSkipStartsAtTheCaller_Test::TestBody()"));
}

TEST_F(LoggerTest, PanicWritesThenRaises) {
  Logger lg = Make();
  EXPECT_THROW(lg.Panicf("Boom", String("k", "v")), runtime::Panic);
  EXPECT_THROW(lg.Panicv("Boom2", "k", "v"), runtime::Panic);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["Level"], "PANIC");
  EXPECT_EQ(recs[1]["k"], "v");
}

TEST_F(LoggerTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(NewStdoutLogger().Fatalf("Bye"), ::testing::ExitedWithCode(1), "");
}

class FakeFactory final : public Factory {
 public:
  explicit FakeFactory(Logger lg) : lg_(std::move(lg)) {}
  Logger GetLogger(std::string_view name, std::span<const LoggerOptFunc> opts) override {
    names.emplace_back(name);
    LoggerOpt o;
    for (const auto& fn : opts) fn(o);
    last = o;
    return lg_;
  }
  std::vector<std::string> names;
  LoggerOpt last;

 private:
  Logger lg_;
};

TEST_F(LoggerTest, DefaultLoggerAndFactorySwitch) {
  Logger a = GetLogger("x");
  Logger b = GetLogger("y", {LogLevel("info")});
  EXPECT_TRUE(a);
  EXPECT_NE(a, b);  // a new standard-output logger each time

  const Logger before = GetDefaultLogger();
  SetDefaultLogger(Logger());
  EXPECT_EQ(GetDefaultLogger(), before);

  Logger mine = Make(Level::kDebug, "sylvane");
  auto factory = std::make_shared<FakeFactory>(mine);
  SetDefaultFactory(factory);
  EXPECT_EQ(GetLogger("sylvane", {LogPath("/logs"), LogLevel("warn")}), mine);
  EXPECT_THAT(factory->names, ElementsAre("sylvane"));
  EXPECT_EQ(factory->last.LogPath, "/logs");
  EXPECT_EQ(factory->last.LogLevel, "warn");

  SetDefaultLogger(mine);
  const int line = __LINE__ + 1;
  Infof("ViaShortcut");
  Debugv("ViaShortcutV", "k", 1);
  With(String("w", "1")).Warnf("ViaWith");
  SetDefaultFactory(nullptr);
  SetDefaultLogger(before);

  const auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["Caller"], "log/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(recs[0]["Logger"], "sylvane");
  EXPECT_EQ(recs[1]["k"], 1);
  EXPECT_EQ(recs[2]["w"], "1");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  Logger lg = Make().With(String("a", std::string(200, 'x')));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) lg.Infof("M", Int64("t", t), Int64("i", i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Records().size(), 800u);
}

}  // namespace
}  // namespace sylvane::log
