// Whole-file transfers against nginx on the loopback, side by side with
// curl and sha1sum on the same files: the parallel downloader with 1, 3, 4
// and 10 workers against `curl -o`, against `curl -o` plus a sync of the
// file and against the larger of `curl -o` and what a durable write of the
// same bytes costs this disk with no network (the device floor); part
// uploads in sequence, the sequential uploader and the parallel one with
// 1, 3 and 10 workers under both SHA-1 policies against `curl -T` and
// against their floor (medians of repeated, interleaved runs); and the
// uploaders' SHA-1 stage against `sha1sum` and a plain read-and-hash pass.
// Wall time, MiB/s and CPU seconds per GiB.
//
//   transfer_file_bench [MiB] [repeats]   (default 1024 and 5; files live under TMPDIR)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "tests/transfer/transfer_peers.h"

namespace {

namespace dt = sylvane::datatransfer;
using Clock = std::chrono::steady_clock;

struct Cost {
  double wall = 0;    // seconds
  double cpu = 0;     // seconds
  double server = 0;  // seconds of nginx's CPU, where measured
};

Cost Median(std::vector<Cost> v) {
  std::sort(v.begin(), v.end(), [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  return v.empty() ? Cost{} : v[v.size() / 2];
}

// Fastest and slowest wall time of the runs, shown beside the median.
std::pair<double, double> WallRange(const std::vector<Cost>& v) {
  if (v.empty()) return {0, 0};
  auto [lo, hi] = std::minmax_element(v.begin(), v.end(), [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  return {lo->wall, hi->wall};
}

// User plus system CPU seconds of another process, from /proc.
double CpuOfPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ')' starts at field 3.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t NginxPid(const transferpeer::StorageNginx& nginx) {
  std::ifstream in(nginx.wwwFile("../nginx.pid"));
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The whole-file SHA-1 as a plain program computes it: the file read front
// to back in 128 KiB reads, each fed to OpenSSL's SHA-1. Upper-case hex.
std::string PlainSha1(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  std::vector<unsigned char> buf(128 * 1024);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  close(fd);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", out[i]);
    hex += two;
  }
  return hex;
}

double CpuOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Cost Measure(const std::function<void()>& fn, int who = RUSAGE_SELF) {
  const double c0 = CpuOf(who);
  const auto t0 = Clock::now();
  fn();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuOf(who) - c0};
}

void Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
}

void Report(const char* name, const Cost& c, std::int64_t bytes, const Cost* ref) {
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  std::fprintf(stderr, "%-34s %7.2f s %8.1f MiB/s %6.2f CPU s/GiB", name, c.wall, gib * 1024 / c.wall, c.cpu / gib);
  if (ref != nullptr) std::fprintf(stderr, "   %.2fx of the tool", ref->wall / c.wall);
  std::fprintf(stderr, "\n");
}

sylvane::sdk::kettu::Json Control(int port, const std::string& path, const std::string& body) {
  sylvane::sdk::kettu::Request req;
  req.Method = "POST";
  req.Pathname = path;
  req.Headers["host"] = "127.0.0.1:" + std::to_string(port);
  req.Body = sylvane::sdk::kettu::StreamOf(body);
  auto resp = sylvane::sdk::kettu::DoRequest(req, nullptr);
  if (!resp) return {};
  return sylvane::sdk::kettu::ParseJson(sylvane::sdk::kettu::ReadAll(*resp->Body).value_or(""))
      .value_or(sylvane::sdk::kettu::Json());
}

class Quiet final : public dt::callback::TransferCallback {
 public:
  void OnFileCreated(dt::model::TransferTask&) override {}
  void OnPartCompleted(const sylvane::runtime::Context&, dt::model::TransferTask&, dt::model::TransferPart&) override {}
  void OnTaskBegin(dt::model::TransferTask&) override {}
  void OnTaskCanceled(dt::model::TransferTask&) override {}
  void OnTaskComplete(dt::model::TransferTask&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * 1024 * 1024 / 1024 * 1024;
  const int repeats = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const std::int64_t part_size = 8 << 20;
  sylvane::log::SetDefaultLogger(sylvane::log::GetLogger("bench", {sylvane::log::LogLevel("warn")}));

  transferpeer::StorageNginx nginx;
  const std::string source = nginx.wwwFile("obj");
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t crc = 0;
    for (std::int64_t done = 0; done < size; done += 1 << 20) {
      for (auto& w : block) w = rng();
      std::fwrite(block.data(), 1, 1 << 20, f);
      crc = dt::hash::Crc64Update(crc, std::as_bytes(std::span(block)));
    }
    std::fclose(f);
    setenv("SFT_BENCH_CRC", std::to_string(crc).c_str(), 1);
  }
  const std::string crc = std::getenv("SFT_BENCH_CRC");
  const std::string dir = std::filesystem::path(source).parent_path().parent_path().string();
  const std::string url = nginx.url("/obj?x-pelk-expires=4000000000");

  // The simulator hands out nginx's URL for the object.
  sylvane::sdk::peertest::PeerProcess sim(
      {"python3", std::string(testsupport::SourceDir()) + "/tests/sdk/peers/drive_sim.py"}, true);
  const std::string exp = sylvane::runtime::FormatRFC3339Milli(
      sylvane::runtime::Time::FromSys(sylvane::runtime::SystemClock()->Now() + 24h));
  Control(sim.port(), "/__script",
          R"({"path":"/v2/file/get_download_url","times":0,"status":200,"body":"{\"url\":\")" + url +
              R"(\",\"size\":)" + std::to_string(size) + R"(,\"crc64_hash\":\")" + crc + R"(\",\"expiration\":\")" +
              exp + R"(\"}"})");
  sylvane::vesk::veskclient::RegistrySettings settings;
  settings.api_protocol = "http";
  sylvane::vesk::veskclient::ClientRegistry registry(settings);
  const std::string api = "127.0.0.1:" + std::to_string(sim.port());
  (void)registry.AddToken("dom", "u", api, api, "tok", "", "",
                          sylvane::runtime::Time::Now(*sylvane::runtime::SystemClock()).Add(24h));
  auto vesk = sylvane::vesk::v2::NewVesk("dom", "u", {}, sylvane::vesk::v2::FacadeEnv{&registry, nullptr, nullptr});
  dt::connpool::ConnConfig cc;
  cc.MaxIdleConnsPerHost = 100;
  cc.MaxIdleConns = 100;
  cc.MaxConnsPerHost = 200;
  cc.TCPReceiveBufferSize = 262144;
  cc.TCPSendBufferSize = 262144;
  cc.ConnectTimeout = 30s;
  cc.HeaderTimeout = 60s;
  cc.IdleConnTimeout = 50s;
  auto conn = *dt::connpool::HttpConn::New(cc, sylvane::runtime::SystemClock());
  auto quiet = std::make_shared<Quiet>();
  dt::download::FileParallelDownloader dl(vesk, conn, {}, quiet, true);
  const auto ctx = sylvane::runtime::Context::Background();

  std::fprintf(stderr, "%lld MiB under %s, %lld MiB parts\n", static_cast<long long>(size >> 20), dir.c_str(),
               static_cast<long long>(part_size >> 20));
  const std::string target = dir + "/dl.bin";
  const Cost curl_get = Measure([&] { Run({"curl", "-s", "-o", target, url}); }, RUSAGE_CHILDREN);
  std::filesystem::remove(target);
  Report("curl -o", curl_get, size, nullptr);
  // The floor of a durable download: the same bytes, then flushed to the
  // disk as the downloader flushes its file before it takes its name.
  const Cost curl_sync = Measure(
      [&] {
        Run({"curl", "-s", "-o", target, url});
        Run({"sync", target});
      },
      RUSAGE_CHILDREN);
  std::filesystem::remove(target);
  Report("curl -o + sync FILE (floor)", curl_sync, size, &curl_get);
  // The device floor: the same bytes from memory into a file of the same
  // folder, a part at a time with its write-back started as it lands and
  // one fdatasync at the end, as the downloader writes. No network and no
  // process start, so no download can be durable in less on this disk.
  const Cost device = [&] {
    std::vector<std::byte> block(static_cast<std::size_t>(part_size));
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i + sizeof(std::uint64_t) <= block.size(); i += sizeof(std::uint64_t)) {
      const std::uint64_t w = rng();
      std::memcpy(block.data() + i, &w, sizeof w);
    }
    const Cost c = Measure([&] {
      auto file = dt::localfile::LocalFile::Open(target, O_RDWR | O_CREAT, 0666);
      if (!file) {
        std::fprintf(stderr, "open failed: %s\n", file.error().Text().c_str());
        return;
      }
      for (std::int64_t off = 0; off < size; off += part_size) {
        const auto n = static_cast<std::size_t>(std::min(part_size, size - off));
        const auto r = (*file)->WriteAt(std::span<const std::byte>(block.data(), n), off);
        if (r.err) std::fprintf(stderr, "write failed: %s\n", r.err.Text().c_str());
        (*file)->StartWriteBack(off, static_cast<std::int64_t>(n));
      }
      if (auto err = (*file)->Sync()) std::fprintf(stderr, "fdatasync failed: %s\n", err.Text().c_str());
      (void)(*file)->Close();
    });
    std::filesystem::remove(target);
    return c;
  }();
  Report("device floor (write + fdatasync)", device, size, &curl_get);
  const Cost bound = device.wall > curl_get.wall ? device : curl_get;
  for (int workers : {1, 3, 4, 10}) {
    auto task = std::make_shared<dt::model::TransferTask>();
    task->LocalPath = target;
    task->CloudFileID = "obj";
    task->Size = size;
    task->CloudCrc64 = crc;
    task->RoutineCount = workers;
    for (std::int64_t off = 0, n = 1; off < size; off += part_size, ++n) {
      auto p = std::make_shared<dt::model::TransferPart>();
      p->PartNumber = static_cast<int>(n);
      p->Offset = off;
      p->Size = std::min(part_size, size - off);
      p->RetryCount = 5;
      task->ToDoPartList.push_back(p);
    }
    task->PartCount = static_cast<int>(task->ToDoPartList.size());
    sylvane::clienterror::Error err;
    const Cost c = Measure([&] { err = dl.Download(ctx, *task); });
    if (err) std::fprintf(stderr, "download failed: %s\n", err.Text().c_str());
    std::filesystem::remove(target);
    const std::string name = "download, " + std::to_string(workers) + " worker(s)";
    Report(name.c_str(), c, size, &curl_get);
    Report("  against the floor", c, size, &curl_sync);
    Report("  against max(curl -o, device)", c, size, &bound);
  }

  // Uploads. Each row runs `repeats` times, interleaved with the others so
  // that a busy machine weighs on all of them alike, and reports its median
  // next to the anchor (`curl -T` of the whole file) and its floor: what
  // the steps that cannot overlap cost alone. The whole-file SHA-1 comes
  // before the creation request under the "file" policy and in the
  // sequential uploader (rapid upload), so there the floor is one plain
  // read-and-hash pass plus `curl -T`; under "part" hashing runs beside
  // the sending and the floor is `curl -T`. Written files are removed and
  // flushed between runs, outside the timing.
  // (The simulator runs without its storage folder here, so it hashes
  // nothing: its completion answer names the source's SHA-1, which a "part"
  // upload declares to no one before.)
  Control(sim.port(), "/__state", R"({"op":"storage","base":")" + nginx.url("") + R"("})");
  Control(sim.port(), "/__script",
          R"({"path":"/v2/file/complete","times":0,"status":200,"body":"{\"file_id\":\"bench\",\"size\":)" +
              std::to_string(size) + R"(,\"content_hash_name\":\"sha1\",\"content_hash\":\")" + PlainSha1(source) +
              R"(\",\"revision_id\":\"1\",\"updated_at\":\")" + exp + R"(\"}"})");
  const std::string put_url = nginx.url("/up/whole");
  dt::upload::UploaderFactory factory(
      std::make_shared<dt::memorypool::MemoryPool>(0, 0, 0, sylvane::runtime::SystemClock()), conn, vesk, quiet,
      sylvane::log::GetDefaultLogger());
  auto upload_task = [&](int workers, const std::string& name, const char* policy) {
    auto task = std::make_shared<dt::model::TransferTask>();
    task->LocalPath = source;
    task->Size = size;
    task->CloudDriveID = "1";
    task->CloudParentFileID = "root";
    task->CloudFileName = name;
    task->CheckNameMode = "refuse";
    task->PartSize = part_size;
    task->RoutineCount = workers;
    task->CalSHA1Policy = policy;
    for (std::int64_t off = 0, n = 1; off < size; off += part_size, ++n) {
      auto p = std::make_shared<dt::model::TransferPart>();
      p->PartNumber = static_cast<int>(n);
      p->Offset = off;
      p->Size = std::min(part_size, size - off);
      p->RetryCount = 5;
      task->ToDoPartList.push_back(p);
    }
    task->PartCount = static_cast<int>(task->ToDoPartList.size());
    return task;
  };
  auto clean_parts = [&] {
    for (const auto& e : std::filesystem::directory_iterator(nginx.wwwFile(""))) {
      if (e.is_directory()) std::filesystem::remove_all(e.path());
    }
    Run({"sync"});
  };
  const pid_t server = NginxPid(nginx);
  enum class Floor { kNone, kCurl, kHashCurl };
  struct Row {
    std::string name;
    Floor floor;
    std::function<void()> run;
    std::vector<Cost> costs;
  };
  std::vector<Row> rows;
  auto upload_with = [&](dt::upload::FileUploader& up, std::shared_ptr<dt::model::TransferTask> task) {
    if (auto err = up.Upload(ctx, *task)) std::fprintf(stderr, "upload failed: %s\n", err.Text().c_str());
  };
  rows.push_back({"curl -T (anchor)", Floor::kNone, [&] { Run({"curl", "-s", "-T", source, put_url}); }, {}});
  rows.push_back({"SHA-1 pass + curl -T (floor)",
                  Floor::kNone,
                  [&] {
                    PlainSha1(source);
                    Run({"curl", "-s", "-T", source, put_url});
                  },
                  {}});
  // curl sending the same parts, one PUT each over one kept connection:
  // what splitting into parts costs the server before any code of ours.
  const std::filesystem::path part_dir =
      std::filesystem::temp_directory_path() / ("bench-parts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(part_dir);
  Run({"split", "-b", std::to_string(part_size), "-d", "-a", "4", source, (part_dir / "p").string()});
  const std::int64_t part_total = (size + part_size - 1) / part_size;
  char last_part[24];
  std::snprintf(last_part, sizeof last_part, "%04lld",
                static_cast<long long>(std::max<std::int64_t>(part_total, 1) - 1));
  rows.push_back(
      {"curl -T of the same parts",
       Floor::kCurl,
       [&] {
         Run({"curl", "-s", "-T", (part_dir / "p").string() + "[0000-" + last_part + "]", nginx.url("/up/")});
       },
       {}});
  // The part uploader's PUTs in sequence, as the sequential uploader sends
  // them, with no hashing.
  auto puts_in_sequence = [&](const std::shared_ptr<dt::connpool::HttpConn>& over) {
    auto file = *dt::localfile::LocalFile::Open(source, O_RDONLY);
    dt::parttransfer::FilePartUploader up(over);
    for (std::int64_t off = 0, n = 1; off < size; off += part_size, ++n) {
      dt::model::TransferPart p;
      p.PartNumber = static_cast<int>(n);
      p.Offset = off;
      p.Size = std::min(part_size, size - off);
      p.SetUrl(nginx.url("/up/" + std::to_string(n)));
      if (auto err = up.Upload(ctx, *file, p, nullptr)) std::fprintf(stderr, "put failed: %s\n", err.Text().c_str());
    }
  };
  rows.push_back({"upload parts in sequence", Floor::kCurl, [&] { puts_in_sequence(conn); }, {}});
  // The same PUTs over sockets the kernel sizes: what the fixed 256 KiB
  // buffers cost the server's receiving, beside curl's own.
  dt::connpool::ConnConfig kernel_sized = cc;
  kernel_sized.TCPReceiveBufferSize = 0;
  kernel_sized.TCPSendBufferSize = 0;
  auto kernel_conn = *dt::connpool::HttpConn::New(kernel_sized, sylvane::runtime::SystemClock());
  rows.push_back({"  the same, kernel-sized buffers", Floor::kCurl, [&] { puts_in_sequence(kernel_conn); }, {}});
  int serial = 0;
  rows.push_back({"sequential uploader",
                  Floor::kHashCurl,
                  [&] { upload_with(factory.Sequence(), upload_task(1, "seq" + std::to_string(++serial), "file")); },
                  {}});
  for (const char* policy : {"file", "part"}) {
    for (int workers : {1, 3, 10}) {
      rows.push_back({"parallel, " + std::to_string(workers) + " worker(s), \"" + policy + "\"",
                      std::string(policy) == "file" ? Floor::kHashCurl : Floor::kCurl,
                      [&, workers, policy] {
                        upload_with(factory.Parallel(), upload_task(workers, "par" + std::to_string(++serial), policy));
                      },
                      {}});
    }
  }
  for (int rep = 0; rep < repeats; ++rep) {
    for (auto& row : rows) {
      const double s0 = CpuOfPid(server);
      // This process and the tools it ran.
      const double c0 = CpuOf(RUSAGE_CHILDREN);
      Cost c = Measure(row.run);
      c.cpu += CpuOf(RUSAGE_CHILDREN) - c0;
      c.server = CpuOfPid(server) - s0;
      row.costs.push_back(c);
      clean_parts();
    }
  }
  const Cost anchor = Median(rows[0].costs);
  const Cost hash_floor = Median(rows[1].costs);
  const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
  std::fprintf(stderr,
               "\nuploads, %lld MiB, median of %d, fastest-slowest (wall s; CPU s/GiB of the client, then nginx's)\n",
               static_cast<long long>(size >> 20), repeats);
  std::fprintf(stderr, "%-32s %7s %13s %7s %7s %8s %8s %7s %7s\n", "", "ours", "min-max", "anchor", "floor", "ours/fl",
               "anch/ours", "CPU", "server");
  for (const auto& row : rows) {
    const Cost c = Median(row.costs);
    const auto [lo, hi] = WallRange(row.costs);
    const double floor = row.floor == Floor::kHashCurl ? hash_floor.wall : anchor.wall;
    if (row.floor == Floor::kNone) {
      std::fprintf(stderr, "%-32s %7.2f %6.2f-%-6.2f %7s %7s %8s %8s %7.2f %7.2f\n", row.name.c_str(), c.wall, lo, hi,
                   "", "", "", "", c.cpu / gib, c.server / gib);
      continue;
    }
    std::fprintf(stderr, "%-32s %7.2f %6.2f-%-6.2f %7.2f %7.2f %7.2fx %7.2fx %7.2f %7.2f\n", row.name.c_str(), c.wall,
                 lo, hi, anchor.wall, floor, c.wall / floor, anchor.wall / c.wall, c.cpu / gib, c.server / gib);
  }

  std::filesystem::remove_all(part_dir);

  // The SHA-1 stage of the uploaders against sha1sum and a plain pass.
  std::fprintf(stderr, "\n");
  const Cost sha_tool = Measure([&] { Run({"sha1sum", source}); }, RUSAGE_CHILDREN);
  Report("sha1sum", sha_tool, size, nullptr);
  const Cost sha_plain = Measure([&] { PlainSha1(source); });
  Report("plain read-and-hash pass", sha_plain, size, &sha_tool);
  {
    auto file = *dt::localfile::LocalFile::Open(source, O_RDONLY);
    dt::model::TransferTask task;
    task.Size = size;
    dt::upload::BaseFileUploader base(nullptr, {}, quiet);
    const Cost c = Measure([&] { (void)base.GetSha1(ctx, task, *file); });
    Report("SHA-1 stage", c, size, &sha_tool);
    Report("  against the plain pass", c, size, &sha_plain);
  }
  return 0;
}
