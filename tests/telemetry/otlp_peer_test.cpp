// The trace and metric exporters against otlp_receiver.py over TLS: both
// Export methods with the credential's metadata, span ids and parents, a
// span started before the exporter existed, cumulative sums and histogram
// buckets, gzip on the wire, and the refusals: plaintext or malformed targets, no credential,
// a receiver answering UNAVAILABLE for a while or dying mid-call.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/app/process/otlp.h"
#include "sylvane/app/process/telemetry.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/tolk/credential_cache.h"
#include "sylvane/common/trace/tracer.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::app::process {
namespace {

using sdk::peertest::PeerProcess;
using sdk::peertest::TempDir;

// Runs the exporters against a real receiver process and judges them from two sides: the counters
// in Stats() and the JSON line the receiver logs for a call. A test starts the receiver first,
// builds options from its port and certificate, attaches the exporter to a provider, makes spans
// or points, and flushes before it reads the log. Time comes from a fake clock, so tickers and
// back-off move when a test advances it; tests of the process-wide setup use the global tracer and
// meter instead. The keys below are both sent by the credential source and expected in the log.
const std::vector<std::string> kMetaKeys = {"x-tolk-otel-ak-id", "x-tolk-otel-ak-secret", "x-tolk-otel-token",
                                            "x-tolk-otel-project", "x-tolk-otel-instance-id"};

// Stands in for the credential service: depending on the flag it hands out a complete credential,
// valid for an hour from the real time, or none at all, which is how the exporters are shown a
// process without credentials.
class FixedSource final : public tolk::CredentialProvider {
 public:
  explicit FixedSource(bool answer) : answer_(answer) {}
  std::optional<tolk::TOLKCredential> GetCredential() override {
    if (!answer_) return std::nullopt;
    tolk::TOLKCredential c;
    c.endpoint = "log.example.test";
    c.expiration = runtime::Time::FromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
    // The shared prefix "x-tolk-otel-" is 12 characters long, so "x-tolk-otel-project" gets the
    // value "v-project". Values that differ by key let ExpectMetadata notice two keys being
    // swapped.
    for (const auto& k : kMetaKeys) c.requestMeta[k] = "v-" + k.substr(12);
    return c;
  }

