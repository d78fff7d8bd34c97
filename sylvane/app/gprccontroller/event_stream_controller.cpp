#include "sylvane/app/gprccontroller/event_stream_controller.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/common/eventbus/event_bus.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/infra/hardwareutil/host/host_info.h"
#include "sylvane/metrics/grpcmetrics/grpc_metrics.h"
#include "sylvane/proto/event_stream.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

constexpr runtime::Duration kDefaultKeepAlivePeriod = std::chrono::seconds(60);
constexpr runtime::Duration kSendInterval = std::chrono::seconds(1);
constexpr runtime::Duration kExitDelay = std::chrono::seconds(3);
constexpr std::size_t kErrorQueueSize = 100;

void ExitForReal(const log::Logger& logger, std::string_view fatal_event) {
  if (!fatal_event.empty()) logger.Fatalf(fatal_event);
  (void)logger.Flush();
  (void)log::GetDefaultLogger().Flush();
  ::_exit(1);
}

// What the receiver and the sender of one KeepAlive stream share.
struct KeepAliveShared {
  std::atomic<bool> hibernated{false};
  std::mutex idsMu;
  std::string domainID, userID;

  std::pair<std::string, std::string> Ids() {
    std::lock_guard l(idsMu);
    return {domainID, userID};
  }
};

void KeepAliveSender(KeepAliveStream& stream, const runtime::Context& ctx, KeepAliveShared& shared,
                     const log::Logger& logger) {
  runtime::Clock& clock = ctx.GetClock();
  proto::KeepAliveResponse normal;
  normal.set_status("normal");
  try {
    if (!stream.Write(normal)) {
      logger.Errorf("SendKeepAliveError", log::Error(clienterror::Plain("the stream is gone")));
    }
    // Wall time sees a machine that slept; the steady clock would not.
    runtime::SysTime lastSendTime = clock.Now();
    while (!ctx.IsDone()) {
      const auto now = clock.Now();
      if (lastSendTime + 2 * kSendInterval < now) {
        auto [d, u] = shared.Ids();
        metrics::grpcmetrics::SystemHibernateCntMetrics(d, u);
        shared.hibernated.store(true);
      }
      lastSendTime = now;
      if (!stream.Write(normal)) {
        logger.Errorf("SendEventInfoListError", log::Error(clienterror::Plain("the stream is gone")));
      }
      if (!runtime::SleepFor(ctx, kSendInterval)) break;
    }
    logger.Infof("KeepAliveSendExist");
  } catch (const std::exception& e) {
    logger.Errorf("KeepAlivePanic", log::StackSkip("StackTrace", 0), log::String("Error", e.what()));
  }
}

}  // namespace

EventStreamController::EventStreamController(NotifyOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = runtime::SystemClock();
  if (o_.buses == nullptr) o_.buses = &factory::ProcessEventBusFactory();
  if (!o_.exitProcess) o_.exitProcess = ExitForReal;
  if (!o_.stopping) o_.stopping = runtime::Context::Background(o_.clock);
  if (!o_.hostInfo) {
    o_.hostInfo = []() -> clienterror::Result<std::string> {
      SYLVANE_TRY(auto info, hardwareutil::host::GetLocalHostInfo(runtime::Context::Background()));
      return info.OS + " " + info.PlatformVersion + "," + info.Hostname;
    };
  }
}

