/*
 * Puts two thin layers between the app and the domain: a task manager wrapper that can refuse
 * steering calls, and a mapping service that hands requests to the domain service and reshapes
 * some of the answers. A history order passes through typed terms: ParseHistoryOrder reads them
 * from text, and ListSyncHistory has HistoryOrderText write them out again for the store, with
 * both sides checking names against one column table. Engine access goes through the optional
 * Engine slot, but only after the mapping itself was found. Creates share one mutex; the other
 * methods take no lock here.
 */
#include "sylvane/app/factory/service/sync_mapping_service_adapter.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/domain/service/sync_engine_starter.h"

namespace sylvane::app::factory {

namespace {

// Allow-list for both directions of the history order; names match exactly, including case. The
// size must equal the number of names: a larger size would leave empty entries at the end, and an
// empty order term would then match one of them.
constexpr std::array<std::string_view, 20> kHistoryColumns = {"id",
                                                              "local_path",
                                                              "file_name",
                                                              "action",
                                                              "direction",
                                                              "file_type",
                                                              "domain_id",
                                                              "drive_id",
                                                              "cloud_parent_file_id",
                                                              "cloud_file_id",
                                                              "share_id",
                                                              "share_link_id",
                                                              "is_rapid_upload",
                                                              "start_time",
                                                              "end_time",
                                                              "file_size",
                                                              "trans_speed",
                                                              "state",
                                                              "error",
                                                              "custom_info"};

// Strips spaces only, so a tab stays part of the term and makes the column look-up fail. The
// result is a view into the caller's buffer, not a copy.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Forwards to the task manager of the transfer package; a stopped engine's
// manager is only read.
class WrappedTaskManager final : public TransferTaskManager {
 public:
  // The wrapper shares ownership of the manager, so the manager lives at least as long as the
  // wrapper does.
  WrappedTaskManager(std::shared_ptr<datatransfer::taskmanager::TaskManager> tm, bool stopped)
      : tm_(std::move(tm)), stopped_(stopped) {}
  clienterror::Error PauseTransferTask(const runtime::Context& ctx, int direction, const std::string& id) override {
    // The flag is checked before the manager is touched, so a refused call has no effect on stored
    // tasks. Each steering method below repeats this check; a new one that changes tasks needs it
    // too.
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->PauseTransferTask(ctx, direction, id);
  }
  clienterror::Error ResumeTransferTask(const runtime::Context& ctx, int direction, const std::string& id) override {
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->ResumeTransferTask(ctx, direction, id);
  }
  clienterror::Error ResolveFailedTask(const runtime::Context& ctx, int direction, const std::string& id) override {
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->ResolveFailedTask(ctx, direction, id);
  }
  clienterror::Error PauseAllTransferTask(const runtime::Context& ctx, int direction) override {
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->PauseAllTransferTask(ctx, direction);
  }
  clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx, int direction) override {
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->ResumeAllTransferTask(ctx, direction);
  }
  clienterror::Error ResolveAllFailedTask(const runtime::Context& ctx, int direction) override {
    if (stopped_) return service::ErrSyncEngineStopped;
    return tm_->ResolveAllFailedTask(ctx, direction);
  }
  // Reading has no stopped check: the tasks of a stopped engine can still be listed, and the same
  // holds for the statistics and progress calls below.
  clienterror::Result<TaskList> ListTransferTask(const runtime::Context& ctx, int direction,
                                                 const datatransfer::dao::ListTaskOption& opt) override {
    return tm_->ListTransferTask(ctx, direction, opt);
  }
  datatransfer::statistics::Statistics GetStatistics(int direction) override { return tm_->GetStatistics(direction); }
  std::uint64_t SubscribeTaskProgress(int direction, runtime::Duration interval, ProgressFunc f) override {
    return tm_->SubscribeTaskProgress(direction, interval, std::move(f));
  }
  // Takes the number that SubscribeTaskProgress returned, together with the same direction.
  void UnsubscribeTaskProgress(int direction, std::uint64_t subscription) override {
    tm_->UnsubscribeTaskProgress(direction, subscription);
  }

 private:
  std::shared_ptr<datatransfer::taskmanager::TaskManager> tm_;
  // Set by the constructor and not written afterwards. A wrapper made for a running engine
  // therefore keeps forwarding after that engine stops; refusing calls takes a new wrapper from
  // WrapStoppedTaskManager.
  bool stopped_;
};

}  // namespace

