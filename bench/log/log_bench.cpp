// JSON log lines to a file through our logger against spdlog's basic file
// sink writing the same, already formatted line; and the cost of making and
// wrapping client errors.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/tolk/rotating_file.h"

namespace {

namespace fs = std::filesystem;
namespace lg = sylvane::log;

SYLVANE_ERROR_CODE(ErrBench);
SYLVANE_ERROR_CODE(ErrBenchOuter);

// Big enough that no rotation happens while measuring.
constexpr std::uint64_t kNoRotation = std::uint64_t{1} << 40;

fs::path BenchDir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

class CaptureSink final : public lg::Sink {
 public:
  void Write(std::string_view line, lg::Level) override { last = line; }
  sylvane::clienterror::Error Flush() override { return {}; }
  std::string last;
};

lg::CoreOptions Core(std::shared_ptr<lg::Sink> sink) {
  lg::CoreOptions o;
  o.sink = std::move(sink);
  o.level = lg::Level::kInfo;
  o.name = "sylvane";
  o.time_format = lg::TimeFormat::kRfc3339Nano;
  return o;
}

// The record both contenders write.
#define BENCH_RECORD(logger)                                                                  \
  (logger).Infof("SyncOperationDone", lg::String("opID", "op-12-3-456"),                      \
                 lg::String("fPath", "/Users/me/Drive/a/b/c.txt"), lg::Int64("Size", 123456), \
                 lg::Bool("IsDir", false))

void BM_OurLoggerToFile(benchmark::State& state) {
  const fs::path file = BenchDir() / "ours.log";
  static std::shared_ptr<sylvane::tolk::RotatingFileSink> sink;
  static lg::Logger logger;
  if (state.thread_index() == 0) {
    fs::remove(file);
    sink = std::make_shared<sylvane::tolk::RotatingFileSink>(file, sylvane::tolk::RotationLimits{kNoRotation, 1, 0});
    logger = lg::Logger(Core(sink)).With(lg::String("app_version", "2.20.5"), lg::String("os", "linux"));
  }
  for (auto _ : state) BENCH_RECORD(logger);
  if (state.thread_index() == 0) {
    (void)sink->Flush();
    state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFileSameLine(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger;
  static std::string line;
  if (state.thread_index() == 0) {
    auto capture = std::make_shared<CaptureSink>();
    lg::Logger ours = lg::Logger(Core(capture)).With(lg::String("app_version", "2.20.5"), lg::String("os", "linux"));
    BENCH_RECORD(ours);
    line = capture->last;
    line.pop_back();  // spdlog adds the line ending
    const fs::path file = BenchDir() / "spdlog.log";
    fs::remove(file);
    spdlog::drop("bench");
    logger = spdlog::basic_logger_mt("bench", file.string(), true);
    logger->set_pattern("%v");
  }
  for (auto _ : state) logger->info(line);
  if (state.thread_index() == 0) logger->flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_OurLoggerBelowLevel(benchmark::State& state) {
  lg::Logger logger(Core(std::make_shared<CaptureSink>()));
  for (auto _ : state) logger.Debugf("Hidden", lg::String("k", "v"));
}

[[gnu::noinline]] sylvane::clienterror::Error MakeError() { return sylvane::clienterror::New(ErrBench, "message"); }

void BM_ErrorNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakeError());
}

void BM_ErrorNewWithDetails(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sylvane::clienterror::New(ErrBench, "message", "Path", "/a/b", "Size", 42));
}

void BM_ErrorWrapClientError(benchmark::State& state) {
  sylvane::clienterror::Error inner = MakeError();
  for (auto _ : state) benchmark::DoNotOptimize(sylvane::clienterror::Wrap(ErrBenchOuter, inner, "up"));
}

void BM_ErrorNewAndWrap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sylvane::clienterror::Wrap(ErrBenchOuter, MakeError(), "up", "ID", 7));
}

void BM_ErrorIsThroughChain(benchmark::State& state) {
  sylvane::clienterror::Error e =
      sylvane::clienterror::Wrap(ErrBenchOuter, sylvane::clienterror::Plain("mid", MakeError()), "up");
  for (auto _ : state) benchmark::DoNotOptimize(e.Is(ErrBench));
}

BENCHMARK(BM_OurLoggerToFile)->Iterations(1000000);
BENCHMARK(BM_SpdlogFileSameLine)->Iterations(1000000);
BENCHMARK(BM_OurLoggerToFile)->Threads(4)->Iterations(250000);
BENCHMARK(BM_SpdlogFileSameLine)->Threads(4)->Iterations(250000);
BENCHMARK(BM_OurLoggerBelowLevel);
BENCHMARK(BM_ErrorNew);
BENCHMARK(BM_ErrorNewWithDetails);
BENCHMARK(BM_ErrorWrapClientError);
BENCHMARK(BM_ErrorNewAndWrap);
BENCHMARK(BM_ErrorIsThroughChain);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  return 0;
}
