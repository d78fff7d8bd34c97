// Playlist parsing speed: a 100,000-segment on-demand playlist fed to the
// parser in 32 KiB pieces as a download delivers it (MB/s of playlist text,
// heap peak while parsing), and the live merge of a refreshed window into a
// long history. Compare the first with ffprobe's open time of the same
// playlist (HLS_BENCH_WRITE=path writes it out).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/turbo/log.h"

namespace {

// Heap accounting for the peak: every allocation of the process goes through here.
std::atomic<int64_t> gBenchHeapNow{0};
std::atomic<int64_t> gBenchHeapPeak{0};

struct BenchQuiet {
  BenchQuiet() { turbo::setRuntimeLogLevel(7); }
} gBenchQuiet;

constexpr std::size_t kBenchPiece = 32 * 1024;
const std::string kBenchBase = "https://media.h.invalid/v/1080p/index.m3u8?token=0123456789abcdef";

std::string benchVodText(int segments) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n";
  text += "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k0.bin\",IV=0x0123456789abcdef0123456789abcdef\n";
  char line[96];
  for (int i = 0; i < segments; ++i) {
    std::snprintf(line, sizeof line, "#EXTINF:4.004000,\nsegment_%06d.ts\n", i);
    text += line;
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

const std::string& benchVod() {
  static const std::string text = [] {
    std::string t = benchVodText(100000);
    if (const char* path = std::getenv("HLS_BENCH_WRITE")) std::ofstream(path, std::ios::binary) << t;
    return t;
  }();
  return text;
}

void BM_ParseVod100kIn32KiBPieces(benchmark::State& state) {
  const std::string& text = benchVod();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = gBenchHeapNow.load();
    gBenchHeapPeak.store(before);
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl(kBenchBase);
    parser->probe(text.data(), std::min(kBenchPiece, text.size()));
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += kBenchPiece) {
      // The manager writes each rewritten piece to the cache and starts afresh.
      out.clear();
      parser->parse(text.data() + at, std::min(kBenchPiece, text.size() - at), out);
    }
    benchmark::DoNotOptimize(parser->parseFinish(out));
    if (parser->segmentCount() != 100000) state.SkipWithError("wrong segment count");
    peak = std::max(peak, gBenchHeapPeak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["playlist_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["heap_peak_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_ParseVod100kIn32KiBPieces)->Unit(benchmark::kMillisecond);

std::string benchLiveText(int sequence, int count) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
  for (int i = sequence; i < sequence + count; ++i) text += "#EXTINF:4,\nlive_" + std::to_string(i) + ".ts\n";
  return text;
}

velora::DLHLSParserPtr benchParsed(const std::string& text) {
  velora::DLHLSParserPtr parser(new velora::DLHLSParser());
  parser->setBaseUrl(kBenchBase);
  std::string out;
  parser->probe(text.data(), text.size());
  parser->parse(text.data(), text.size(), out);
  parser->parseFinish(out);
  return parser;
}

// One refresh of a 10-segment window (2 new) merged into a history of
// state.range(0) segments.
void BM_LiveMergeRefresh(benchmark::State& state) {
  const int history = static_cast<int>(state.range(0));
  const velora::DLHLSParserPtr base = benchParsed(benchLiveText(0, history));
  const std::string refresh = benchLiveText(history - 8, 10);
  for (auto _ : state) {
    velora::DLHLSParserPtr next = benchParsed(refresh);
    next->updateWithLiveBaseParser(base);
    if (next->segmentCount() != history + 2) state.SkipWithError("wrong merge");
  }
}
BENCHMARK(BM_LiveMergeRefresh)->Arg(1000)->Arg(43200)->Unit(benchmark::kMicrosecond);

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const int64_t now = gBenchHeapNow.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = gBenchHeapPeak.load();
  while (now > peak && !gBenchHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - 16;
  gBenchHeapNow.fetch_sub(static_cast<int64_t>(*reinterpret_cast<std::size_t*>(block)));
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
