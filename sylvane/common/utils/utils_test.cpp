/*
 * Checks the request map, the id format, the time conversion and the span attributes through the
 * public functions. The map tests cover the three cases a caller can meet: no map, a copied map
 * and a shared one. The span test swaps the process-wide tracer provider for one that records, and
 * puts a plain one back at its end.
 */
#include "sylvane/common/utils/utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "sylvane/common/trace/tracer.h"

namespace sylvane::utils {
namespace {

using runtime::Context;

TEST(RequestIdTest, PrefixDashAndUuid) {
  const std::string a = GenRequestId("rpc");
  const std::string b = GenRequestId("rpc");
  // "rpc-" takes 4 characters and the UUID text 36.
  ASSERT_EQ(a.size(), 4u + 36u);
  EXPECT_EQ(a.substr(0, 4), "rpc-");
  // In the UUID text, 8 digits, a dash, 4 digits and a dash come before the version digit, which
  // puts it at offset 14.
  EXPECT_EQ(a[4 + 14], '4');  // version nibble
  EXPECT_NE(a, b);
}

TEST(RequestMapTest, ContextWithoutMapReadsEmptyAndIgnoresWrites) {
  Context ctx = Context::Background();
  CtxSetRequestID(ctx, "r1");
  CtxSetDomainID(ctx, "d1");
  CtxSetUserID(ctx, "u1");
  for (auto key : {kRequestID, kDomainID, kUserID}) EXPECT_EQ(CtxGetString(ctx, key), "");
}

TEST(RequestMapTest, DerivedMapIsACopy) {
  Context parent = NewRPCXContext(Context::Background());
  CtxSetRequestID(parent, "parent-id");
  CtxSetUserID(parent, "user");

  // The place of this call matters: the two ids set above are copied, while "late" is set on the
  // parent only after the copy.
  Context child = NewRPCXContext(parent);
  EXPECT_EQ(CtxGetString(child, kRequestID), "parent-id");
  CtxSetRequestID(child, "child-id");
  CtxSetDomainID(parent, "late");

  EXPECT_EQ(CtxGetString(child, kRequestID), "child-id");
  EXPECT_EQ(CtxGetString(parent, kRequestID), "parent-id");
  EXPECT_EQ(CtxGetString(child, kUserID), "user");
  EXPECT_EQ(CtxGetString(child, kDomainID), "");  // parent's later change is not seen
}

TEST(RequestMapTest, ContextsSharingTheMapSeeWrites) {
  Context ctx = NewRPCXContext(Context::Background());
  static const runtime::ContextKey kOther("other");
  // A value under another key adds a layer to the context but leaves the map pointer reachable, so
  // the write through `below` shows in `ctx`.
  Context below = runtime::WithValue(ctx, kOther, 1);
  CtxSetDomainID(below, "dom");
  EXPECT_EQ(CtxGetString(ctx, kDomainID), "dom");
}

TEST(MilliSecToTimeTest, Conversions) {
  using namespace std::chrono;
  // The negative rows go through the borrow of a second: -1 ms becomes -1 s plus 999,000,000 ns.
  struct Case {
    std::int64_t ms;
    nanoseconds since_epoch;
  } cases[] = {
      {0, 0ns}, {1500, 1500ms}, {-1, -1ms}, {-1500, -1500ms}, {1'700'000'000'123, 1'700'000'000'123ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MilliSecToTime(c.ms).ToSys().time_since_epoch(), c.since_epoch) << c.ms;
  }
}

// Far dates keep their year instead of wrapping round a 64-bit nanosecond
// count; the extremes of the argument convert without overflow.
TEST(MilliSecToTimeTest, WholeRangeOfTheTimeTexts) {
  struct Case {
    std::int64_t ms;
    const char* utc;
  } cases[] = {
      {253402300799999, "9999-12-31T23:59:59.999Z"},  // "never expires"
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-11676096000000, "1600-01-01T00:00:00.000Z"},
      {10413792000000, "2300-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    const runtime::Time t = MilliSecToTime(c.ms);
    EXPECT_EQ(t.UnixMilli(), c.ms);
    EXPECT_EQ(runtime::FormatRFC3339Milli(t.UTC()), c.utc) << c.ms;
  }
  const runtime::Time never = MilliSecToTime(253402300799999);
  EXPECT_EQ(never.UTC().Civil().year, 9999);
  EXPECT_EQ(never.Unix(), 253402300799);
  EXPECT_EQ(never.Nanosecond(), 999'000'000);
  // The largest value leaves a remainder of 807, so its seconds are the plain quotient. The
  // smallest leaves -808, so one second is borrowed and -9223372036854775 becomes
  // -9223372036854776.
  for (std::int64_t ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const runtime::Time t = MilliSecToTime(ms);
    EXPECT_EQ(t.Unix(), ms / 1000 - (ms % 1000 < 0 ? 1 : 0)) << ms;
  }
}

TEST(StartTest, SpanCarriesRequestAttributesInOrder) {
  auto provider = std::make_shared<trace::TracerProvider>();
  auto exporter = std::make_shared<trace::RecordingExporter>();
  provider->AddExporter(exporter);
  // The provider must be in place before Start opens the spans that the exporter is to record.
  trace::SetTracerProvider(provider);

  Context ctx = NewRPCXContext(Context::Background());
  CtxSetRequestID(ctx, "rpc-1");
  CtxSetUserID(ctx, "u-9");
  auto [span_ctx, span] = Start(ctx, "GetFile");
  EXPECT_TRUE(trace::SpanFromContext(span_ctx).IsRecording());
  span.End();

  // A context without a map still gets all three attributes, each with empty text.
  auto [bare_ctx, bare] = Start(Context::Background(), "Bare");
  bare.End();

  const auto spans = exporter->Spans();
  // The first span is ended before the second is opened, so index 0 is "GetFile".
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].tracer, "sylvane");
  EXPECT_EQ(spans[0].name, "GetFile");
  const runtime::Attributes want = {runtime::StringAttr("RequestID", "rpc-1"), runtime::StringAttr("DomainID", ""),
                                    runtime::StringAttr("UserID", "u-9")};
  EXPECT_EQ(spans[0].attributes, want);
  const runtime::Attributes empty = {runtime::StringAttr("RequestID", ""), runtime::StringAttr("DomainID", ""),
                                     runtime::StringAttr("UserID", "")};
  EXPECT_EQ(spans[1].attributes, empty);
  // A fresh provider without this exporter keeps later tests from recording into it.
  trace::SetTracerProvider(std::make_shared<trace::TracerProvider>());
}

}  // namespace
}  // namespace sylvane::utils