 private:
  bool answer_;
};

// Holds the receiver process, its certificate directory and its log for one test. StartReceiver
// must run before Options, which takes the port from the running process and the CA from the files
// made for it.
class OtlpReceiverTest : public ::testing::Test {
 protected:
  // `frames`: the receiver's own TLS front notes each request message's
  // first bytes there.
  void StartReceiver(const std::string& mode = "ok", const std::string& frames = "",
                     const std::string& down_file = "") {
    // The certificates must exist before the receiver is launched, because their paths are on its
    // command line.
    ASSERT_EQ(std::system((sdk::peertest::PeerDir() + "/make_tls.sh " + tls_.path()).c_str()), 0);
    out_ = tls_.File("calls.jsonl");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(testsupport::SourceDir()) + "/tests/telemetry/otlp_receiver.py",
                                  "--cert",
                                  tls_.File("server.pem"),
                                  "--key",
                                  tls_.File("server.key"),
                                  "--out",
                                  out_,
                                  "--mode",
                                  mode};
    if (!frames.empty()) argv.insert(argv.end(), {"--frames", frames});
    if (!down_file.empty()) argv.insert(argv.end(), {"--down-file", down_file});
    // A second call in the same test builds the new process first and then lets go of the old one,
    // so the port changes and Options has to be called again.
    receiver_ = std::make_unique<PeerProcess>(argv, true);
  }
  OtlpOptions Options(bool credential = true) {
    OtlpOptions o;
    o.endpoint = "127.0.0.1:" + std::to_string(receiver_->port());
    o.root_certs_pem = tls_.Read("ca.pem");
    o.credentials = std::make_shared<FixedSource>(credential);
    o.service_name = "svc";
    o.version = "1.2.3";
    o.clock = clock_;
    o.rpc_timeout = std::chrono::seconds(20);
    return o;
  }
  // Reads the log afresh at each call, so a test can look at it several times as it grows. A log
  // that does not exist gives an empty list.
  std::vector<nlohmann::json> Calls() {
    std::vector<nlohmann::json> calls;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  // Declared before the receiver and therefore destroyed after it, so the directory with the
  // certificates and the log outlasts the process using them.
  TempDir tls_;
  std::string out_;
  std::unique_ptr<PeerProcess> receiver_;
  // Shared with the exporters and providers of a test, so that one Advance moves time for all of
  // them.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
};

// Flattens a list of attributes into a map. The value is an object with one member named after its
// type, and its content is kept as JSON text, so the string svc comes out with its quotes, as
// "\"svc\"", while a number would have none.
std::map<std::string, std::string> Attrs(const nlohmann::json& list) {
  std::map<std::string, std::string> out;
  for (const auto& kv : list) out[kv["key"]] = kv["value"].begin().value().dump();
  return out;
}

void ExpectMetadata(const nlohmann::json& call) {
  // A missing key reads as an empty string, so it shows up as a failed comparison naming the key
  // and not as an exception.
  for (const auto& k : kMetaKeys) EXPECT_EQ(call["metadata"].value(k, ""), "v-" + k.substr(12)) << k;
}

TEST(OtlpTargetTest, AcceptsTlsTargetsAndRefusesTheRest) {
  struct Case {
    const char* endpoint;
    const char* target;  // nullptr: refused
  };
  // An accepted target comes back as bare host:port, without the https scheme or the trailing
  // slash. The refused ones differ in a single respect where possible: another scheme, no port, a
  // port that is not a number, a user part, or a path.
  const Case cases[] = {
      {"127.0.0.1:4317", "127.0.0.1:4317"},
      {"https://otel.example.test:443/", "otel.example.test:443"},
      {"http://127.0.0.1:4317", nullptr},
      {"grpc://127.0.0.1:4317", nullptr},
      {"", nullptr},
      {"otel.example.test", nullptr},
      {"host:port", nullptr},
      {"user@host:1", nullptr},
      {"https://h:1/path", nullptr},
  };
  for (const auto& c : cases) {
    auto got = OtlpTarget(c.endpoint);
    if (c.target == nullptr) {
      EXPECT_FALSE(got) << c.endpoint;
    } else {
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error().Text();
      EXPECT_EQ(*got, c.target);
    }
  }
  // The error must also say why, so that a plaintext address can be told from a malformed one.
  EXPECT_NE(OtlpTarget("http://127.0.0.1:4317").error().Text().find("plaintext"), std::string::npos);
}

TEST_F(OtlpReceiverTest, SpansArriveWithParentsAndMetadata) {
  StartReceiver();
  auto exporter = OtlpSpanExporter::Start(Options());
  ASSERT_TRUE(exporter) << exporter.error().Text();
  trace::TracerProvider provider(clock_);
  provider.AddExporter(*exporter);
  auto tracer = provider.GetTracer("sync_engine");
  auto [ctx, parent] =
      tracer.Start(runtime::Context::Background(), "parent", {.attributes = {runtime::StringAttr("k", "v")}});
  // Starting from the context returned for the parent is what links the two spans; a background
  // context would begin a new trace.
  auto [cctx, child] = tracer.Start(ctx, "child");
  child.SetStatus(trace::StatusCode::kError, "bad");
  // The child ends first, and spans are exported in the order they end, hence child at index 0 and
  // parent at index 1 below.
  child.End();
  parent.End();
  (*exporter)->ForceFlush();
  EXPECT_EQ((*exporter)->Stats().exported, 2u);

  const auto calls = Calls();
  // Both spans were waiting at the flush, so they share one request.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  ExpectMetadata(calls[0]);
  const auto& rs = calls[0]["request"]["resource_spans"][0];
  EXPECT_EQ(Attrs(rs["resource"]["attributes"]),
            (std::map<std::string, std::string>{{"service.name", "\"svc\""}, {"service.version", "\"1.2.3\""}}));
  EXPECT_EQ(rs["scope_spans"][0]["scope"]["name"], "sync_engine");
  const auto& spans = rs["scope_spans"][0]["spans"];
  ASSERT_EQ(spans.size(), 2u);
  const auto& c = spans[0];
  const auto& p = spans[1];
  EXPECT_EQ(c["name"], "child");
  EXPECT_EQ(p["span_id"], parent.Context().SpanIdHex());
  EXPECT_EQ(p["trace_id"], parent.Context().TraceIdHex());
  // A root span leaves the field out altogether; it is not sent as an empty or zero id.
  EXPECT_FALSE(p.contains("parent_span_id"));
  EXPECT_EQ(c["parent_span_id"], parent.Context().SpanIdHex());
  EXPECT_EQ(c["trace_id"], p["trace_id"]);
  EXPECT_EQ(c["status"]["code"], "STATUS_CODE_ERROR");
  EXPECT_EQ(Attrs(p["attributes"])["k"], "\"v\"");
}

std::vector<nlohmann::json> ReadLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// What goes over the wire: each request message of both exporters gzip'd
// (the flag byte set, the body a gzip stream), and the receiver still
// decodes it.
TEST_F(OtlpReceiverTest, RequestsTravelGzipped) {
  const std::string frames = tls_.File("frames.jsonl");
  StartReceiver("ok", frames);
  auto exporter = OtlpSpanExporter::Start(Options());
  ASSERT_TRUE(exporter) << exporter.error().Text();
  trace::TracerProvider provider(clock_);
  provider.AddExporter(*exporter);
  // Twenty spans with 2000 repeated characters make about 40,000 bytes that compress well.
  const std::string filler(2000, 'x');
  for (int i = 0; i < 20; ++i) {
    provider.GetTracer("t")
        .Start(runtime::Context::Background(), "s", {.attributes = {runtime::StringAttr("f", filler)}})
        .second.End();
  }
  (*exporter)->ForceFlush();
  auto reader = OtlpMetricReader::Start(Options());
  ASSERT_TRUE(reader) << reader.error().Text();
  metric::MeterProvider meters(clock_);
  meters.AddReader(*reader);
  auto counter = meters.GetMeter("m").NewInt64Counter("c", {.description = "", .unit = "1"});
  // The number appended to the filler makes 20 different attribute sets, so the points stay
  // separate series and the metric request is large too; equal attributes would fold into one sum.
  for (int i = 0; i < 20; ++i) counter.Add(1, {runtime::StringAttr("f", filler + std::to_string(i))});
  (*reader)->ForceFlush();

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["request"]["resource_spans"][0]["scope_spans"][0]["spans"].size(), 20u);
  const auto messages = ReadLines(frames);
  // One message from the span exporter and one from the metric reader.
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_EQ(m["compressed"], 1) << m.dump();
    // 1f 8b are the two bytes that open a gzip stream.
    EXPECT_EQ(m["head"], "1f8b") << m.dump();
  }
}

