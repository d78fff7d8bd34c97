// JSON log lines to a file through our logger against spdlog's basic file
// sink writing the same, already formatted line; the factory's loggers with
// and without shipping (to a local log-service stub, and during an outage)
// against spdlog's async logger; and the cost of making and wrapping client
// errors.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/metric/aggregator.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/tolk/credential_cache.h"
#include "sylvane/common/tolk/factory.h"
#include "sylvane/common/tolk/rotating_file.h"
#include "sylvane/sdk/tolk-client/producer.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace {

namespace fs = std::filesystem;
namespace lg = sylvane::log;

// Each benchmark prices one path by running the same record, error or counter call in a tight
// loop. Fixtures shared between threads are function statics that thread 0 fills before the loop
// and reads or tears down after it, relying on the library's barriers at both ends. The plain file
// runs build a logger from Core, while the factory runs go through ShippingRig, which joins a
// LoggerFactory to a producer and, where wanted, a stub service process. TimedLoop collects
// per-call latencies that P99 reduces to one counter. All files go below BenchDir, which main
// removes at the end.
SYLVANE_ERROR_CODE(ErrBench);
SYLVANE_ERROR_CODE(ErrBenchOuter);

// Big enough that no rotation happens while measuring.
constexpr std::uint64_t kNoRotation = std::uint64_t{1} << 40;

// Created once, on first use. The process id in the name keeps two runs at the same time from
// deleting each other's files.
fs::path BenchDir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Keeps only the latest line and takes no lock, so it suits the single-threaded set-up code that
// reads last right after one record.
class CaptureSink final : public lg::Sink {
 public:
  void Write(std::string_view line, lg::Level) override { last = line; }
  sylvane::clienterror::Error Flush() override { return {}; }
  std::string last;
};

// Shared by the plain file logger, the logger that produces the line for spdlog, and the
// below-level case, so they agree on name, time format and threshold.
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
  // Static because all threads of a run must write through one logger and one sink. Thread 0
  // assigns them before it reaches the start barrier, and the others use them only inside the
  // loop.
  static std::shared_ptr<sylvane::tolk::RotatingFileSink> sink;
  static lg::Logger logger;
  if (state.thread_index() == 0) {
    fs::remove(file);
    sink = std::make_shared<sylvane::tolk::RotatingFileSink>(file, sylvane::tolk::RotationLimits{kNoRotation, 1, 0});
    logger = lg::Logger(Core(sink)).With(lg::String("app_version", "2.20.5"), lg::String("os", "linux"));
  }
  for (auto _ : state) BENCH_RECORD(logger);
  // All threads have left the loop by now, so after the flush the file size covers the records of
  // the whole run.
  if (state.thread_index() == 0) {
    (void)sink->Flush();
    state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  }
  state.SetItemsProcessed(state.iterations());
}

// Our logger formats the record once during set-up and spdlog then writes that finished text again
// and again. Its figure therefore holds no cost for building fields or JSON, and the time stamp in
// the line stays the same.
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
    // spdlog refuses to register a second logger under a name in use, and this function runs once
    // per registered thread count, so the earlier one has to go first.
    spdlog::drop("bench");
    logger = spdlog::basic_logger_mt("bench", file.string(), true);
    // The bare message pattern stops spdlog from adding its own time and level, which keeps its
    // lines the same as the captured one.
    logger->set_pattern("%v");
  }
  for (auto _ : state) logger->info(line);
  if (state.thread_index() == 0) logger->flush();
  state.SetItemsProcessed(state.iterations());
}

// Core sets the threshold to kInfo, so a debug record is turned away. The field argument is still
// built on each call, and that is part of the measured cost.
void BM_OurLoggerBelowLevel(benchmark::State& state) {
  lg::Logger logger(Core(std::make_shared<CaptureSink>()));
  for (auto _ : state) logger.Debugf("Hidden", lg::String("k", "v"));
}

// Kept out of line so that the compiler cannot merge the construction into the benchmark loops
// that call it.
[[gnu::noinline]] sylvane::clienterror::Error MakeError() { return sylvane::clienterror::New(ErrBench, "message"); }

void BM_ErrorNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakeError());
}

