#pragma once

// The log producer: the shipping sink of the log factory. Records wait in a
// bounded queue (32 MB or 50,000 records; the oldest are dropped and counted
// when full) and go out in log groups, one per logger (Topic), after 2 s or
// at 4,096 logs or 3 MB, through two I/O workers. A group the service cannot
// be reached for (no answer, a 5xx or a 429) goes back in front of the
// queue, within its bounds, and the workers wait (1 s, doubled per failure
// in a row, at most 30 s) before the next put; any other refusal is tried 3
// times, 1 s apart, then dropped and counted.
// The log-service client is made at the first usable credential and made
// again when endpoint, project or log store change; until then nothing is
// sent and the queue stays bounded. Close flushes for at most 2 s (while the
// service is unreachable, trying again every RetryWait). Waits run
// on the injected clock. Ship and Stats are thread-safe; Close once, from
// the owner.
//
//   ProducerConfig cfg;
//   cfg.Credentials = cache;
//   cfg.UpdateStsToken = UpdateStsTokenFrom([cache] { return cache->Refresh(); });
//   cfg.StsTokenShutDown = std::make_shared<ShutdownSignal>();
//   auto producer = InitProducer(std::move(cfg));
//   factory_options.shipping = producer;   // ... at exit: producer->Close();

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/tolk/credential.h"
#include "sylvane/common/tolk/shipping.h"
#include "sylvane/sdk/tolk-client/client_interface.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

namespace sylvane::sdk::tolk {

struct ProducerConfig {
  // Endpoint, project, log store and keys of the shipping client.
  std::shared_ptr<::sylvane::tolk::CredentialProvider> Credentials;
  // Both set: the token-refreshing client; else a plain client.
  UpdateTokenFunction UpdateStsToken;
  std::shared_ptr<ShutdownSignal> StsTokenShutDown;
  std::shared_ptr<const HttpClient> HTTPClient;           // set on the client only when set
  std::string UserAgent;                                  // likewise
  std::vector<std::pair<std::string, std::string>> Tags;  // LogTags of every group
  std::string Source;                                     // the host name

  std::size_t MaxQueueBytes = std::size_t{32} << 20;
  std::size_t MaxQueueRecords = 50000;
  runtime::Duration Linger = std::chrono::seconds(2);
  std::size_t MaxGroupLogs = 4096;
  std::size_t MaxGroupBytes = std::size_t{3} << 20;
  int IOWorkers = 2;
  int MaxAttempts = 3;  // puts of a group the service refused for good
  runtime::Duration RetryWait = std::chrono::seconds(1);
  runtime::Duration MaxRetryWait = std::chrono::seconds(30);  // the back-off's cap while unreachable
  // How long a worker waits before asking again while no credential can be had.
  runtime::Duration CredentialWait = std::chrono::seconds(2);
  runtime::Duration CloseTimeout = std::chrono::seconds(2);
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
};

struct ProducerStats {
  std::uint64_t queued = 0;  // records waiting now
  std::size_t queued_bytes = 0;
  std::uint64_t dropped = 0;  // pushed out of a full queue, or left at close
  std::uint64_t failed = 0;   // given up after the last put attempt
  std::uint64_t sent = 0;     // in groups the service took
  // In groups kept in the queue after the service could not be reached (a
  // record counts once per such put).
  std::uint64_t retried = 0;
  std::uint64_t clients_made = 0;
};

// A record as the service stores it: Time in seconds, TimeNs the
// nanoseconds within that second, one content per top-level key of the JSON
// line in its order (texts as they are, other values as compact JSON).
Log RecordToLog(std::string_view line, runtime::SysTime time);

// The token function over a credential source: no credential is an error.
UpdateTokenFunction UpdateStsTokenFrom(std::function<std::optional<::sylvane::tolk::TOLKCredential>()> get);

class Producer final : public ::sylvane::tolk::ShippingSink {
 public:
  ~Producer() override;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Never blocks on the network or a credential.
  void Ship(std::string_view logger, std::string_view line) override;
  // Stops taking records, sends what is queued for at most CloseTimeout
  // (not at all while no credential can be had),
  // drops (and counts) the rest, then closes the token client's shutdown
  // signal. Later calls do nothing.
  void Close();
  ProducerStats Stats() const;

  struct State;

 private:
  friend std::shared_ptr<Producer> InitProducer(ProducerConfig config);
  explicit Producer(ProducerConfig config);
  std::shared_ptr<State> s_;
  std::vector<runtime::Thread> workers_;  // last: they run on s_
};

// Starts the producer and its I/O workers; the client comes with the first
// credential.
std::shared_ptr<Producer> InitProducer(ProducerConfig config);

}  // namespace sylvane::sdk::tolk
