#include "sylvane/app/gprccontroller/configuration_controller.h"

#include <nlohmann/json.hpp>

#include "sylvane/app/config/config.h"
#include "sylvane/app/grpcerror/grpc_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/proto/configuration.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

void FillConfigInfo(const std::string& domain_id, const std::string& user_id, proto::ConfigInfo* out) {
  out->set_usermeta(config::GetUserMeta(domain_id, user_id));
  out->set_usertags(config::GetUserTags(domain_id, user_id));
  out->set_enablerapidproof(config::GetEnableRapidProof(domain_id, user_id));
  out->set_maxfilepathdepth(config::GetMaxFilePathDepth(domain_id, user_id));
}

}  // namespace

bool IsValidUserTags(std::string_view text) {
  if (text.empty()) return true;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_array()) return false;
  for (const auto& item : doc) {
    if (item.is_null()) continue;
    if (!item.is_object()) return false;
    for (const char* member : {"key", "value"}) {
      auto it = item.find(member);
      if (it != item.end() && !it->is_string() && !it->is_null()) return false;
    }
  }
  return true;
}

clienterror::Error ConfigurationController::UpdateConfig(const runtime::Context& ctx,
                                                         const proto::UpdateConfigRequest& req,
                                                         proto::UpdateConfigResponse* resp) const {
  auto [span_ctx, span] = utils::Start(ctx, "UpdateConfig");
  struct EndSpan {
    trace::Span& s;
    ~EndSpan() { s.End(); }
  } end{span};
  auto logger =
      log::WithContext(span_ctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                                      log::String("Config", req.config().ShortDebugString()));
  if (!req.has_config()) {
    logger.Errorf("UpdateConfigErr", log::Error(grpcerror::ErrConfigIsEmpty));
    return grpcerror::ErrConfigIsEmpty;
  }
  const auto& c = req.config();
  if (!IsValidUserTags(c.usertags())) {
    logger.Errorf("UnmarshalUserTagsErr", log::String("UserTagsStr", c.usertags()),
                  log::Error(clienterror::Plain("user tags are not a list of key/value records")));
    return grpcerror::ErrUserTagsInvalidFormat;
  }
  config::SetUserMeta(req.domainid(), req.userid(), c.usermeta());
  config::SetUserTags(req.domainid(), req.userid(), c.usertags());
  config::SetEnableRapidProof(req.domainid(), req.userid(), c.enablerapidproof());
  config::SetMaxFilePathDepth(req.domainid(), req.userid(), c.maxfilepathdepth());
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  FillConfigInfo(req.domainid(), req.userid(), resp->mutable_config());
  return {};
}

clienterror::Error ConfigurationController::GetConfig(const runtime::Context& ctx, const proto::GetConfigRequest& req,
                                                      proto::GetConfigResponse* resp) const {
  auto [span_ctx, span] = utils::Start(ctx, "GetConfig");
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  FillConfigInfo(req.domainid(), req.userid(), resp->mutable_config());
  span.End();
  return {};
}

}  // namespace sylvane::app::gprccontroller
