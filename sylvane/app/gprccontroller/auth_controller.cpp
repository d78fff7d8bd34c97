#include "sylvane/app/gprccontroller/auth_controller.h"

#include <map>
#include <mutex>

#include "sylvane/app/config/config.h"
#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/common/vesk/events.h"
#include "sylvane/infra/veskclientfactory/user_agent.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"
#include "sylvane/metrics/grpcmetrics/grpc_metrics.h"
#include "sylvane/proto/auth.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

// The request as logs show it: never with its one-time code.
std::string RequestText(const proto::TokenRequestStream& req) {
  proto::TokenRequestStream copy = req;
  copy.clear_certcode();
  return copy.ShortDebugString();
}

std::string_view TokenStatusText(vesk::AuthStatus s) {
  switch (s) {
    case vesk::AuthStatus::kExpired:
      return "expired";
    case vesk::AuthStatus::kNormal:
      return "normal";
    case vesk::AuthStatus::kUserRoleChanged:
      return "user_role_changed";
  }
  return "";
}

// One open Token stream: its writer lock, its notice queue and its
// subscriptions.
class TokenSession {
 public:
  TokenSession(const AuthOptions& o, TokenStream& stream)
      : o_(o), stream_(stream), notices_(o.noticeQueue), handler_(MakeNoticeHandler()) {}

  void Serve() {
    log::Infof("TokenStreamCreate");
    runtime::Thread reader("token-reader", [this] {
      struct Cleanup {
        TokenSession* s;
        bool clean = false;
        ~Cleanup() {
          if (!clean) log::Errorf("TokenRoutineRecover", log::String("Error", "failure inside the reader"));
          s->EndReader();
        }
      } cleanup{this};
      ReadLoop();
      cleanup.clean = true;
    });
    // This task is the sender: every notice the handler queued, in order.
    for (;;) {
      auto notice = notices_.ReceiveUncancellable();
      if (!notice) {
        log::Debugf("ExpiredTokenChanClosed");
        break;
      }
      if (!Write(*notice)) {
        log::Errorf("SendTokenExpError", log::Error(clienterror::Plain("the stream is gone")));
        continue;
      }
      log::Infof("SendTokenExpired", log::String("DomainID", notice->domainid()),
                 log::String("UserID", notice->userid()), log::String("TokenStatus", notice->tokenstatus()));
    }
    reader.Join();
  }

 private:
  vesk::EventHandler MakeNoticeHandler() {
    // The queue is shared with the handler: a publication racing with the
    // stream's end finds it closed and is dropped.
    auto queue = notices_;
    auto clock = o_.clock;
    return vesk::MakeHandler([queue, clock](const vesk::Event& ev) mutable {
      if (ev.EventType != vesk::EventType::kAuth) return;
      const auto* data = std::get_if<vesk::AuthStatusEventData>(&ev.EventData);
      if (data == nullptr) {
        log::Errorf("EventDataInvalid", log::String("EventData", "not an auth status"));
        return;
      }
      proto::TokenNotifyStream n;
      n.set_domainid(data->DomainID);
      n.set_userid(data->UserID);
      n.set_tokenstatus(std::string(TokenStatusText(data->Status)));
      n.set_seq(runtime::Time::Now(*clock).UnixNano());
      auto sent = queue.TrySend(std::move(n));
      if (!sent && sent.error() == runtime::ChanError::kFull) {
        log::Warnf("TokenNoticeDropped", log::String("DomainID", data->DomainID), log::String("UserID", data->UserID),
                   log::String("TokenStatus", std::string(TokenStatusText(data->Status))));
      }
    });
  }

  bool Write(const proto::TokenNotifyStream& msg) {
    std::lock_guard l(writeMu_);
    return stream_.Write(msg);
  }

  void ReadLoop() {
    for (;;) {
      proto::TokenRequestStream req;
      if (!stream_.Read(&req)) {
        log::Warnf("TokenEOF");
        return;
      }
      Handle(req);
    }
  }

