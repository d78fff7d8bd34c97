/*
 * Tests the header formats, the round trip between two processes, the process-wide propagator and
 * the sampling decisions that depend on a remote parent. A seeded random source makes the
 * generated ids, and so the sampling counts, repeatable. Most checks start a span, inject its
 * context into a MapCarrier and then look at the headers or at what a RecordingExporter received.
 */
#include "sylvane/common/trace/propagation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sylvane::trace {
namespace {

// Repeatable ids spread over the whole id space (splitmix64).
class SeededRandom final : public runtime::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed = 1) : state_(seed) {}
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // The state advances once per output byte, and only the low byte of each mixed value is
      // used.
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  }

 private:
  std::uint64_t state_;
};

TEST(TraceParent, ParsesTheHeaderAndWritesItBack) {
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto sc = ParseTraceParent(good);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(sc->SpanIdHex(), "b7ad6b7169203331");
  EXPECT_TRUE(sc->IsSampled());
  // Formatting must give back the exact input, which also pins the lower-case hex.
  EXPECT_EQ(FormatTraceParent(*sc), good);
  auto unsampled = ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  ASSERT_TRUE(unsampled);
  EXPECT_FALSE(unsampled->IsSampled());
  // In order: empty, flags missing, unknown version, zero trace id, zero span id, upper-case hex,
  // a non-hex flag digit, one character too many, and a wrong separator.
  for (const char* bad : {"", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",
                          "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                          "00-00000000000000000000000000000000-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
                          "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0g",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-010",
                          "00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}) {
    EXPECT_FALSE(ParseTraceParent(bad)) << bad;
  }
}

// googletest builds a new fixture for each test, so the exporter starts empty every time.
class PropagationTest : public ::testing::Test {
 protected:
  std::shared_ptr<TracerProvider> provider_ =
      std::make_shared<TracerProvider>(runtime::SystemClock(), std::make_shared<SeededRandom>());
  std::shared_ptr<RecordingExporter> exporter_ = std::make_shared<RecordingExporter>();
  void SetUp() override { provider_->AddExporter(exporter_); }
};

// What one process injects, the next extracts: its spans are children in
// the same trace, the caller's tracestate and baggage travel along.
TEST_F(PropagationTest, AContextCrossesAProcessAsItsHeaders) {
  const auto w3c = W3CPropagator();
  auto [ctx, span] = provider_->GetTracer("client").Start(runtime::Context::Background(), "call");
  // The first value holds the characters that would break the header if left raw: a space, the
  // comma between members, the ';' that starts properties and the '%' of the escapes.
  ctx = ContextWithBaggage(ctx, {{"user", "a b,c;d%"}, {"tenant", "t1"}});
  MapCarrier md;
  w3c->Inject(ctx, md);
  EXPECT_EQ(md.Get("traceparent"), FormatTraceParent(span.Context()));
  EXPECT_EQ(md.Get("baggage"), "user=a%20b%2Cc%3Bd%25,tenant=t1");
  // The span started here has no trace state, and an empty one must not produce a header.
  EXPECT_FALSE(md.Get("tracestate"));

  // The mixed-case "TraceParent" checks that MapCarrier folds the names it is given.
  MapCarrier received(MapCarrier::Values{
      {"TraceParent", *md.Get("traceparent")}, {"tracestate", "vendor=x"}, {"baggage", *md.Get("baggage")}});
  const runtime::Context server = w3c->Extract(runtime::Context::Background(), received);
  EXPECT_EQ(BaggageFromContext(server), (Baggage{{"user", "a b,c;d%"}, {"tenant", "t1"}}));
  auto [sctx, child] = provider_->GetTracer("server").Start(server, "serve");
  // The child ends before the caller's span, so it is the first one exported and spans[0] below
  // refers to it.
  child.End();
  span.End();
  const auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].context.trace_id, span.Context().trace_id);
  EXPECT_EQ(spans[0].parent_span_id, span.Context().span_id);
  EXPECT_EQ(spans[0].context.trace_state, "vendor=x");
  MapCarrier onward;
  // Injecting from the server's context checks that the vendor state survives a second hop, not
  // just the first.
  w3c->Inject(sctx, onward);
  EXPECT_EQ(onward.Get("tracestate"), "vendor=x");
}

