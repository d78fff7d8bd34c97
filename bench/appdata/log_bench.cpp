// Per-line cost of the app log (one size check and one append per line,
// with rotation) against spdlog's basic file sink (flushed per line, and
// buffered), and the ASS brace strip of a 5 MB subtitle file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/utils/log.h"

namespace {

std::filesystem::path BenchDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

const std::string kMessage = "socket send:{\"type\":\"keepScreenOn\",\"payload\":{\"value\":true}}";

void BM_AppLogLine(benchmark::State& state) {
  const auto dir = BenchDir("applog-bench");
  app::Log::setConsole([](const std::string&) {});
  app::RollingFilePrinter printer;
  printer.setDirectory(dir.string());
  const app::LocalTime time = app::localTimeNow();
  for (auto _ : state) {
    printer.log(app::formatLogLine(time, "Log", app::LogLevel::info, kMessage));
  }
  app::Log::setConsole({});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppLogLine);

void BM_SpdlogBasicSink(benchmark::State& state) {
  const auto dir = BenchDir("spdlog-bench");
  auto logger = spdlog::basic_logger_mt("bench" + std::to_string(state.range(0)), (dir / "log.txt").string());
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%f][Log][LogLevel.%l]: %v");
  if (state.range(0) == 1) logger->flush_on(spdlog::level::trace);
  for (auto _ : state) logger->info(kMessage);
  spdlog::drop(logger->name());
  std::filesystem::remove_all(dir);
}
// 1: flushed per line (what the app log does); 0: buffered.
BENCHMARK(BM_SpdlogBasicSink)->Arg(1)->Arg(0);

void BM_AssStrip5MB(benchmark::State& state) {
  std::string text;
  while (text.size() < 5'000'000)
    text += "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8\\b1}Hello {\\i1}world{\\i0}\n";
  for (auto _ : state) benchmark::DoNotOptimize(app::SubtitleHelper::stripAssBraces(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AssStrip5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