TEST_F(OtlpReceiverTest, ASpanStartedBeforeInitTraceIsExported) {
  StartReceiver();
  auto early = trace::GetTracer("early");
  // The span begins while no exporter is set up and must still find the one installed by InitTrace
  // when it ends.
  auto [ctx, span] = early.Start(runtime::Context::Background(), "started-early");
  // The target has no field set for credentials here, so the source goes into the process-wide
  // provider, and before InitTrace, so that it is in place for the first export.
  tolk::DefaultCredentialProvider()->SetExternalProvider(std::make_shared<FixedSource>(true));
  TelemetryTarget target;
  target.otlp_endpoint = "https://127.0.0.1:" + std::to_string(receiver_->port());
  target.root_certs_pem = tls_.Read("ca.pem");
  ASSERT_FALSE(InitTrace("sylvane", "1.0", target));
  // Ending has to fall between InitTrace and StopTelemetryExport. The stop sends what is still
  // queued, which is why the log can be read right after it without a flush.
  span.End();
  StopTelemetryExport();
  // The provider outlives this test, so the source is taken out again to keep it from later tests
  // in the same process.
  tolk::DefaultCredentialProvider()->SetExternalProvider(nullptr);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["resource_spans"][0]["scope_spans"][0]["spans"][0]["name"], "started-early");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts what is live (freed memory waiting in
// its quarantine is not); this toolchain ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes allocated and not yet freed, as the allocator counts them.
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

TEST(TelemetryWithoutEndpointTest, SpansAndPointsAreDroppedAndCountedAndAPlaintextTargetRefused) {
  TelemetryTarget plain;
  plain.otlp_endpoint = "http://127.0.0.1:4317";
  const auto refused = InitTrace("sylvane", "1.0", plain);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("plaintext"), std::string::npos);
  // An empty target is accepted, unlike the plaintext one: telemetry then runs with nowhere to
  // send, and what it produces is counted as dropped.
  ASSERT_FALSE(InitMetric("sylvane", "1.0", std::chrono::seconds(300), {}));
  // The count belongs to the whole process and may already include drops from earlier tests, so
  // the difference is checked.
  const std::uint64_t before = DroppedWithoutEndpoint();
  auto tracer = trace::GetTracer("nowhere");
  const runtime::Attributes attrs = {runtime::StringAttr("filler", std::string(200, 'x'))};
  // Takes the one-time allocations of a first span before the heap is measured, so that they are
  // not mistaken for growth.
  tracer.Start(runtime::Context::Background(), "warm-up", {.attributes = attrs}).second.End();
  const std::size_t heap = LiveHeapBytes();
  for (int i = 0; i < 10000; ++i) tracer.Start(runtime::Context::Background(), "s", {.attributes = attrs}).second.End();
  // Nothing of them is kept: 10,000 spans held would be several MB.
  const std::size_t grown = LiveHeapBytes() - std::min(heap, LiveHeapBytes());
  // The 200-character filler alone would take 2,000,000 bytes if 10,000 spans each held a copy,
  // well past this limit of 1,048,576.
  EXPECT_LT(grown, std::size_t{1} << 20) << grown << " bytes more on the heap";
  metric::GetMeter("nowhere").NewInt64Counter("c").Add(1);
  // The warm-up span, the 10,000 spans of the loop and one metric point.
  EXPECT_EQ(DroppedWithoutEndpoint() - before, 10002u);
}