TEST(BaggageHeader, BadMembersAreLeftOutAndTheRestKept) {
  struct Case {
    const char* header;
    Baggage want;
  };
  // The rows cover trimming, dropped properties and escapes in either case; then a missing '=', an
  // empty key and a space inside a key; then a cut-off escape, non-hex digits and a raw quote;
  // then a repeated key; and last an empty header.
  const Case cases[] = {
      {"a=1, b = 2 ;prop=x,c=%41%7e", {{"a", "1"}, {"b", "2"}, {"c", "A~"}}},
      {"novalue,=empty,k e=1,ok=fine", {{"ok", "fine"}}},
      {"bad=%4,bad2=%zz,bad3=a\"b,good=g", {{"good", "g"}}},
      {"dup=1,dup=2", {{"dup", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    MapCarrier md(MapCarrier::Values{{"baggage", c.header}});
    EXPECT_EQ(BaggageFromContext(BaggagePropagator().Extract(runtime::Context::Background(), md)), c.want) << c.header;
  }
  // A huge header reads at most its first 8192 bytes and 180 members.
  std::string many;
  // This comes to 10 * 5 + 90 * 6 + 900 * 7 = 6890 bytes, under the byte limit, so the member
  // limit is what stops the reading at 180.
  for (int i = 0; i < 1000; ++i) many += "k" + std::to_string(i) + "=v,";
  MapCarrier md(MapCarrier::Values{{"baggage", many}});
  EXPECT_EQ(BaggageFromContext(BaggagePropagator().Extract(runtime::Context::Background(), md)).size(), 180u);
  MapCarrier out;
  Baggage big;
  // Here the byte limit acts first. Members are 45 to 47 bytes plus a comma, so 172 of them make
  // 8145 bytes, and the next would need 8145 + 47 + 1 = 8193.
  for (int i = 0; i < 500; ++i) big.emplace_back("key" + std::to_string(i), std::string(40, 'x'));
  BaggagePropagator().Inject(ContextWithBaggage(runtime::Context::Background(), big), out);
  EXPECT_LE(out.Get("baggage")->size(), 8192u);
}

// Relies on no other test in the process having left a propagator installed.
TEST(GlobalPropagator, CarriesNothingUntilSet) {
  auto provider = std::make_shared<TracerProvider>();
  auto [ctx, span] = provider->GetTracer("t").Start(runtime::Context::Background(), "s");
  MapCarrier md;
  GetTextMapPropagator()->Inject(ctx, md);
  EXPECT_TRUE(md.All().empty());
  SetTextMapPropagator(W3CPropagator());
  GetTextMapPropagator()->Inject(ctx, md);
  EXPECT_TRUE(md.Get("traceparent"));
  // Null puts the no-op propagator back, which also restores the global state for tests that run
  // later.
  SetTextMapPropagator(nullptr);
  MapCarrier again;
  GetTextMapPropagator()->Inject(ctx, again);
  EXPECT_TRUE(again.All().empty());
}

// The ratio decides roots from their trace id alone; children follow the
// parent, also one from another process that was not sampled.
TEST(RatioSamplerTest, RootsByTheirIdChildrenByTheirParent) {
  for (double ratio : {0.0, 0.25, 0.5, 1.0}) {
    // Each ratio gets a fresh source with the same seed, so the outcome does not vary between
    // runs.
    auto provider = std::make_shared<TracerProvider>(runtime::SystemClock(), std::make_shared<SeededRandom>(7));
    auto exporter = std::make_shared<RecordingExporter>();
    provider->AddExporter(exporter);
    provider->SetSampler(std::make_shared<RatioSampler>(ratio));
    const Tracer tracer = provider->GetTracer("t");
    int roots = 0;
    constexpr int kRoots = 4000;
    for (int i = 0; i < kRoots; ++i) {
      auto [ctx, root] = tracer.Start(runtime::Context::Background(), "root");
      auto [cctx, child] = tracer.Start(ctx, "child");
      // Holds for recorded and unrecorded roots alike: a trace is kept whole or dropped whole.
      EXPECT_EQ(root.IsRecording(), child.IsRecording());
      EXPECT_EQ(root.Context().IsSampled(), root.IsRecording());
      EXPECT_EQ(child.Context().trace_id, root.Context().trace_id);
      roots += root.IsRecording() ? 1 : 0;
      child.End();
      root.End();
    }
    // Every recorded root brings exactly one recorded child, hence twice the count.
    EXPECT_EQ(exporter->Spans().size(), static_cast<std::size_t>(2 * roots)) << ratio;
    // The tolerance is 4000 * 0.05 = 200 roots, so a ratio of 0.25 may record 800 to 1200.
    EXPECT_NEAR(roots, ratio * kRoots, kRoots * 0.05) << ratio;
  }
  const RatioSampler half(0.5);
  TraceId low{};  // last eight bytes 0: below every bound but 0
  TraceId high{};
  // Fills the last eight bytes with ones, the largest value they can hold and so above the bound
  // for one half.
  for (std::size_t i = 8; i < 16; ++i) high[i] = 0xff;
  EXPECT_TRUE(half.ShouldSample({}, low));
  EXPECT_FALSE(half.ShouldSample({}, high));
  SpanContext unsampled_parent = *ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  // The parent's decision wins even over a ratio of 1.0, with an id that would pass as a root.
  EXPECT_FALSE(RatioSampler(1.0).ShouldSample(unsampled_parent, low));
  // NaN and negative ratios must sample nothing, even for the lowest id.
  EXPECT_FALSE(RatioSampler(std::numeric_limits<double>::quiet_NaN()).ShouldSample({}, low));
  EXPECT_FALSE(RatioSampler(-1).ShouldSample({}, low));
}

// Without a sampler, a remote parent that was not sampled is not sampled
// here either, and nothing of it is exported.
TEST_F(PropagationTest, AnUnsampledCallerIsNotSampledHere) {
  MapCarrier md(MapCarrier::Values{{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00"}});
  const runtime::Context ctx = TraceContextPropagator().Extract(runtime::Context::Background(), md);
  auto [cctx, span] = provider_->GetTracer("t").Start(ctx, "serve");
  EXPECT_FALSE(span.IsRecording());
  // A span that is not recorded still carries the caller's trace id, so the trace stays connected.
  EXPECT_EQ(span.Context().TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  span.End();
  EXPECT_TRUE(exporter_->Spans().empty());
  MapCarrier onward;
  TraceContextPropagator().Inject(cctx, onward);
  // The decision travels on as flags 00, so the next process sees an unsampled parent too.
  EXPECT_TRUE(onward.Get("traceparent")->ends_with("-00"));
}

}  // namespace
}  // namespace sylvane::trace
