// Hash throughput of the transfer: bytes per second as the counters report.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"

namespace {

// Feeds one shared block of random bytes to CRC-64 and SHA-1 code and reports the throughput. The
// block is filled on first request and read-only afterwards, so the four benchmarks hash identical
// input. Two of them walk it in read-sized pieces, carrying the hash state from piece to piece;
// the other two hand it over in a single call.
constexpr std::size_t kBufferSize = 256u << 20;
// Must divide kBufferSize: the loops ask for a full piece at each offset, and a subspan past the
// end is undefined. 256 MiB / 512 KiB gives 512 pieces.
constexpr std::size_t kReadSize = 512u << 10;

const std::vector<std::byte>& Data() {
  static const std::vector<std::byte> data = [] {
    std::vector<std::byte> d(kBufferSize);
    // The fixed seed gives the same bytes in each run, so figures from different runs can be
    // compared.
    std::mt19937_64 rng(1);
    for (auto& b : d) b = static_cast<std::byte>(rng());
    return d;
  }();
  return data;
}

void BM_Crc64AsTheReadersDo(benchmark::State& state) {
  // Fetched before the loop, so filling the buffer is not timed.
  const auto& data = Data();
  for (auto _ : state) {
    std::uint64_t crc = 0;
    for (std::size_t off = 0; off < data.size(); off += kReadSize) {
      crc = sylvane::datatransfer::hash::Crc64Update(crc, std::span(data).subspan(off, kReadSize));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Crc64OneCall(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) benchmark::DoNotOptimize(sylvane::datatransfer::hash::Crc64Update(0, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Sha1Ours(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    // A new hasher for each pass, as the state in s must not carry over from the previous one.
    sylvane::datatransfer::hash::Sha1 s;
    for (std::size_t off = 0; off < data.size(); off += kReadSize) s.Update(std::span(data).subspan(off, kReadSize));
    benchmark::DoNotOptimize(s.Sum());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Sha1OpenSsl(benchmark::State& state) {
  const auto& data = Data();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Crc64AsTheReadersDo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc64OneCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1OpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
