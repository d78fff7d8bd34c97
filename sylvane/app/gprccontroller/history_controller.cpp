#include "sylvane/app/gprccontroller/history_controller.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/proto/history.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

struct HistorySpanGuard {
  trace::Span& span;
  ~HistorySpanGuard() { span.End(); }
};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when none.
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::optional<runtime::Time> BoundOf(std::int64_t seconds) {
  if (seconds <= 0) return std::nullopt;
  return runtime::Time::FromUnix(seconds);
}

}  // namespace

std::string HistoryOrderByText(std::string_view orderBy) {
  std::string text = orderBy.empty() ? std::string("id desc") : std::string(orderBy);
  ReplaceAll(text, "CompleteTime", "end_time");
  ReplaceAll(text, "FileSize", "file_size");
  ReplaceAll(text, "FileName", "file_name");
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBad = false;
  while (!text.empty()) {
    const std::size_t n = ValidSequence(text);
    if (n == 0) {
      if (!inBad) out += '_';
      inBad = true;
      text.remove_prefix(1);
      continue;
    }
    inBad = false;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

clienterror::Error HistoryController::ListHistory(const runtime::Context& ctx, const proto::ListHistoryRequest& req,
                                                  proto::ListHistoryResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "ListHistory");
  HistorySpanGuard end{span};
  auto logger = log::WithContext(sctx).With(
      log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
      log::String("SyncMappingID", req.syncmappingid()), log::String("Direction", req.direction()),
      log::Int64("FromTime", req.fromtime()), log::Int64("ToTime", req.totime()), log::Int64("Limit", req.limit()),
      log::Int64("Offset", req.offset()));
  auto svc = services_->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Warnf("GetSyncMappingServiceFailed", log::Error(svc.error()));
    return svc.error();
  }
  factory::HistoryQuery q;
  q.Limit = req.limit();
  q.Offset = req.offset();
  q.FromTime = BoundOf(req.fromtime());
  q.ToTime = BoundOf(req.totime());
  if (!req.direction().empty()) q.Direction = req.direction();
  if (!req.action().empty()) q.Action = req.action();
  const std::string orderText = HistoryOrderByText(req.orderby());
  if (auto order = factory::ParseHistoryOrder(orderText)) {
    q.Order = std::move(*order);
  } else {
    // Only columns of the table ever reach the query; anything else lists
    // in the default order.
    logger.Warnf("InvalidOrderBy", log::String("OrderBy", req.orderby()));
    q.Order = {{"id", true}};
  }
  auto list = (*svc)->ListSyncHistory(sctx, req.syncmappingid(), q);
  if (!list) {
    logger.Errorf("ListHistoryFailed", log::String("SyncMappingID", req.syncmappingid()),
                  log::String("Direction", req.direction()), log::Error(list.error()));
    return list.error();
  }
  for (const auto& e : *list) {
    auto* item = resp->add_historylist();
    item->set_id(e.ID);
    item->set_localabspath(RepairUtf8(e.LocalPath));
    item->set_filename(RepairUtf8(e.FileName));
    item->set_direction(e.Direction);
    item->set_action(e.Action);
    item->set_filetype(e.FileType);
    item->set_domainid(e.DomainID);
    item->set_driveid(e.DriveID);
    item->set_shareid(e.ShareID);
    item->set_cloudfileid(e.CloudFileID);
    item->set_cloudparentfileid(e.CloudParentFileID);
    item->set_israpidupload(e.IsRapidUpload);
    item->set_filesize(e.FileSize);
    item->set_transspeed(e.TransSpeed);
    item->set_error(e.Error);
    item->set_custominfo(e.CustomInfo);
    item->set_starttime(e.StartTime.Unix());
    item->set_completetime(e.EndTime.Unix());
    item->set_transmittedsize(e.FileSize);
  }
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_limit(static_cast<std::uint32_t>(req.limit()));
  resp->set_direction(req.direction());
  resp->set_offset(req.offset());
  if (auto count = (*svc)->GetSyncHistoryCount(sctx, req.syncmappingid())) {
    resp->set_count(*count);
  } else {
    logger.Warnf("GetSyncHistoryCountFailed", log::String("SyncMappingID", req.syncmappingid()),
                 log::String("Direction", req.direction()), log::Error(count.error()));
  }
  return {};
}

clienterror::Error HistoryController::ClearHistory(const runtime::Context& ctx, const proto::ClearHistoryRequest& req,
                                                   proto::ClearHistoryResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "ClearHistory");
  HistorySpanGuard end{span};
  auto logger = log::WithContext(sctx).With(
      log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
      log::String("SyncMappingID", req.syncmappingid()), log::String("Direction", req.direction()),
      log::Int64("FromTime", req.fromtime()), log::Int64("ToTime", req.totime()));
  auto svc = services_->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingService", log::Error(svc.error()));
    return svc.error();
  }
  repo::ClearOption opt;
  if (auto from = BoundOf(req.fromtime())) opt.SetFromTime(*from);
  if (auto to = BoundOf(req.totime())) opt.SetToTime(*to);
  if (!req.direction().empty()) opt.SetDirection(req.direction());
  if (auto err = (*svc)->ClearSyncHistory(sctx, req.syncmappingid(), opt)) {
    logger.Warnf("ClearSyncHistory", log::Error(err));
    return err;
  }
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_clearsuccess(true);
  return {};
}

clienterror::Error HistoryController::DeleteHistory(const runtime::Context& ctx, const proto::DeleteHistoryRequest& req,
                                                    proto::DeleteHistoryResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "DeleteHistory");
  HistorySpanGuard end{span};
  auto logger =
      log::WithContext(sctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                                  log::String("SyncMappingID", req.syncmappingid()),
                                  log::Uint32("HistoryID", req.historyid()), log::String("Direction", req.direction()));
  auto svc = services_->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingService", log::Error(svc.error()));
    return svc.error();
  }
  if (auto err = (*svc)->DeleteSyncHistory(sctx, req.syncmappingid(), req.historyid())) {
    logger.Warnf("DeleteSyncHistory", log::Error(err));
    return err;
  }
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  resp->set_historyid(req.historyid());
  return {};
}

}  // namespace sylvane::app::gprccontroller
