/*
 * Checks span parentage, timing, attributes, status and provider lookup through what a
 * RecordingExporter receives. The fixture installs its own provider, with a fake clock and
 * predictable ids, as the process-wide one and puts the previous one back after each test.
 */
#include "sylvane/common/trace/tracer.h"

#include <gtest/gtest.h>

namespace sylvane::trace {
namespace {

using namespace std::chrono_literals;
using runtime::StringAttr;

// Fills ids with 1, 2, 3 and so on: the first root gets trace id bytes 1 to 16 and span id bytes
// 17 to 24, and its child gets span id bytes 25 to 32. Ids are thus repeatable and differ within a
// test.
class CountingRandom final : public runtime::RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_);
  }

 private:
  int n_ = 0;
};

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_->AddExporter(exporter_);
    // Saved before the replacement, so TearDown can restore it and no test leaves its provider
    // behind for the next.
    previous_ = GetTracerProvider();
    SetTracerProvider(provider_);
  }
  void TearDown() override { SetTracerProvider(previous_); }

  // Declared before provider_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<TracerProvider> provider_ =
      std::make_shared<TracerProvider>(clock_, std::make_shared<CountingRandom>());
  std::shared_ptr<RecordingExporter> exporter_ = std::make_shared<RecordingExporter>();
  std::shared_ptr<TracerProvider> previous_;
};

TEST_F(TracerTest, ChildSpanSharesTraceAndPointsAtParent) {
  Tracer tracer = provider_->GetTracer("sylvane");
  auto [ctx, parent] = tracer.Start(runtime::Context::Background(clock_), "outer");
  EXPECT_EQ(SpanFromContext(ctx).Context(), parent.Context());
  clock_->Advance(5ms);
  auto [ctx2, child] = tracer.Start(ctx, "inner", {.attributes = {StringAttr("RequestID", "")}});
  clock_->Advance(1ms);
  child.End();
  parent.End();

  const auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are exported as they end, so the child, ended first, comes before its parent.
  const SpanData& in = spans[0];
  const SpanData& out = spans[1];
  EXPECT_EQ(in.name, "inner");
  EXPECT_EQ(in.tracer, "sylvane");
  EXPECT_EQ(in.context.trace_id, out.context.trace_id);
  EXPECT_EQ(in.parent_span_id, out.context.span_id);
  EXPECT_NE(in.context.span_id, out.context.span_id);
  EXPECT_EQ(out.parent_span_id, SpanId{});
  // The child runs from 5 ms to 6 ms on the fake clock and the parent from 0 to 6 ms.
  EXPECT_EQ(in.end - in.start, 1ms);
  EXPECT_EQ(out.end - out.start, 6ms);
  ASSERT_EQ(in.attributes.size(), 1u);
  EXPECT_EQ(in.attributes[0], StringAttr("RequestID", ""));
  EXPECT_EQ(in.context.TraceIdHex().size(), 32u);
}

TEST_F(TracerTest, AttributesStatusErrorsAndSingleEnd) {
  auto [ctx, span] = provider_->GetTracer("t").Start(runtime::Context(), "op");
  span.SetAttributes({StringAttr("DomainID", "d"), StringAttr("UserID", "u")});
  span.SetAttribute(StringAttr("DomainID", "d2"));
  span.RecordError("ErrDbClosed");
  span.SetStatus(StatusCode::kError, "db closed");
  EXPECT_TRUE(span.IsRecording());
  span.End();
  span.End();
  span.SetAttribute(StringAttr("late", "x"));
  EXPECT_FALSE(span.IsRecording());

  const auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  // The replaced DomainID keeps its place ahead of UserID; appending the new value instead would
  // fail this comparison.
  EXPECT_EQ(spans[0].attributes, (Attributes{StringAttr("DomainID", "d2"), StringAttr("UserID", "u")}));
  EXPECT_EQ(spans[0].status, StatusCode::kError);
  EXPECT_EQ(spans[0].status_description, "db closed");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "exception");
  EXPECT_EQ(spans[0].events[0].attributes[0], StringAttr("exception.message", "ErrDbClosed"));
}

TEST_F(TracerTest, ProcessTracerFollowsProviderSetLater) {
  Tracer early = GetTracer("sylvane");  // taken before the provider below
  auto later = std::make_shared<TracerProvider>(clock_);
  auto rec = std::make_shared<RecordingExporter>();
  later->AddExporter(rec);
  // From here on `early` must resolve to this provider, although the fixture's was installed when
  // it was taken.
  SetTracerProvider(later);
  auto [ctx, span] = early.Start(runtime::Context(), "x");
  span.End();
  EXPECT_EQ(rec->Spans().size(), 1u);
  EXPECT_TRUE(exporter_->Spans().empty());
}

TEST_F(TracerTest, ContextWithoutSpanGivesInertSpan) {
  Span none = SpanFromContext(runtime::Context());
  EXPECT_FALSE(none.IsRecording());
  EXPECT_FALSE(none.Context().IsValid());
  // A default-made span has no state, so these calls must return without touching any.
  none.SetAttribute(StringAttr("k", "v"));
  none.End();
  EXPECT_TRUE(exporter_->Spans().empty());
}

}  // namespace
}  // namespace sylvane::trace
