/*
 * Drives CallChain directly, without a server or sockets, and checks what the host, the metrics,
 * the logs and the exported spans see. The fixture builds a chain with a stubbed peer lookup and
 * client registry, sends a request through Unary, and counts how often the handler body is
 * reached. Access records go to a sink of their own, apart from the captured default log. The
 * trace test also swaps process-wide tracing state and puts it back before its assertions on the
 * spans.
 */
#include "sylvane/app/grpcserver/call_chain.h"

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sylvane/common/trace/propagation.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/testing/meter_capture.h"
#include "sylvane/proto/auth.pb.h"
#include "sylvane/proto/configuration.pb.h"

namespace sylvane::app::grpcserver {
namespace {

// An arbitrary uid that stands for our own; a test makes a foreign peer by adding one.
constexpr uid_t kOwnUid = 4242;
constexpr std::string_view kMethod = "/proto.ConfigurationService/GetConfig";

class CallChainTest : public testutil::MeterCaptureTest {
 protected:
  // With the default argument the peer matches own_uid and passes. The sole signed-in user is
  // "signed" in domain "dom"; any other pair is refused with "NoCredential".
  CallChain MakeChain(uid_t peer_uid = kOwnUid) {
    ChainOptions o;
    log::CoreOptions core;
    core.sink = access_;
    o.access_logger = log::Logger(core);
    o.own_uid = kOwnUid;
    o.peer_uid = [peer_uid](std::string_view, std::uint16_t) -> clienterror::Result<uid_t> { return peer_uid; };
    o.has_client = [](const std::string& d, const std::string& u) { return d == "dom" && u == "signed"; };
    // Returned as a temporary, built in place: the atomic port makes CallChain neither copyable
    // nor movable, so a named local could not be returned here.
    return CallChain(o);
  }
  // Sends one unary call under kMethod. The handler body counts itself in calls_ before it runs,
  // so a zero count proves that the chain stopped the call earlier. Trace headers are sent when a
  // test has set the matching string.
  grpc::Status Call(
      const CallChain& chain, const google::protobuf::Message& req,
      std::function<grpc::Status()> body = [] { return grpc::Status::OK; }) {
    proto::GetConfigResponse resp;
    trace::MapCarrier md;
    if (!traceparent_.empty()) md.Set("traceparent", traceparent_);
    if (!baggage_.empty()) md.Set("baggage", baggage_);
    return chain.Unary("ipv4:127.0.0.1:1", kMethod, md, req, resp, [&](const runtime::Context& ctx) {
      ++calls_;
      // Read from the context that the chain hands to the handler, so it shows what a real
      // controller would receive.
      seen_baggage_ = trace::BaggageFromContext(ctx);
      return body();
    });
  }
  static proto::GetConfigRequest Req(std::string d, std::string u) {
    proto::GetConfigRequest r;
    r.set_domainid(d);
    r.set_userid(u);
    return r;
  }