void EventStreamController::KeepAlive(KeepAliveStream& stream) const {
  log::Logger logger = log::GetDefaultLogger();
  if (auto host = o_.hostInfo()) logger = logger.With(log::String("HostInfo", *host));
  logger.Infof("KeepAliveStreamCreate");

  KeepAliveShared shared;
  auto senderCtx = runtime::WithCancel(runtime::Context::Background(o_.clock));
  runtime::Duration period = kDefaultKeepAlivePeriod;
  runtime::Ticker expiry(o_.clock, period);  // one run-out at most stays pending
  runtime::Thread sender("keepalive-send", [&] { KeepAliveSender(stream, senderCtx.ctx, shared, logger); });
  struct StopSender {
    runtime::CancelableContext& ctx;
    runtime::Thread& thread;
    runtime::Ticker& ticker;
    ~StopSender() {
      ticker.Stop();
      ctx.cancel();
      thread.Join();
    }
  } stopSender{senderCtx, sender, expiry};

  for (;;) {
    if (stream.IsCancelled()) {
      logger.Infof("KeepAliveRecvExit");
      return;
    }
    if (expiry.C().TryReceive()) {
      if (shared.hibernated.exchange(false)) {
        auto [d, u] = shared.Ids();
        metrics::grpcmetrics::SystemHibernateCntMetrics(d, u);
        logger.Warnf("HibernatedOccurred");
        continue;
      }
      o_.exitProcess(logger, "KeepAliveTimeout");
      return;
    }
    proto::KeepAliveRequest req;
    if (!stream.Read(&req)) {
      auto [d, u] = shared.Ids();
      metrics::grpcmetrics::KeepaliveExitMetrics(d, u);
      logger.Errorf("KeepaliveStreamRecvEOF");
      // The server's ordered stop cuts the stream too: that stop ends the
      // process, with its PID file removed.
      if (!runtime::SleepFor(*o_.stopping, kExitDelay)) {
        logger.Infof("KeepAliveRecvExit");
        return;
      }
      o_.exitProcess(logger, "");
      return;
    }
    {
      std::lock_guard l(shared.idsMu);
      shared.domainID = req.domainid();
      shared.userID = req.userid();
    }
    // Only a longer period than the default counts; it never falls back.
    if (std::chrono::seconds(req.timeout()) > kDefaultKeepAlivePeriod) period = std::chrono::seconds(req.timeout());
    expiry.Reset(period);
  }
}

clienterror::Error EventStreamController::ErrorNotify(const proto::ErrorEventRequest& req,
                                                      ErrorEventStream& stream) const {
  const std::uint32_t seconds = req.notifyduration() == 0 ? 1 : req.notifyduration();
  runtime::Channel<proto::ErrorEventInfo> queue(kErrorQueueSize);
  auto handlerCtx = runtime::WithCancel(runtime::Context::Background(o_.clock));
  runtime::Ticker interval(o_.clock, std::chrono::seconds(seconds));
  auto bus = o_.buses->GetEventBus(req.domainid(), req.userid());
  auto handler = eventbus::MakeHandler([queue, ctx = handlerCtx.ctx](const std::any& payload) mutable {
    const auto* stopped = std::any_cast<entity::SyncMapping>(&payload);
    if (stopped == nullptr) return;
    entity::SyncMapping m = *stopped;
    const std::string id = m.GetID();
    log::Infof("EngineAbnormalStop", log::String("SyncMappingID", id), log::String("StopReason", m.StopReason));
    proto::ErrorEventInfo info;
    info.set_errorpriority(1);
    info.set_errorcategory("SyncEngine");
    info.set_errorcode("EngineAbnormalStop");
    info.set_errormessage(m.StopReason);
    // Waits while 100 are queued; a stream that ended drops it.
    (void)queue.Send(ctx, std::move(info));
  });
  (void)bus->SubscribeAsync(factory::kEngineAbnormalStop, handler, false);
  struct End {
    std::shared_ptr<eventbus::EventBus> bus;
    eventbus::Handler handler;
    runtime::CancelableContext& ctx;
    runtime::Channel<proto::ErrorEventInfo>& queue;
    runtime::Ticker& interval;
    ~End() {
      (void)bus->Unsubscribe(factory::kEngineAbnormalStop, handler);
      ctx.cancel();
      queue.Close();
      interval.Stop();
    }
  } end{bus, handler, handlerCtx, queue, interval};

  try {
    std::vector<proto::ErrorEventInfo> collected;
    for (;;) {
      bool tick = false;
      runtime::Select sel;
      sel.Receive(queue,
                  [&](std::expected<proto::ErrorEventInfo, runtime::ChanError> e) {
                    if (e) collected.push_back(std::move(*e));
                  })
          .Receive(interval.C(), [&](std::expected<runtime::SysTime, runtime::ChanError>) { tick = true; });
      sel.Wait();
      if (!tick) continue;
      if (stream.IsCancelled()) return {};
      // What was queued before the tick belongs to this batch.
      while (auto more = queue.TryReceive()) collected.push_back(std::move(*more));
      if (collected.empty()) continue;
      proto::ErrorEventResponse batch;
      for (auto& e : collected) *batch.add_eventlist() = std::move(e);
      collected.clear();
      if (!stream.Write(batch)) return clienterror::Plain("the error event stream is gone");
    }
  } catch (const std::exception& e) {
    log::Errorf("ErrorNotifyPanic", log::StackSkip("StackTrace", 0), log::String("Error", e.what()));
    return {};
  }
}

}  // namespace sylvane::app::gprccontroller
