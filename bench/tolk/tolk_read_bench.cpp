// The read side of the log client: a pull reply of about 64 MB raw
// (decompress one LZ4 block into the announced size and decode the groups),
// and a query reply of 10,000 logs decoded into text maps, in bytes of input
// per second. With TOLK_BENCH_DUMP_DIR set, the raw pull bytes and the query
// body are written there so `lz4 -b1` and Python's json.loads can run on the
// same bytes.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sylvane/sdk/tolk-client/log_store_pull.h"
#include "sylvane/sdk/tolk-client/log_store_query.h"
#include "sylvane/sdk/tolk-client/model.h"

namespace {

using namespace sylvane::sdk::tolk;

// The log depends only on i, so the pull and the query benchmarks work on repeatable input.
Log BenchLog(int i) {
  Log l;
  l.Time = 1700000000u + static_cast<unsigned>(i / 10);
  auto add = [&l](std::string k, std::string v) {
    LogContent c;
    c.Key = std::move(k);
    c.Value = std::move(v);
    l.Contents.push_back(std::move(c));
  };
  add("level", i % 9 == 0 ? "warn" : "info");
  add("logger", "sync.planner");
  add("msg", "uploaded part " + std::to_string(i) + " of file " + std::to_string(i * 31 % 977));
  add("path", "/home/user/Drive/folder-" + std::to_string(i % 64) + "/file.bin");
  return l;
}

// Adds whole groups until their encoded sizes reach 64 MiB. The sum is tested before each group,
// so it passes the mark by less than one group; the list's own framing comes on top.
std::string PullRaw() {
  LogGroupList list;
  std::size_t size = 0;
  for (int g = 0; size < (64u << 20); ++g) {
    LogGroup group;
    group.Topic = "engine";
    // Numbering runs on across groups: group 2 starts at log 8192.
    for (int i = 0; i < 4096; ++i) group.Logs.push_back(BenchLog(g * 4096 + i));
    // Encoded here only to learn the size, which has to happen before the group is moved into the
    // list.
    size += Encode(group).size();
    list.LogGroups.push_back(std::move(group));
  }
  return Encode(list);
}

// Does nothing unless the variable is set. The folder has to exist already, since ofstream creates
// only the file.
void Dump(const char* name, const std::string& bytes) {
  if (const char* dir = std::getenv("TOLK_BENCH_DUMP_DIR")) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
}

void BM_PullDecompressDecode(benchmark::State& state) {
  const std::string raw = PullRaw();
  Dump("pull.raw", raw);
  // LZ4_compressBound gives the worst-case size, so the compressor cannot run out of room.
  std::string block(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
  // Cuts the buffer to the length the compressor returned, because decompression needs the exact
  // size of the block.
  block.resize(
      LZ4_compress_default(raw.data(), block.data(), static_cast<int>(raw.size()), static_cast<int>(block.size())));
  for (auto _ : state) {
    // The raw size is held against a limit derived from the compressed size; exceeding it marks
    // the run as failed instead of giving a rate.
    if (raw.size() > MaxPullRawSize(block.size())) state.SkipWithError("bound");
    // A new zero-filled buffer in each iteration, so its allocation is part of the time.
    std::string out(raw.size(), '\0');
    const int n =
        LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(out.size()));
    // LZ4 returns the bytes written, or a negative number on a bad block, so only a full
    // decompression passes.
    if (n != static_cast<int>(raw.size())) state.SkipWithError("lz4");
    auto groups = DecodeLogGroupList(out);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["raw_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_PullDecompressDecode)->Unit(benchmark::kMillisecond);

void BM_PullDecompressOnly(benchmark::State& state) {
  const std::string raw = PullRaw();
  std::string block(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
  block.resize(
      LZ4_compress_default(raw.data(), block.data(), static_cast<int>(raw.size()), static_cast<int>(block.size())));
  // One buffer serves all iterations here. The gap to BM_PullDecompressDecode therefore holds that
  // benchmark's buffer allocation as well as the decoding.
  std::string out(raw.size(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_PullDecompressOnly)->Unit(benchmark::kMillisecond);

// The body is an array of 10,000 flat objects whose values are all strings. It is serialised once
// before the loop, and the rate counts its JSON bytes.
void BM_GetLogsDecode(benchmark::State& state) {
  nlohmann::json logs = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& c : BenchLog(i).Contents) m[c.Key] = c.Value;
    // One second apart and written as text: log 5 gets "1700000005". The Time field of BenchLog is
    // not used here.
    m["__time__"] = std::to_string(1700000000 + i);
    logs.push_back(std::move(m));
  }
  const std::string body = logs.dump();
  Dump("getlogs.json", body);
  for (auto _ : state) {
    // Starts empty in each iteration, so filling and freeing the maps is timed too.
    LogMaps out;
    auto err = DecodeLogMaps(body, out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GetLogsDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