void BM_ErrorNewWithDetails(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sylvane::clienterror::New(ErrBench, "message", "Path", "/a/b", "Size", 42));
}

// The inner error is made once, before the loop, so only the wrapping is timed. BM_ErrorNewAndWrap
// below makes a new inner error each time and adds a detail pair.
void BM_ErrorWrapClientError(benchmark::State& state) {
  sylvane::clienterror::Error inner = MakeError();
  for (auto _ : state) benchmark::DoNotOptimize(sylvane::clienterror::Wrap(ErrBenchOuter, inner, "up"));
}

void BM_ErrorNewAndWrap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sylvane::clienterror::Wrap(ErrBenchOuter, MakeError(), "up", "ID", 7));
}

// ErrBench sits at the bottom of a three-link chain, under a plain error and one with
// ErrBenchOuter, so Is has to go all the way down before it matches.
void BM_ErrorIsThroughChain(benchmark::State& state) {
  sylvane::clienterror::Error e =
      sylvane::clienterror::Wrap(ErrBenchOuter, sylvane::clienterror::Plain("mid", MakeError()), "up");
  for (auto _ : state) benchmark::DoNotOptimize(e.Is(ErrBench));
}

// ---- Infof with 5 fields: file only, file plus shipping, outage, spdlog async ----

// The 99th percentile of one thread's per-call latencies.
double P99(std::vector<std::int64_t> ns) {
  if (ns.empty()) return 0;
  auto at = ns.begin() + static_cast<std::ptrdiff_t>(ns.size() * 99 / 100);
  std::nth_element(ns.begin(), at, ns.end());
  return static_cast<double>(*at);
}

// The BENCH_RECORD fields plus a fifth, Mapping. As a macro it builds the fields anew at each use,
// so their cost counts in the loop.
#define BENCH_INFOF5(logger)                                                                  \
  (logger).Infof("SyncOperationDone", lg::String("opID", "op-12-3-456"),                      \
                 lg::String("fPath", "/Users/me/Drive/a/b/c.txt"), lg::Int64("Size", 123456), \
                 lg::Bool("IsDir", false), lg::Int64("Mapping", 7))