TransferTaskManagerPtr WrapTaskManager(std::shared_ptr<datatransfer::taskmanager::TaskManager> tm) {
  // A null manager gives a null wrapper, so the wrapper's methods can use tm_ without a check.
  // Callers have to test the returned pointer.
  if (!tm) return nullptr;
  return std::make_shared<WrappedTaskManager>(std::move(tm), false);
}

TransferTaskManagerPtr WrapStoppedTaskManager(std::shared_ptr<datatransfer::taskmanager::TaskManager> tm) {
  if (!tm) return nullptr;
  return std::make_shared<WrappedTaskManager>(std::move(tm), true);
}

std::span<const std::string_view> HistoryOrderColumns() { return kHistoryColumns; }

// Splits the text at commas and reads each part as a column with an optional direction. For
// "end_time desc, id" the first round stores end_time with Desc true, the second stores id with
// Desc false. One bad part rejects the whole text; no partial order is returned.
std::optional<std::vector<HistoryOrderTerm>> ParseHistoryOrder(std::string_view text) {
  std::vector<HistoryOrderTerm> out;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the position is npos, and substr then takes all the remaining text as the
    // last term.
    std::string_view term = TrimBlanks(text.substr(0, comma));
    const auto blank = term.find(' ');
    std::string_view column = term.substr(0, blank);
    // The npos case needs its own branch because substr throws when it starts past the end.
    // Everything after the first space counts as the direction, so "id desc extra" yields "desc
    // extra" and is refused below.
    std::string_view dir = blank == std::string_view::npos ? std::string_view{} : TrimBlanks(term.substr(blank));
    auto it = std::find(kHistoryColumns.begin(), kHistoryColumns.end(), column);
    // An empty term ends here as well, since no column has an empty name. That is how empty text,
    // "id,,end_time" and a trailing comma are rejected.
    if (it == kHistoryColumns.end()) return std::nullopt;
    if (!dir.empty() && dir != "asc" && dir != "desc") return std::nullopt;
    // Stores the table's entry instead of the slice cut from the input, so the term does not
    // depend on how long the caller's text lives. A missing direction means ascending.
    out.push_back({*it, dir == "desc"});
    if (comma == std::string_view::npos) break;
    // Drops the term together with its comma. After a trailing comma the text is empty, and the
    // next round rejects it.
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Checks the columns again although ParseHistoryOrder did so already, because terms can also be
// built by hand. Only names found in the table reach the text, which keeps foreign text out of the
// store's ordering.
clienterror::Result<std::string> HistoryOrderText(const std::vector<HistoryOrderTerm>& order) {
  std::string text;
  for (const auto& t : order) {
    if (std::find(kHistoryColumns.begin(), kHistoryColumns.end(), t.Column) == kHistoryColumns.end()) {
      return std::unexpected(clienterror::Plain("not a history column: " + std::string(t.Column)));
    }
    if (!text.empty()) text += ", ";
    text += t.Column;
    // The direction is written out even for ascending terms, so the text does not lean on a
    // default.
    text += t.Desc ? " desc" : " asc";
  }
  return text;
}

// The methods use Service without a null check, so it must be set before the options are handed
// over.
SyncMappingServiceAdapter::SyncMappingServiceAdapter(SyncMappingServiceAdapterOptions options)
    : o_(std::move(options)) {}

clienterror::Result<std::vector<entity::SyncMapping>> SyncMappingServiceAdapter::ListSyncMapping(
    const runtime::Context& ctx) {
  return o_.Service->ListSyncMapping(ctx);
}

clienterror::Result<CreatedSyncMapping> SyncMappingServiceAdapter::CreateSyncMapping(const runtime::Context& ctx,
                                                                                     entity::SyncMapping m) {
  // Held across both the listing and the create. A second create on this adapter waits, then finds
  // the first one's mapping in its own listing.
  std::lock_guard l(createMu_);
  // The service answers a mapping it already has as if it made it; only
  // the listing before the call tells the two apart.
  SYLVANE_TRY(auto before, o_.Service->ListSyncMapping(ctx));
  // Only the IDs are kept for the comparison. If the listing fails, the method returns that error
  // and creates nothing.
  std::set<std::string> known;
  for (auto& k : before) known.insert(k.GetID());
  SYLVANE_TRY(auto made, o_.Service->CreateSyncMapping(ctx, std::move(m)));
  // Must be worked out before the return below, which moves the mapping away.
  const bool created = !known.contains(made.GetID());
  return CreatedSyncMapping{std::move(made), created};
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::GetSyncMapping(const runtime::Context& ctx,
                                                                                   const std::string& id) {
  return o_.Service->GetSyncMapping(ctx, id);
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::StartSyncMapping(const runtime::Context& ctx,
                                                                                     const std::string& id) {
  return o_.Service->StartSyncMapping(ctx, id);
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::DeleteSyncMapping(const runtime::Context& ctx,
                                                                                      const std::string& id) {
  return o_.Service->DeleteSyncMapping(ctx, id);
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::PauseSyncMapping(const runtime::Context& ctx,
                                                                                     const std::string& id) {
  return o_.Service->PauseSyncMapping(ctx, id);
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::ResumeSyncMapping(const runtime::Context& ctx,
                                                                                      const std::string& id) {
  return o_.Service->ResumeSyncMapping(ctx, id);
}

clienterror::Result<entity::SyncMapping> SyncMappingServiceAdapter::UpdateSyncMapping(
    const runtime::Context& ctx, const std::string& id, const std::vector<service::opt::UpdateOptFunc>& opts) {
  return o_.Service->UpdateSyncMapping(ctx, id, opts);
}

// A success always carries a non-null engine. An unknown mapping gives the look-up's error, while
// a known one without an engine gives ErrSyncEngineStopped.
clienterror::Result<SyncEngineViewPtr> SyncMappingServiceAdapter::GetSyncEngine(const runtime::Context& ctx,
                                                                                const std::string& id) {
  // Called for its error alone. Without it, an unknown ID would be reported as a stopped engine.
  SYLVANE_TRY(auto m, o_.Service->GetSyncMapping(ctx, id));
  (void)m;
  if (!o_.Engine) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
  SYLVANE_TRY(auto engine, o_.Engine(id));
  // The slot may succeed with an empty pointer; that is turned into an error so callers need no
  // null check of their own.
  if (!engine) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
  return engine;
}

clienterror::Result<std::vector<entity::HistoryEntry>> SyncMappingServiceAdapter::ListSyncHistory(
    const runtime::Context& ctx, const std::string& id, const HistoryQuery& query) {
  repo::ListHistoryOption o;
  o.SetOffset(query.Offset);
  o.SetLimit(query.Limit);
  // A term outside the column table fails here, before the domain service is called.
  SYLVANE_TRY(auto order, HistoryOrderText(query.Order));
  // With no terms the order is left unset, so the default order of the history listing applies.
  if (!order.empty()) o.SetOrderBy(std::move(order));
  o.FromTime = query.FromTime;
  o.ToTime = query.ToTime;
  o.Direction = query.Direction;
  o.Action = query.Action;
  return o_.Service->ListSyncHistory(ctx, id, o);
}

clienterror::Error SyncMappingServiceAdapter::ClearSyncHistory(const runtime::Context& ctx, const std::string& id,
                                                               const repo::ClearOption& opt) {
  return o_.Service->ClearSyncHistory(ctx, id, opt);
}

clienterror::Error SyncMappingServiceAdapter::DeleteSyncHistory(const runtime::Context& ctx, const std::string& id,
                                                                std::uint32_t history_id) {
  return o_.Service->DeleteSyncHistory(ctx, id, history_id);
}

clienterror::Result<std::int64_t> SyncMappingServiceAdapter::GetSyncHistoryCount(const runtime::Context& ctx,
                                                                                 const std::string& id) {
  // The domain call returns a pair of count and error; the count is dropped when the error is set.
  auto [count, err] = o_.Service->GetSyncHistoryCount(ctx, id);
  if (err) return std::unexpected(err);
  return count;
}

clienterror::Error SyncMappingServiceAdapter::RemoveSyncMappingByDevice(const runtime::Context& ctx,
                                                                        const std::string& device_name) {
  return o_.Service->RemoveSyncMappingByDevice(ctx, device_name);
}

void SyncMappingServiceAdapter::SetSyncStateChangeCallback(StateChangeFunc fn) {
  // An empty function is passed on as null. Wrapped in the lambda below it would look like a set
  // callback and throw std::bad_function_call at the first state change.
  if (!fn) {
    o_.Service->SetSyncStateChangeCallback(nullptr);
    return;
  }
  // The domain reports states as numbers; the lambda turns both into names before calling the
  // app's function, which it owns from here on.
  o_.Service->SetSyncStateChangeCallback(
      [fn = std::move(fn)](const std::string& id, int from, int to, const std::string& reason) {
        fn(id, service::SyncEngineStateName(from), service::SyncEngineStateName(to), reason);
      });
}

}  // namespace sylvane::app::factory
