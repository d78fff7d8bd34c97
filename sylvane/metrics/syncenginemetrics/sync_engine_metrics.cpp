/*
 * Turns scan steps, turns, state changes and transfer progress into points on one meter. Scan and
 * progress calls take the user and mapping ids from the context, while turn and state calls take
 * them as arguments and leave the context unused. Scan instruments are cached per thread; the
 * others are made on each call. Progress goes through the caller's ProgressMetricsTally, which
 * remembers the last values so that only differences are added.
 */
#include "sylvane/common/utils/ctx_keys.h"
#include "sylvane/metrics/syncenginemetrics/sync_engine_metrics.h"

#include <chrono>
#include <cstdint>

#include "sylvane/common/metric/meter.h"

namespace sylvane::syncenginemetrics {

namespace {

using runtime::Attributes;
using runtime::StringAttr;

metric::Meter EngineMeter() { return metric::GetMeter(std::string(kMeterName)); }

// Ids are added in the fixed order of the table, and one that the context lacks is left out, so a
// bare context gives an empty list. IdAttrs, by contrast, always gives all three.
Attributes ContextAttrs(const runtime::Context& ctx) {
  Attributes attrs;
  static const std::pair<const runtime::ContextKey*, const char*> keys[] = {
      {&utils::kDomainIDCtxKey, "domain_id"},
      {&utils::kUserIDCtxKey, "user_id"},
      {&utils::kSyncMappingIDCtxKey, "mapping_id"}};
  for (const auto& [key, attr] : keys)
    if (const auto* v = ctx.ValueAs<std::string>(*key)) attrs.push_back(StringAttr(attr, *v));
  return attrs;
}

Attributes IdAttrs(const std::string& domainID, const std::string& userID, const std::string& mappingID) {
  return {StringAttr("domain_id", domainID), StringAttr("user_id", userID), StringAttr("mapping_id", mappingID)};
}

// Goes to nanoseconds first and then divides, which cuts toward zero: 2,500,000 ns gives 2.
std::int64_t WholeMillis(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000;
}

}  // namespace

void SingleLevelScanMetrics(const runtime::Context& ctx, const std::string& scanType, std::int64_t itemCnt,
                            runtime::Duration duration) {
  // Called once per scan task: the instruments are made once per thread and
  // provider, and nothing is built while no reader listens.
  struct ScanInstruments {
    // The largest value stands for "never made", so a thread's first call finds a mismatch and
    // makes the instruments.
    std::uint64_t version = ~std::uint64_t{0};
    metric::Int64Histogram duration;
    metric::Int64Counter items;
  };
  // Being thread_local, this copy needs no lock, but each thread notices a provider change only on
  // its own next call.
  thread_local ScanInstruments inst;
  const std::uint64_t version = metric::MeterProviderVersion();
  if (inst.version != version) {
    auto meter = EngineMeter();
    inst.duration = meter.NewInt64Histogram("sub_scan_duration", {.description = "", .unit = "ms"});
    inst.items = meter.NewInt64Counter("sub_scan_item_cnt", {.description = "", .unit = "1"});
    inst.version = version;
  }
  // Asked after the refresh above, so the answer comes from the current provider's instruments.
  if (!inst.duration.Enabled() && !inst.items.Enabled()) return;
  Attributes attrs = ContextAttrs(ctx);
  attrs.push_back(StringAttr("scan_type", scanType));
  inst.duration.Record(WholeMillis(duration), attrs);
  inst.items.Add(itemCnt, attrs);
}

void SyncByTurnDurationMetrics(const runtime::Context&, const std::string& domainID, const std::string& userID,
                               const std::string& mappingID, runtime::Duration duration, std::int64_t uploadCnt,
                               std::int64_t downloadCnt) {
  auto meter = EngineMeter();
  const Attributes ids = IdAttrs(domainID, userID, mappingID);
  meter.NewInt64Histogram("sync_by_turn_duration", {.description = "", .unit = "ms"})
      .Record(WholeMillis(duration), ids);
  auto ops = meter.NewInt64UpDownCounter("sync_by_turn_operation_cnt");
  Attributes up = ids;
  up.push_back(StringAttr("direction", "upload"));
  // Recorded for a zero count as well, so a turn leaves one point per direction.
  ops.Add(uploadCnt, up);
  Attributes down = ids;
  down.push_back(StringAttr("direction", "download"));
  ops.Add(downloadCnt, down);
}

void SyncEngineStateCntMetrics(const runtime::Context&, const std::string& domainID, const std::string& userID,
                               const std::string& mappingID, std::string_view fromState, std::string_view toState,
                               const clienterror::Error& err) {
  auto counter = EngineMeter().NewInt64UpDownCounter("engine_state_cnt");
  // The move is two points: -1 on the state left and +1 on the state entered. Only the second list
  // gets the error text.
  Attributes from = IdAttrs(domainID, userID, mappingID);
  from.push_back(StringAttr("state", std::string(fromState)));
  counter.Add(-1, from);
  Attributes to = IdAttrs(domainID, userID, mappingID);
  to.push_back(StringAttr("state", std::string(toState)));
  if (err) to.push_back(StringAttr("error", err.Text()));
  counter.Add(1, to);
}

// The read and the write happen under one hold of the lock, so two callers can't both get the same
// earlier values and add the same change twice.
ProgressMetricsTally::Values ProgressMetricsTally::Swap(bool upload, const Values& now) {
  std::lock_guard l(mu_);
  Values& slot = upload ? upload_ : download_;
  Values before = slot;
  slot = now;
  return before;
}

void SyncProgressMetrics(const runtime::Context& ctx, const ProgressMetricsTally::Values& upload,
                         const ProgressMetricsTally::Values& download, ProgressMetricsTally& tally) {
  auto meter = EngineMeter();
  auto done = meter.NewInt64UpDownCounter("file_transfer_done_cnt");
  auto size = meter.NewInt64UpDownCounter("file_transfer_Size");  // keep this spelling
  auto speed = meter.NewInt64UpDownCounter("file_transfer_speed");
  auto failed = meter.NewInt64UpDownCounter("file_transfer_failed_cnt");
  auto queue = meter.NewInt64UpDownCounter("evt_queue");
  const Attributes base = ContextAttrs(ctx);
  const auto one = [&](bool isUpload, const ProgressMetricsTally::Values& now) {
    // A fresh tally starts at zero, so the first tick adds the full values. With queue lengths 5,
    // 5 and 1 the ticks add 5, 0 and -4, and the sum ends at 1; such negative steps are why these
    // are up-down counters.
    const auto before = tally.Swap(isUpload, now);
    Attributes attrs = base;
    attrs.push_back(StringAttr("direction", isUpload ? "upload" : "download"));
    done.Add(now.transferredCnt - before.transferredCnt, attrs);
    size.Add(now.transferredSize - before.transferredSize, attrs);
    speed.Add(now.speed - before.speed, attrs);
    failed.Add(now.failedTaskCnt - before.failedTaskCnt, attrs);
    queue.Add(now.queueLength - before.queueLength, attrs);
  };
  one(true, upload);
  one(false, download);
}

}  // namespace sylvane::syncenginemetrics