// Runs the benchmark loop itself, so a caller must not have another one. The returned latencies
// belong to the calling thread alone. Reading the clock and storing the sample count towards the
// benchmark's own time, but storing is outside the latency of a call.
template <class F>
std::vector<std::int64_t> TimedLoop(benchmark::State& state, F&& record) {
  std::vector<std::int64_t> mine;
  // Room for all samples is set aside first, otherwise growing the vector would copy samples in
  // the middle of the loop.
  mine.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    record();
    mine.push_back((std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  return mine;
}

// A credential source that answers with the stub's address, or never.
class BenchSource final : public sylvane::tolk::CredentialProvider {
 public:
  explicit BenchSource(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::optional<sylvane::tolk::TOLKCredential> GetCredential() override {
    // An empty endpoint stands for the outage: no credential is ever given out.
    if (endpoint_.empty()) return std::nullopt;
    sylvane::tolk::TOLKCredential c;
    c.project = "proj";
    c.logStore = "store";
    c.accessKeyID = "key-id";
    c.accessKeySecret = "key-secret";
    c.endpoint = endpoint_;
    // Counted from the moment of the call, so a credential handed out during a run is fresh for
    // the next hour.
    c.expiration = sylvane::runtime::Time::FromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
    return c;
  }

 private:
  std::string endpoint_;
};

// kNone leaves the producer out entirely, kStub ships to a local process, and kOutage has a
// producer whose source never yields a credential. The outage is thus missing credentials, not a
// refused connection.
enum class Ship { kNone, kStub, kOutage };

// Members are destroyed in reverse order: the logger and the factory go first, then this reference
// to the producer, and the stub process last. Keep the stub declared first so that it outlives
// what sends to it.
struct ShippingRig {
  std::unique_ptr<sylvane::sdk::peertest::PeerProcess> stub;
  std::shared_ptr<sylvane::sdk::tolk::Producer> producer;
  std::unique_ptr<sylvane::tolk::LoggerFactory> factory;
  lg::Logger logger;

  explicit ShippingRig(Ship mode) {
    // One folder per mode, for example factory-1 for kStub. It is emptied first because several
    // benchmarks use the same mode and would otherwise add to an earlier log.
    const fs::path dir = BenchDir() / ("factory-" + std::to_string(static_cast<int>(mode)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    sylvane::tolk::FactoryOptions fo;
    fo.log_path = dir.string();
    fo.tags = {{"app_version", "2.20.5"}, {"os", "linux"}, {"host", "bench"}};
    if (mode != Ship::kNone) {
      // Stays empty for kOutage, and BenchSource reads that as having no credential to give.
      std::string endpoint;
      if (mode == Ship::kStub) {
        stub = std::make_unique<sylvane::sdk::peertest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py",
                                     "--id", "key-id", "--secret", "key-secret"},
            true);
        // The port is asked of the running stub, so the process has to be started before the
        // endpoint can be put together.
        endpoint = "http://localhost:" + std::to_string(stub->port());
      }
      // The producer asks the cache, and the cache has BenchSource as its external provider, so
      // the source is not wired to the producer directly.
      auto cache = std::make_shared<sylvane::tolk::CachedCredentialProvider>();
      cache->SetExternalProvider(std::make_shared<BenchSource>(endpoint));
      sylvane::sdk::tolk::ProducerConfig cfg;
      cfg.Credentials = cache;
      cfg.Tags = fo.tags;
      cfg.Source = "bench";
      producer = sylvane::sdk::tolk::InitProducer(std::move(cfg));
      // Left unset for kNone, which gives a factory that only writes files.
      fo.shipping = producer;
    }
    factory = std::make_unique<sylvane::tolk::LoggerFactory>(fo);
    logger = factory->GetLogger("sylvane", {});
  }
  // `began`: when the loop started. Shipping reports what reached the
  // service per second, counted to the end of Close (which ships what is
  // queued for at most its time-out), beside what was enqueued and dropped:
  // items_per_second alone is the enqueue rate.
  void Finish(benchmark::State& state, std::vector<std::int64_t> ns, std::chrono::steady_clock::time_point began) {
    state.counters["p99_ns"] = P99(std::move(ns));
    if (producer) {
      // Read before Close to show the backlog the loop left behind. The totals further down need a
      // second reading, taken once Close has returned.
      const auto at_end = producer->Stats();
      state.counters["queued_at_end"] = static_cast<double>(at_end.queued);
      state.counters["queued_MB"] = static_cast<double>(at_end.queued_bytes) / (1 << 20);
      producer->Close();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const auto st = producer->Stats();
      // After Close a record is counted as sent, dropped or failed, and the sum of the three is
      // reported as the number enqueued. Failed records are shown together with the dropped ones.
      state.counters["enqueued"] = static_cast<double>(st.sent + st.dropped + st.failed);
      state.counters["delivered"] = static_cast<double>(st.sent);
      state.counters["dropped"] = static_cast<double>(st.dropped + st.failed);
      state.counters["delivered_per_s"] = seconds > 0 ? static_cast<double>(st.sent) / seconds : 0;
    }
  }
};

template <Ship mode>
void BM_InfofFactory(benchmark::State& state) {
  // One rig for each mode, so the single-thread and 8-thread runs of kStub use the same variable
  // one after the other.
  static std::unique_ptr<ShippingRig> rig;
  // The other threads touch the rig only inside the loop, which they enter
  // together with thread 0 (the library's start barrier).
  if (state.thread_index() == 0) rig = std::make_unique<ShippingRig>(mode);
  const auto began = std::chrono::steady_clock::now();
  auto ns = TimedLoop(state, [&] { BENCH_INFOF5(rig->logger); });
  if (state.thread_index() == 0) {
    // Only the samples of thread 0 reach the percentile; those of the other threads are discarded.
    // Finish must come before the reset, since it still needs the producer.
    rig->Finish(state, std::move(ns), began);
    rig.reset();
  }
}

// CPU seconds a process has used (user and system), from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold spaces or a closing
  // parenthesis. Searching from the end finds the real one, and skipping two characters lands on
  // the third field.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the stream starts at field 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The shipping floor: a queue's worth of records (within the bound, so none
// is dropped) made at once, then timed until the stub has taken them all.
// Reports records and bytes shipped per second, and how busy the stub and
// this process were meanwhile (CPU seconds per second of the drain).
void BM_ShippingDrain(benchmark::State& state) {
  constexpr int kRecords = 50000;  // the producer's record bound
  for (auto _ : state) {
    // Starting the stub and making the records happen with the timer paused, so only the drain is
    // timed.
    state.PauseTiming();
    ShippingRig rig(Ship::kStub);
    for (int i = 0; i < kRecords; ++i) BENCH_INFOF5(rig.logger);
    // Some records may already have left while the others were being made. This reading marks
    // where the drain starts and is the base for the rates below.
    const auto queued = rig.producer->Stats();
    const double stub0 = ProcessCpuSeconds(rig.stub->pid());
    const double self0 = ProcessCpuSeconds(::getpid());
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    const auto guard = began + std::chrono::minutes(5);
    // The guard ends the wait after five minutes if sent and dropped never add up to kRecords.
    while (rig.producer->Stats().sent + rig.producer->Stats().dropped < static_cast<std::uint64_t>(kRecords) &&
           std::chrono::steady_clock::now() < guard) {
      // Sleeping between polls keeps this loop from using much of the CPU time that
      // producer_cpu_share reports, at the price of about a millisecond of precision.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.PauseTiming();
    const auto st = rig.producer->Stats();
    state.counters["delivered"] = static_cast<double>(st.sent);
    state.counters["dropped"] = static_cast<double>(st.dropped + st.failed);
    state.counters["drain_s"] = seconds;
    // What went out while the records were still being made is not timed.
    state.counters["sent_before_drain"] = static_cast<double>(queued.sent);
    // If 8000 of the 50000 records had gone out before the drain, the rate counts the remaining
    // 42000. The byte rate likewise uses what was still queued when the drain began.
    state.counters["delivered_per_s"] = static_cast<double>(st.sent - queued.sent) / seconds;
    state.counters["MB_per_s"] = static_cast<double>(queued.queued_bytes) / (1 << 20) / seconds;
    // A share of 1.0 means one core fully busy; a process with several threads can go above that.
    state.counters["stub_cpu_share"] = (ProcessCpuSeconds(rig.stub->pid()) - stub0) / seconds;
    state.counters["producer_cpu_share"] = (ProcessCpuSeconds(::getpid()) - self0) / seconds;
    rig.producer->Close();
    state.ResumeTiming();
  }
}

// The same fixed line as in the file comparison, but handed to spdlog's background thread. Its
// default async factory makes the caller wait when the queue is full, so such waits show up in the
// 99th percentile.
void BM_InfofSpdlogAsync(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger;
  static std::string line;
  if (state.thread_index() == 0) {
    auto capture = std::make_shared<CaptureSink>();
    lg::Logger ours = lg::Logger(Core(capture)).With(lg::String("app_version", "2.20.5"), lg::String("os", "linux"));
    BENCH_INFOF5(ours);
    line = capture->last;
    line.pop_back();
    const fs::path file = BenchDir() / "spdlog-async.log";
    fs::remove(file);
    spdlog::drop("bench-async");
    logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench-async", file.string(), true);
    logger->set_pattern("%v");
  }
  auto ns = TimedLoop(state, [&] { logger->info(line); });
  if (state.thread_index() == 0) {
    logger->flush();
    state.counters["p99_ns"] = P99(std::move(ns));
  }
}

// Fixed counts give the file, shipping and outage runs the same number of records, and real time
// makes items_per_second a wall-clock rate that includes waiting.
BENCHMARK(BM_InfofFactory<Ship::kNone>)->Name("Infof5/file_only")->Iterations(500000)->UseRealTime();
BENCHMARK(BM_InfofFactory<Ship::kStub>)->Name("Infof5/file_and_shipping")->Iterations(500000)->UseRealTime();
// The run makes ten times the 50000 records that BM_ShippingDrain stays within, and none of them
// can be shipped.
BENCHMARK(BM_InfofFactory<Ship::kOutage>)->Name("Infof5/shipping_outage")->Iterations(500000)->UseRealTime();
// The count is per thread, so eight threads make 800000 records in total.
BENCHMARK(BM_InfofFactory<Ship::kStub>)
    ->Name("Infof5/file_and_shipping_8threads")
    ->Threads(8)
    ->Iterations(100000)
    ->UseRealTime();
// One pass is enough, as a pass already drains 50000 records and starts its own stub.
BENCHMARK(BM_ShippingDrain)->Name("Infof5/shipping_drain")->Iterations(1)->UseRealTime();
BENCHMARK(BM_InfofSpdlogAsync)->Name("Infof5/spdlog_async")->Iterations(500000)->UseRealTime();
BENCHMARK(BM_InfofSpdlogAsync)->Name("Infof5/spdlog_async_8threads")->Threads(8)->Iterations(100000)->UseRealTime();

// ---- a counter add with 3 attributes, summed by the exporter's aggregator ----

// The aggregator handed a copy of every point, as a reader that only takes
// DataPoints is: what recording cost before points were passed as views.
class CopiedPointReader final : public sylvane::metric::MetricReader {
 public:
  // Passes the point to the same aggregator type the other variant registers directly, so the two
  // differ only in how the point arrives.
  void Record(const sylvane::metric::DataPoint& p) override { sums_.Record(p); }

 private:
  sylvane::metric::CumulativeAggregator sums_;
};

// The provider and the counter are shared by all threads, so the 8-thread runs also measure
// contention in the aggregator. kCopied chooses the reader and changes nothing else.
template <bool kCopied>
void BM_CounterAdd3Attributes(benchmark::State& state) {
  static std::unique_ptr<sylvane::metric::MeterProvider> provider;
  static sylvane::metric::Int64Counter counter;
  if (state.thread_index() == 0) {
    provider = std::make_unique<sylvane::metric::MeterProvider>();
    if (kCopied) {
      provider->AddReader(std::make_shared<CopiedPointReader>());
    } else {
      provider->AddReader(std::make_shared<sylvane::metric::CumulativeAggregator>());
    }
    counter = provider->GetMeter("vesk").NewInt64Counter("vesk.requests");
  }
  // Gives four attribute sets at most. With eight threads, 0 and 4 both add to op-0, so some
  // threads meet on one sum while others work on different ones.
  const std::string op = "op-" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) {
    // The attributes are built on each pass, as a real caller would do.
    // CounterAdd3Attrs/attributes_only shows how much of the time that takes.
    counter.Add(1, {sylvane::runtime::StringAttr("op", op), sylvane::runtime::StringAttr("code", "200"),
                    sylvane::runtime::StringAttr("drive", "d-1")});
  }
  state.SetItemsProcessed(state.iterations());
}

// The caller's share alone: making the three attributes.
void BM_ThreeAttributesMade(benchmark::State& state) {
  const std::string op = "op-0";
  for (auto _ : state) {
    sylvane::runtime::Attributes attrs{sylvane::runtime::StringAttr("op", op),
                                       sylvane::runtime::StringAttr("code", "200"),
                                       sylvane::runtime::StringAttr("drive", "d-1")};
    benchmark::DoNotOptimize(attrs);
  }
}

BENCHMARK(BM_ThreeAttributesMade)->Name("CounterAdd3Attrs/attributes_only");
BENCHMARK(BM_CounterAdd3Attributes<false>)->Name("CounterAdd3Attrs")->Threads(1)->UseRealTime();
BENCHMARK(BM_CounterAdd3Attributes<false>)->Name("CounterAdd3Attrs")->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterAdd3Attributes<true>)->Name("CounterAdd3Attrs/copied_point")->Threads(1)->UseRealTime();
BENCHMARK(BM_CounterAdd3Attributes<true>)->Name("CounterAdd3Attrs/copied_point")->Threads(8)->UseRealTime();

// Both contenders write the same number of lines, and the 4-thread runs keep the total: 4 times
// 250000 is again 1000000. A fixed count also spares the trial runs the library would use to find
// one, each of which would start the file again.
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

// Written out instead of BENCHMARK_MAIN so that the temporary folder can be removed after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up leaves the exit status at 0.
  fs::remove_all(BenchDir(), ec);
  return 0;
}
