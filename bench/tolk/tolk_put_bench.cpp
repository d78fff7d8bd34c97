// Encode + LZ4 block compression + v1 signature of one 4,096-log group, in
// bytes of serialised group per second. With TOLK_BENCH_DUMP set, the
// serialised group is written to that file so `lz4 -b1` can run on the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "sylvane/sdk/tolk-client/signer.h"

namespace {

using namespace sylvane::sdk::tolk;

// Each value follows from i alone, so every call builds the same group. Log 7, for example, is
// "info", part 7 of file 217, with 259 elapsed ms.
LogGroup BenchGroup() {
  LogGroup g;
  g.Topic = "engine";
  g.Source = "10.1.2.3";
  g.LogTags.push_back({"__hostname__", "host-a", ""});
  for (int i = 0; i < 4096; ++i) {
    Log l;
    // Ten logs share a second, so the group spans 1700000000 to 1700000409.
    l.Time = 1700000000u + static_cast<unsigned>(i / 10);
    // The largest value is 4095 * 7919 = 32,428,305, well below one second in nanoseconds.
    l.TimeNs = static_cast<unsigned>(i * 7919);
    l.Contents = {{"level", i % 9 == 0 ? "warn" : "info", ""},
                  {"logger", "sync.planner", ""},
                  {"msg", "uploaded part " + std::to_string(i) + " of file " + std::to_string(i * 31 % 977), ""},
                  {"path", "/home/user/Drive/folder-" + std::to_string(i % 64) + "/file.bin", ""},
                  {"elapsed_ms", std::to_string((i * 37) % 1000), ""}};
    g.Logs.push_back(std::move(l));
  }
  return g;
}

// One iteration does the work for one group from the logs to the signed headers, including
// building the header map. The group itself is built once, before the loop.
void BM_EncodeCompressSign(benchmark::State& state) {
  const LogGroup g = BenchGroup();
  const std::size_t raw_size = Encode(g).size();
  // Written before the loop, so the dump does not enter the timing.
  if (const char* dump = std::getenv("TOLK_BENCH_DUMP")) std::ofstream(dump, std::ios::binary) << Encode(g);
  const SignerV1 signer("bench-id", "bench-secret");
  for (auto _ : state) {
    const std::string raw = Encode(g);
    auto block = CompressBlock(raw);
    HeaderMap h{{"Content-Type", "application/x-protobuf"},
                {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"},
                {"x-log-bodyrawsize", std::to_string(raw.size())},
                {"x-log-compresstype", "lz4"}};
    (void)signer.Sign("POST", "/logstores/app/shards/lb", h, *block);
    benchmark::DoNotOptimize(h);
  }
  // The rate counts serialised bytes, not compressed ones. The three benchmarks here use this same
  // base, so their rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
  state.counters["raw_bytes"] = static_cast<double>(raw_size);
}
BENCHMARK(BM_EncodeCompressSign)->Unit(benchmark::kMillisecond);

// The group is encoded once up front; the loop times compression and the release of its result.
void BM_CompressOnly(benchmark::State& state) {
  const std::string raw = Encode(BenchGroup());
  for (auto _ : state) benchmark::DoNotOptimize(CompressBlock(raw));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_CompressOnly)->Unit(benchmark::kMillisecond);

// Subtracting the times of this one and BM_CompressOnly from BM_EncodeCompressSign leaves roughly
// the cost of headers and signature.
void BM_EncodeOnly(benchmark::State& state) {
  const LogGroup g = BenchGroup();
  const std::size_t raw_size = Encode(g).size();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(g));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