  testutil::ScopedLogCapture log_;
  // Shared with the logger made in MakeChain, so the fixture can read the access records after the
  // chain has written them.
  std::shared_ptr<testutil::CaptureSink> access_ = std::make_shared<testutil::CaptureSink>();
  int calls_ = 0;
  std::string traceparent_;
  std::string baggage_;
  trace::Baggage seen_baggage_;
};

TEST_F(CallChainTest, ValidationRefusesInOrderWithoutCallingTheController) {
  struct Case {
    const char* domain;
    const char* user;
    const char* message;
  };
  // The first row has both ids missing and must name the domain, which pins the order of checks.
  // The last row has both ids and fails at the client lookup.
  const Case cases[] = {
      {"", "", "ErrDomainIDIsEmpty"},
      {"", "signed", "ErrDomainIDIsEmpty"},
      {"dom", "", "ErrUserIDIsEmpty"},
      {"dom", "stranger", "NoCredential"},
  };
  auto chain = MakeChain();
  for (const auto& c : cases) {
    auto st = Call(chain, Req(c.domain, c.user));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(calls_, 0);
  // Each refusal is an access record and a metric with empty ids.
  auto records = access_->Records();
  // One record per refused call, in call order, so index 0 belongs to the row with both ids empty.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["Message"], "GRPCRequest");
  EXPECT_EQ(records[0]["Method"], kMethod);
  EXPECT_EQ(records[0]["error"], "ErrDomainIDIsEmpty");
  auto errors = reader_->Points("grpc_error");
  ASSERT_EQ(errors.size(), 4u);
  // Attributes 0 and 1 are the domain and user ids. They are empty even for "dom" and "stranger",
  // since the chain stores the user after validation succeeds.
  for (const auto& p : errors) {
    EXPECT_EQ(std::get<std::string>(p.attributes[0].value), "");
    EXPECT_EQ(std::get<std::string>(p.attributes[1].value), "");
  }
}

TEST_F(CallChainTest, SuccessCallsOnceWithoutAccessRecord) {
  auto chain = MakeChain();
  EXPECT_TRUE(Call(chain, Req("dom", "signed")).ok());
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(access_->Records().empty());
  auto qps = reader_->Points("grpc_qps");
  ASSERT_EQ(qps.size(), 1u);
  EXPECT_EQ(std::get<std::string>(qps[0].attributes[0].value), "dom");
  // The metric keeps the method's leading slash, unlike the span name.
  EXPECT_EQ(std::get<std::string>(qps[0].attributes[2].value), kMethod);
  EXPECT_TRUE(reader_->Points("grpc_error").empty());
}

TEST_F(CallChainTest, UserKeyIsReadOnlyFromItsOwnFieldNumbers) {
  // A client that puts the ids of an UpdateConfigRequest at 1 and 2 (where
  // other requests have them) sends unknown fields: the domain id is empty.
  proto::LogOffRequest misnumbered;
  misnumbered.set_domainid("dom");
  misnumbered.set_userid("signed");
  proto::UpdateConfigRequest req;
  // Parsing has to succeed for the test to mean anything: the misplaced ids are skipped as unknown
  // fields and not reported as a parse error.
  ASSERT_TRUE(req.ParseFromString(misnumbered.SerializeAsString()));
  auto st = Call(MakeChain(), req);
  EXPECT_EQ(st.error_message(), "ErrDomainIDIsEmpty");
  EXPECT_EQ(calls_, 0);
}

TEST_F(CallChainTest, MessagesWithoutUserKeyAreNotChecked) {
  // ConfigInfo lacks the id fields, so validation returns empty ids without asking has_client, and
  // the handler still runs.
  proto::ConfigInfo no_key;
  EXPECT_TRUE(Call(MakeChain(), no_key).ok());
  EXPECT_EQ(calls_, 1);
}

TEST_F(CallChainTest, ThrowingHandlerAnswersPanicAndTheNextCallIsServed) {
  auto chain = MakeChain();
  // The lambda needs its explicit return type because its body has no return statement to deduce
  // grpc::Status from.
  auto st = Call(chain, Req("dom", "signed"), []() -> grpc::Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  auto messages = log_.sink().Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "StackTrace"), messages.end());
  // The metric still counts the call, without an error.
  EXPECT_EQ(reader_->Points("grpc_qps").size(), 1u);
  // No error point is written, because the chain's threw flag is still set when the metric is
  // reported.
  EXPECT_TRUE(reader_->Points("grpc_error").empty());
  // The same chain object serves again, so an exception leaves no state behind in it.
  EXPECT_TRUE(Call(chain, Req("dom", "signed")).ok());
}

TEST_F(CallChainTest, ControllerErrorIsStatusTwoWithItsText) {
  auto chain = MakeChain();
  auto st = Call(chain, Req("dom", "signed"), [] { return ErrorStatus(clienterror::Plain("ErrSomething")); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "ErrSomething");
  // A handler error is recorded like a validation refusal; both reach the access log as a status
  // that is not OK.
  ASSERT_EQ(access_->Records().size(), 1u);
}

SYLVANE_ERROR_CODE(ErrChainSaveMapping);

// The store's own words for a transient cause never reach the host: it
// reads the cause's name.
TEST_F(CallChainTest, TransientStoreFailuresReachTheHostByName) {
  auto chain = MakeChain();
  // The first row hides the cause inside a wrapped error, so the name must be found below the
  // outer code. The last row is no transient cause and keeps its own text.
  const std::pair<clienterror::Error, const char*> cases[] = {
      {clienterror::Wrap(ErrChainSaveMapping, clienterror::Plain("step: database is locked"), "save mapping"),
       "ErrDbLocked"},
      {clienterror::Plain("database or disk is full"), "ErrNoSpace"},
      {clienterror::Plain("attempt to write a readonly database"), "ErrDbReadOnly"},
      {clienterror::Plain("ErrSomething"), "ErrSomething"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(err.Text());
    auto st = Call(chain, Req("dom", "signed"), [&] { return ErrorStatus(err); });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), text);
  }
}

TEST_F(CallChainTest, PeerOfAnotherUserIsRefusedOnUnaryAndStream) {
  // The lookup now answers 4243 against our 4242.
  auto chain = MakeChain(kOwnUid + 1);
  auto st = Call(chain, Req("dom", "signed"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  int streams = 0;
  auto ss = chain.Stream("ipv4:127.0.0.1:1", "/proto.NotifyService/KeepAlive", [&] {
    ++streams;
    return grpc::Status::OK;
  });
  EXPECT_EQ(ss.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // The sum is zero only if neither the unary handler nor the stream handler ran.
  EXPECT_EQ(calls_ + streams, 0);
  EXPECT_TRUE(reader_->Points("grpc_qps").empty());
}

TEST_F(CallChainTest, StreamsPassRecoveryOnly) {
  auto chain = MakeChain();
  auto st = chain.Stream("ipv4:127.0.0.1:1", "/proto.NotifyService/KeepAlive",
                         []() -> grpc::Status { throw std::runtime_error("stream broke"); });
  EXPECT_EQ(st.error_message(), "panic triggered: stream broke");
  // A stream is not metered, even when it fails.
  EXPECT_TRUE(reader_->Points("grpc_qps").empty());
}

TEST_F(CallChainTest, ServerSpanContinuesTheCallersTrace) {
  auto provider = std::make_shared<trace::TracerProvider>();
  auto exporter = std::make_shared<trace::RecordingExporter>();
  provider->AddExporter(exporter);
  // The provider is process-wide, so the old one is kept to be put back. The chain asks for tracer
  // and propagator on every call, so swapping them takes effect at once.
  auto previous = trace::GetTracerProvider();
  trace::SetTracerProvider(provider);
  trace::SetTextMapPropagator(trace::W3CPropagator());
  auto chain = MakeChain();
  // The parts are version, trace id, parent span id and flags; the server span must take over the
  // trace id.
  traceparent_ = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  baggage_ = "tenant=t1";
  EXPECT_TRUE(Call(chain, Req("dom", "signed")).ok());
  EXPECT_EQ(seen_baggage_, (trace::Baggage{{"tenant", "t1"}})) << "the controller sees the caller's baggage";
  traceparent_ = "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01";  // upper case: ignored
  EXPECT_EQ(Call(chain, Req("", "")).error_message(), "ErrDomainIDIsEmpty");
  // Restored before the ASSERT below, which leaves the test on failure and would otherwise leak
  // this provider into later tests.
  trace::SetTracerProvider(previous);
  trace::SetTextMapPropagator(nullptr);
  std::vector<trace::SpanData> server_spans;
  // Keeps the spans of kind server, so others that reach the exporter do not upset the count.
  for (const auto& s : exporter->Spans()) {
    if (s.kind == trace::SpanKind::kServer) server_spans.push_back(s);
  }
  ASSERT_EQ(server_spans.size(), 2u);
  EXPECT_EQ(server_spans[0].name, "proto.ConfigurationService/GetConfig");
  EXPECT_EQ(server_spans[0].context.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(server_spans[0].status, trace::StatusCode::kUnset);
  // The rejected header makes the second call start a trace of its own instead of joining the
  // caller's.
  EXPECT_NE(server_spans[1].context.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(server_spans[1].status, trace::StatusCode::kError);
  EXPECT_EQ(server_spans[1].status_description, "ErrDomainIDIsEmpty");
}

}  // namespace
}  // namespace sylvane::app::grpcserver