  void Handle(const proto::TokenRequestStream& req) {
    metrics::grpcmetrics::LoginCntMetrics(req.domainid(), req.userid());
    proto::TokenNotifyStream resp;
    resp.set_domainid(req.domainid());
    resp.set_userid(req.userid());
    resp.set_seq(req.seq());
    if (req.domainid().empty() || req.userid().empty() || req.certcode().empty() || req.apiendpoint().empty() ||
        req.redirecturl().empty()) {
      log::Errorf("TokenRequestNotValid", log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                  log::String("ApiEndpoint", req.apiendpoint()), log::String("ApiVPCEndpoint", req.apivpcendpoint()),
                  log::String("TokenStatus", "expired"), log::String("RedirectURL", req.redirecturl()));
      resp.set_tokenstatus("expired");
      resp.set_errmsg("Request not valid");
      Answer(resp);
      return;
    }
    auto ua = o_.userAgent();
    if (!ua) {
      // Without a user agent no exchange is made; the stream goes on.
      log::Errorf("TokenRoutineRecover", log::String("Error", ua.error().Text()));
      resp.set_tokenstatus("expired");
      resp.set_errmsg(ua.error().Text());
      Answer(resp);
      return;
    }
    const std::string& auth = req.authendpoint().empty() ? req.apiendpoint() : req.authendpoint();
    const auto [clientID, clientSecret] = o_.oauthClient();
    if (auto err = o_.vesks->AddTokenByCertCode(req.domainid(), req.userid(), req.apiendpoint(), auth, req.certcode(),
                                                clientID, clientSecret, *ua, req.redirecturl())) {
      metrics::grpcmetrics::LoginFailedCntMetrics(req.domainid(), req.userid(), err);
      log::Errorf("AddTokenByCertCodeErr", log::String("Req", RequestText(req)), log::String("ClientID", clientID),
                  log::String("RedirectURL", req.redirecturl()), log::String("UserAgent", *ua), log::Error(err));
      resp.set_tokenstatus("expired");
      resp.set_errmsg(err.Text());
      Answer(resp);
      return;
    }
    auto facade = o_.vesks->GetVESK(req.domainid(), req.userid());
    const std::string key = req.domainid() + "#" + req.userid();
    if (!subscribed_.contains(key)) {
      (void)facade->Subscribe(vesk::EventType::kAuth, handler_);
      subscribed_.emplace(key, facade);
    }
    const std::string expiry = runtime::FormatRFC3339Milli(facade->GetCredential().Expiration());
    resp.set_tokenstatus("normal");
    resp.set_tokenexpiredtime(expiry);
    log::Infof("AddTokenByCertCodeSuccess", log::String("Req", RequestText(req)), log::String("ExpTime", expiry));
    Answer(resp);
    if (!req.apivpcendpoint().empty()) {
      log::Debugf("SetClientVpcEndpoint", log::String("APIEndpoint", req.apiendpoint()),
                  log::String("APIVpcEndpoint", req.apivpcendpoint()));
      (void)o_.vesks->SetClientVpcEndpoint(req.domainid(), req.userid(), req.apivpcendpoint());
    }
    if (auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid()); !svc) {
      log::Errorf("GetSyncMappingServiceErr", log::String("DomainID", req.domainid()),
                  log::String("UserID", req.userid()), log::Error(svc.error()));
    }
  }

  void Answer(const proto::TokenNotifyStream& resp) {
    if (!Write(resp)) {
      log::Errorf("SendRespErr", log::Error(clienterror::Plain("the stream is gone")),
                  log::String("Resp", resp.ShortDebugString()));
    }
  }

  void EndReader() {
    for (auto& [_, facade] : subscribed_) (void)facade->Unsubscribe(vesk::EventType::kAuth, handler_);
    subscribed_.clear();
    notices_.Close();
  }

  const AuthOptions& o_;
  TokenStream& stream_;
  std::mutex writeMu_;  // answers and notices never overlap on the stream
  runtime::Channel<proto::TokenNotifyStream> notices_;
  vesk::EventHandler handler_;
  std::map<std::string, std::shared_ptr<vesk::v2::Vesk>> subscribed_;  // reader thread only
};

}  // namespace

AuthController::AuthController(AuthOptions options) : o_(std::move(options)) {
  if (!o_.userAgent) o_.userAgent = veskclientfactory::CachedUserAgent;
  if (!o_.oauthClient) o_.oauthClient = [] { return std::make_pair(config::GetClientID(), config::GetClientSecret()); };
  if (!o_.clock) o_.clock = runtime::SystemClock();
  if (o_.noticeQueue == 0) o_.noticeQueue = 1;
}

void AuthController::Token(TokenStream& stream) const {
  TokenSession session(o_, stream);
  session.Serve();
}

clienterror::Error AuthController::LogOff(const runtime::Context& ctx, const proto::LogOffRequest& req,
                                          proto::LogOffResponse* resp) const {
  auto [span_ctx, span] = utils::Start(ctx, "LogOff");
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  span.End();
  return {};
}

}  // namespace sylvane::app::gprccontroller