TEST_F(OtlpReceiverTest, CumulativeSumsAndHistogramBucketsOnTheDefaultBounds) {
  StartReceiver();
  auto mo = Options();
  mo.observe = ObserveHostAndProcess;
  auto reader = OtlpMetricReader::Start(std::move(mo));
  ASSERT_TRUE(reader) << reader.error().Text();
  metric::MeterProvider provider(clock_);
  provider.AddReader(*reader);
  auto meter = provider.GetMeter("vesk");
  auto counter = meter.NewInt64Counter("requests", {.description = "", .unit = "1"});
  // Three additions with equal attributes must end up in one data point with the value 3.
  for (int i = 0; i < 3; ++i) counter.Add(1, {runtime::StringAttr("op", "put"), runtime::StringAttr("code", "200")});
  counter.Add(5, {runtime::StringAttr("op", "get")});
  auto hist = meter.NewInt64Histogram("latency", {.description = "", .unit = "ms"});
  for (std::int64_t v : {0, 5, 6, 10000, 10001}) hist.Record(v);
  (*reader)->ForceFlush();
  // Cumulative: a second export repeats the totals.
  counter.Add(1, {runtime::StringAttr("code", "200"), runtime::StringAttr("op", "put")});
  (*reader)->ForceFlush();

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export");
  ExpectMetadata(calls[0]);
  // Looks in the first scope, which is the meter "vesk"; the observers' scopes are searched
  // separately below. A name that is not found gives a null value, which the caller can test.
  auto find = [](const nlohmann::json& call, const std::string& name) {
    for (const auto& m : call["request"]["resource_metrics"][0]["scope_metrics"][0]["metrics"]) {
      if (m["name"] == name) return m;
    }
    return nlohmann::json();
  };
  const auto req = find(calls[0], "requests");
  ASSERT_FALSE(req.is_null());
  EXPECT_EQ(req["sum"]["aggregation_temporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_TRUE(req["sum"]["is_monotonic"].get<bool>());
  std::map<std::string, std::string> by_op;
  // The JSON form of protobuf writes 64-bit integers as strings, so the sums are compared as "3"
  // and "5". Keying by op works because each op has one series here.
  for (const auto& dp : req["sum"]["data_points"]) by_op[Attrs(dp["attributes"])["op"]] = dp["as_int"];
  EXPECT_EQ(by_op, (std::map<std::string, std::string>{{"\"put\"", "3"}, {"\"get\"", "5"}}));
  std::map<std::string, std::string> later;
  const auto again = find(calls[1], "requests");
  for (const auto& dp : again["sum"]["data_points"]) {
    later[Attrs(dp["attributes"])["op"]] = dp["as_int"];
  }
  EXPECT_EQ(later["\"put\""], "4");  // the same series, whatever the attribute order

  const auto h = find(calls[0], "latency")["histogram"]["data_points"][0];
  std::vector<std::string> buckets = h["bucket_counts"].get<std::vector<std::string>>();
  // Fifteen bounds cut the range into 16 buckets, the last one open at the top. A value equal to a
  // bound belongs to the bucket below it, which is why 0, 5 and 10000 are among the samples.
  std::vector<std::string> want(16, "0");
  want[0] = "1";   // 0 in (-inf, 0]
  want[1] = "1";   // 5 in (0, 5]
  want[2] = "1";   // 6 in (5, 10]
  want[14] = "1";  // 10000 in (7500, 10000]
  want[15] = "1";  // 10001 above the last bound
  EXPECT_EQ(buckets, want);
  EXPECT_EQ(h["explicit_bounds"].size(), 15u);
  EXPECT_EQ(h["count"], "5");
  EXPECT_EQ(h["max"], 10001.0);

  // The observers ride along as gauges in their own scopes.
  std::map<std::string, std::string> gauge_scope;
  // Records which scope a gauge came from. A gauge that was not sent reads as an empty scope name
  // and fails the comparison.
  for (const auto& sm : calls[0]["request"]["resource_metrics"][0]["scope_metrics"]) {
    for (const auto& m : sm["metrics"]) {
      if (m.contains("gauge")) gauge_scope[m["name"]] = sm["scope"]["name"];
    }
  }
  EXPECT_EQ(gauge_scope["process.memory.usage"], "process");
  EXPECT_EQ(gauge_scope["process.thread.count"], "process");
  EXPECT_EQ(gauge_scope["system.cpu.time"], "host");
}

TEST_F(OtlpReceiverTest, WithoutCredentialNothingIsSentAndTheQueueStaysBounded) {
  StartReceiver();
  auto exporter = OtlpSpanExporter::Start(Options(false));
  ASSERT_TRUE(exporter);
  trace::TracerProvider provider(clock_);
  provider.AddExporter(*exporter);
  auto tracer = provider.GetTracer("t");
  for (int i = 0; i < 10000; ++i) tracer.Start(runtime::Context::Background(), "s").second.End();
  (*exporter)->ForceFlush();
  const auto st = (*exporter)->Stats();
  EXPECT_EQ(st.dropped, 10000u);  // 7,952 past the queue bound, 2,048 at the export
  // Without a credential the export gives up before it makes a call, so the spans are counted as
  // dropped and not kept for a retry.
  EXPECT_EQ(st.calls, 0u);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(OtlpReceiverTest, AnUnavailableReceiverIsAFailedExportNotACrash) {
  StartReceiver("unavailable");
  auto reader = OtlpMetricReader::Start(Options());
  ASSERT_TRUE(reader);
  metric::MeterProvider provider(clock_);
  provider.AddReader(*reader);
  provider.GetMeter("m").NewInt64Counter("c").Add(1);
  (*reader)->ForceFlush();
  // A refused metric export counts as failed, whereas refused spans are put back and counted as
  // retried. The single logged call shows that the flush does not try again by itself.
  EXPECT_EQ((*reader)->Stats().failed, 1u);
  EXPECT_EQ(Calls().size(), 1u);
}

// A receiver gone in the middle of a call has not taken the span: it waits
// for a later export, and one that never comes is counted at shutdown.
TEST_F(OtlpReceiverTest, AReceiverDyingMidCallKeepsTheSpansForLater) {
  StartReceiver("die");
  auto exporter = OtlpSpanExporter::Start(Options());
  ASSERT_TRUE(exporter);
  trace::TracerProvider provider(clock_);
  provider.AddExporter(*exporter);
  provider.GetTracer("t").Start(runtime::Context::Background(), "kept").second.End();
  (*exporter)->ForceFlush();
  auto st = (*exporter)->Stats();
  // The span goes back to the queue: it counts as retried and queued, and not as failed, since it
  // can still be sent.
  EXPECT_EQ(st.retried, 1u);
  EXPECT_EQ(st.queued, 1u);
  EXPECT_EQ(st.failed, 0u);
  EXPECT_EQ(Calls().size(), 1u);  // it was received, then the connection went
  provider.GetTracer("t").Start(runtime::Context::Background(), "also kept").second.End();
  (*exporter)->ForceFlush();
  st = (*exporter)->Stats();
  // The span put back and the new one wait together, and the second flush loses neither.
  EXPECT_EQ(st.queued, 2u);
  EXPECT_EQ(st.exported, 0u);
  (*exporter)->Shutdown();
  // Shutdown ends the waiting, and the two spans move from queued to dropped, so that both stay
  // accounted for.
  EXPECT_EQ((*exporter)->Stats().dropped, 2u);
  EXPECT_EQ((*exporter)->Stats().queued, 0u);
}

// A minute of UNAVAILABLE while spans keep coming: calls spaced by the
// back-off, the queue within its bound, and afterwards every span arrives
// once, or, past the bound, the oldest are counted as dropped and the
// newest arrive.
TEST_F(OtlpReceiverTest, SpansMadeWhileTheReceiverIsDownArriveOnceAfterwards) {
  struct Case {
    const char* name;
    std::size_t max_queue;
  };
  // Twelve ticks of 25 spans make 300, which fits in the first bound and exceeds the second by
  // 200.
  const Case cases[] = {{"within the bound", 2048}, {"past the bound", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string down = dir.File("down");
    std::ofstream(down).put('1');
    StartReceiver("ok", "", down);
    // Both cases log to the same path, and lines left by the first would be counted in the second.
    std::remove(out_.c_str());
    auto o = Options();
    o.interval = std::chrono::seconds(5);
    o.max_queue = c.max_queue;
    auto exporter = OtlpSpanExporter::Start(std::move(o));
    ASSERT_TRUE(exporter);
    trace::TracerProvider provider(clock_);
    provider.AddExporter(*exporter);
    auto tracer = provider.GetTracer("t");
    std::vector<std::string> made;
    // One turn of the ticker: wait until it sleeps on the clock, move the clock by one interval,
    // and wait until it sleeps again. After that the counters and the log can be read without
    // racing the export.
    auto tick = [&] {
      ASSERT_TRUE(clock_->WaitForPending(1));
      clock_->Advance(std::chrono::seconds(5));
      ASSERT_TRUE(clock_->WaitForPending(1));  // the tick's export is over
    };
    for (int t = 0; t < 12; ++t) {
      for (int i = 0; i < 25; ++i) {
        made.push_back("s" + std::to_string(made.size()));
        tracer.Start(runtime::Context::Background(), made.back()).second.End();
      }
      tick();
      EXPECT_LE((*exporter)->Stats().queued, c.max_queue);
    }
    // Refused at 5, 10, 20 and 40 s: each wait twice the one before.
    EXPECT_EQ(Calls().size(), 4u);
    std::remove(down.c_str());
    // With the waits doubling from the refusal at 40 s, the next try is due by 80 s, four ticks
    // from here. Thirty ticks are a ceiling that ends the loop if the queue does not empty.
    for (int t = 0; t < 30 && (*exporter)->Stats().queued > 0; ++t) tick();
    const auto st = (*exporter)->Stats();
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.failed, 0u);
    std::vector<std::string> arrived;
    for (const auto& call : Calls()) {
      // The receiver logs refused calls as well, and their spans come again in a later, accepted
      // one.
      if (call["refused"].get<bool>()) continue;
      for (const auto& scope : call["request"]["resource_spans"][0]["scope_spans"]) {
        for (const auto& span : scope["spans"]) arrived.push_back(span["name"]);
      }
    }
    // 300 spans are kept under the first bound and 100 under the second.
    const std::size_t kept = std::min(made.size(), c.max_queue);
    EXPECT_EQ(st.dropped, made.size() - kept);
    EXPECT_EQ(st.exported, kept);
    // Compares names and order at once: under the bound of 100 the arrivals must be exactly s200
    // to s299, so a duplicate, a gap or a swap fails.
    EXPECT_EQ(arrived, std::vector<std::string>(made.end() - static_cast<std::ptrdiff_t>(kept), made.end()));
    (*exporter)->Shutdown();
  }
}

TEST_F(OtlpReceiverTest, TheTickerExportsOnTheClock) {
  StartReceiver();
  auto o = Options();
  o.interval = std::chrono::seconds(5);
  auto exporter = OtlpSpanExporter::Start(std::move(o));
  ASSERT_TRUE(exporter);
  trace::TracerProvider provider(clock_);
  provider.AddExporter(*exporter);
  provider.GetTracer("t").Start(runtime::Context::Background(), "ticked").second.End();
  // Nothing is flushed by hand here, so the ticker must already be waiting when the clock moves,
  // or the advance could pass it by.
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(std::chrono::seconds(5));
  // The export runs on another thread and may finish after Advance returns. The poll therefore
  // goes by real time, with 30 seconds as the limit before the check below fails.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*exporter)->Stats().exported == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*exporter)->Stats().exported, 1u);
}

}  // namespace
}  // namespace sylvane::app::process
