// Share-token lookups and the scan helpers.
//   BM_GetLiveShareToken/threads:N  a live token read by N callers at once
//   BM_DetectMimePooled             libmagic through the handle pool
//   BM_DetectMimeFreshHandle        a handle opened and loaded per file
//   BM_ParseShellLink               one link of about 300 bytes

#include <benchmark/benchmark.h>
#include <magic.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sylvane/common/datatransfer/scanutil/mime_type.h"
#include "sylvane/common/datatransfer/scanutil/shell_link.h"
#include "sylvane/common/datatransfer/sharetokenprovider/key_store_test_util.h"
#include "sylvane/common/datatransfer/sharetokenprovider/recording_share_vesk_test_util.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"

namespace {

namespace stp = sylvane::datatransfer::sharetokenprovider;
namespace scan = sylvane::datatransfer::scanutil;

std::filesystem::path BenchDir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("sharelink_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::shared_ptr<stp::ShareTokenProviderImpl> Provider() {
  static const auto provider = [] {
    auto clock = std::make_shared<sylvane::runtime::FakeClock>();
    auto vesk = std::make_shared<sylvane::sharetokentest::RecordingShareVesk>(clock);
    stp::ShareTokenProviderOptions opts;
    opts.clock = clock;
    opts.dao.keys = std::make_shared<sylvane::sharetokentest::FixedKeyStore>(sylvane::sharetokentest::TestKey());
    auto p = stp::NewShareTokenProvider((BenchDir() / "db").string(), vesk, {}, opts);
    if (!p) std::abort();
    if ((*p)->SaveShareLinkInfo(sylvane::runtime::Context::Background(), "dom", "s", "pwd", "", 0)) std::abort();
    return *p;
  }();
  return provider;
}

void BM_GetLiveShareToken(benchmark::State& state) {
  auto p = Provider();
  const auto ctx = sylvane::runtime::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(p->GetShareToken(ctx, "dom", "u", "s"));
}
BENCHMARK(BM_GetLiveShareToken)->Threads(1)->Threads(4);

std::string TextFile() {
  const auto path = BenchDir() / "README";
  if (!std::filesystem::exists(path)) std::ofstream(path) << "plain words for the content sniffer\n";
  return path.string();
}

void BM_DetectMimePooled(benchmark::State& state) {
  const std::string path = TextFile();
  for (auto _ : state) benchmark::DoNotOptimize(scan::DetectMimeType(path));
}
BENCHMARK(BM_DetectMimePooled);

void BM_DetectMimeFreshHandle(benchmark::State& state) {
  const std::string path = TextFile();
  for (auto _ : state) {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    magic_load(m, nullptr);
    benchmark::DoNotOptimize(magic_file(m, path.c_str()));
    magic_close(m);
  }
}
BENCHMARK(BM_DetectMimeFreshHandle);

void BM_ParseShellLink(benchmark::State& state) {
  // Header, a local link-info block and a relative path (UTF-16).
  std::string b("\x4c\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46\x8a\0\0\0", 24);
  b.resize(0x4C, '\0');
  std::string info;
  auto put32 = [](std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::string base = "C:\\Users\\me\\Documents\\Quarterly report 2024.docx";
  put32(info, 0x1C + 0x11 + static_cast<std::uint32_t>(base.size()) + 2);
  put32(info, 0x1C);
  put32(info, 1);
  put32(info, 0x1C);
  put32(info, 0x1C + 0x11);
  put32(info, 0);
  put32(info, 0x1C + 0x11 + static_cast<std::uint32_t>(base.size()) + 1);
  put32(info, 0x11);
  put32(info, 3);
  put32(info, 1);
  put32(info, 0x10);
  info.push_back('\0');
  info += base + '\0' + '\0';
  b += info;
  const std::u16string rel = u"..\\Documents\\Quarterly report 2024.docx";
  b.push_back(static_cast<char>(rel.size()));
  b.push_back('\0');
  for (char16_t u : rel) {
    b.push_back(static_cast<char>(u & 0xff));
    b.push_back(static_cast<char>(u >> 8));
  }
  if (!scan::ParseShellLink(b)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(scan::ParseShellLink(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ParseShellLink);

}  // namespace

BENCHMARK_MAIN();
