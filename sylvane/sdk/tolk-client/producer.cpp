#include "sylvane/sdk/tolk-client/producer.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {

using ::sylvane::tolk::TOLKCredential;

namespace producer_detail {

struct Queued {
  std::string topic;
  std::string line;
  runtime::SysTime time;
  runtime::SteadyTime at;
  std::uint64_t seq = 0;  // order of Ship: the queue is kept in it, oldest first
};

inline std::size_t Cost(const Queued& q) { return q.line.size() + q.topic.size() + sizeof(Queued); }

// What a client is made for: a change of any of these makes a new one.
struct Target {
  std::string endpoint, project, store;
  bool operator==(const Target&) const = default;
};

// Whether a put failed for a reason that passes: no answer at all (the
// connection refused or reset, a time-out), a 5xx or a 429, also when the
// request path's own retries ran out on one.
bool ProducerTransient(const clienterror::Error& err) {
  if (err.Is(kettu::ErrTransport)) return true;
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    int code = -1;
    if (const Error* s = AsServiceError(e)) code = s->HTTPCode;
    if (const BadResponseError* b = AsBadResponse(e)) code = b->HTTPCode;
    if (code == 429 || (code >= 500 && code <= 599)) return true;
  }
  return false;
}

// The wait after the n-th unreachable put in a row: RetryWait, doubled each
// time, at most MaxRetryWait.
runtime::Duration ProducerBackoff(const ProducerConfig& cfg, std::uint32_t n) {
  runtime::Duration wait = cfg.RetryWait;
  for (std::uint32_t i = 1; i < n && wait < cfg.MaxRetryWait; ++i) wait *= 2;
  return std::min(wait, cfg.MaxRetryWait);
}

enum class SendOutcome { kSent, kGivenUp, kKept };

}  // namespace producer_detail

using producer_detail::Cost;
using producer_detail::ProducerBackoff;
using producer_detail::ProducerTransient;
using producer_detail::Queued;
using producer_detail::SendOutcome;
using producer_detail::Target;

Log RecordToLog(std::string_view line, runtime::SysTime time) {
  Log log;
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  log.Time = static_cast<std::uint32_t>(secs.count());
  log.TimeNs = static_cast<std::uint32_t>((since - secs).count());
  auto doc = nlohmann::ordered_json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    log.Contents.push_back({"content", std::string(line), {}});
    return log;
  }
  log.Contents.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    log.Contents.push_back({it.key(), v.is_string() ? v.get<std::string>() : v.dump(), {}});
  }
  return log;
}

UpdateTokenFunction UpdateStsTokenFrom(std::function<std::optional<TOLKCredential>()> get) {
  return [get = std::move(get)]() -> clienterror::Result<TokenResult> {
    auto c = get ? get() : std::nullopt;
    if (!c) return std::unexpected(clienterror::Plain("no log-service credential"));
    return TokenResult{c->accessKeyID, c->accessKeySecret, c->securityToken, c->expiration.ToSys()};
  };
}

struct Producer::State : std::enable_shared_from_this<Producer::State> {
  explicit State(ProducerConfig c) : cfg(std::move(c)) {
    if (!cfg.clock) cfg.clock = runtime::SystemClock();
  }

  ProducerConfig cfg;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> queue;
  std::size_t bytes = 0;
  bool closing = false;
  bool stop = false;  // past the close deadline: workers leave now
  int running = 0;    // workers not yet finished
  ProducerStats stats;
  std::uint64_t next_seq = 0;     // of the next record shipped
  std::uint32_t unreachable = 0;  // puts in a row that found the service unreachable
  runtime::SteadyTime resume_at;  // no put before this while it is unreachable

  std::mutex client_mu;
  std::shared_ptr<ClientInterface> client;
  Target target;
  std::string key_id, key_secret;
  std::string unusable;  // the last reason a credential was refused, logged once

  bool Ready(runtime::SteadyTime now) const {
    if (queue.empty()) return false;
    if (closing) return true;
    return queue.size() >= cfg.MaxGroupLogs || bytes >= cfg.MaxGroupBytes || now >= queue.front().at + cfg.Linger;
  }

  // Waits on the clock until `when` or until pred holds; the lock is held on
  // return.
  template <class Pred>
  void WaitUntil(std::unique_lock<std::mutex>& lock, runtime::SteadyTime when, Pred pred) {
    if (pred() || cfg.clock->SteadyNow() >= when) return;
    auto fired = std::make_shared<bool>(false);
    // The timer holds the state: it may still run after Cancel missed it.
    const runtime::TimerId id = cfg.clock->ScheduleAt(when, [self = shared_from_this(), fired] {
      {
        std::lock_guard g(self->mu);
        *fired = true;
      }
      self->cv.notify_all();
    });
    cv.wait(lock, [&] { return *fired || pred(); });
    lock.unlock();
    cfg.clock->Cancel(id);
    lock.lock();
  }

  std::shared_ptr<ClientInterface> EnsureClient();
  std::shared_ptr<ClientInterface> MakeClient(const TOLKCredential& c);
  SendOutcome Send(const std::shared_ptr<ClientInterface>& client, const Target& t, LogGroup group);
  // Puts records whose group was not taken back in front of the queue, in
  // their order; past the bounds the oldest go, counted. The mutex is held.
  void RequeueLocked(std::vector<Queued>& batch, const std::vector<bool>& keep);
  void TrimLocked();
  void Work();
};

std::shared_ptr<ClientInterface> Producer::State::MakeClient(const TOLKCredential& c) {
  std::shared_ptr<ClientInterface> made;
  if (cfg.UpdateStsToken && cfg.StsTokenShutDown) {
    auto token = CreateTokenAutoUpdateClient(c.endpoint, cfg.UpdateStsToken, cfg.StsTokenShutDown, cfg.clock);
    if (token) {
      made = std::move(*token);
    } else {
      LogKV("warn", {"msg", "Failed to create ststoken client, use default client without ststoken.", "error",
                     token.error().Text()});
    }
  }
  if (!made) {
    auto plain = std::make_shared<Client>();
    plain->Endpoint = c.endpoint;
    plain->AccessKeyID = c.accessKeyID;
    plain->AccessKeySecret = c.accessKeySecret;
    plain->clock = cfg.clock;
    made = std::move(plain);
  }
  if (cfg.HTTPClient) made->SetHTTPClient(cfg.HTTPClient);
  if (!cfg.UserAgent.empty()) made->SetUserAgent(cfg.UserAgent);
  return made;
}

std::shared_ptr<ClientInterface> Producer::State::EnsureClient() {
  std::lock_guard lock(client_mu);
  std::optional<TOLKCredential> cred = cfg.Credentials ? cfg.Credentials->GetCredential() : std::nullopt;
  if (!cred) return client;  // a client made earlier keeps going
  std::string why;
  if (cred->endpoint.empty()) why = "credential without endpoint";
  if (cred->expiration.ToSys() <= cfg.clock->Now()) why = "credential expired";
  if (cred->project.empty() || cred->logStore.empty()) why = "credential without project or log store";
  if (!why.empty()) {
    if (why != unusable) LogKV("warn", {"msg", "log shipping waits for a usable credential", "error", why});
    unusable = why;
    return client;
  }
  unusable.clear();
  const Target want{cred->endpoint, cred->project, cred->logStore};
  if (client && want == target) {
    // A plain client has no refresh of its own: give it the new keys.
    if (!(cfg.UpdateStsToken && cfg.StsTokenShutDown) &&
        (cred->accessKeyID != key_id || cred->accessKeySecret != key_secret)) {
      client->ResetAccessKeyToken(cred->accessKeyID, cred->accessKeySecret, "");
      key_id = cred->accessKeyID;
      key_secret = cred->accessKeySecret;
    }
    return client;
  }
  if (client) (void)client->Close();
  client = MakeClient(*cred);
  target = want;
  key_id = cred->accessKeyID;
  key_secret = cred->accessKeySecret;
  {
    std::lock_guard g(mu);
    ++stats.clients_made;
  }
  return client;
}

SendOutcome Producer::State::Send(const std::shared_ptr<ClientInterface>& c, const Target& t, LogGroup group) {
  const std::uint64_t n = group.Logs.size();
  for (int attempt = 1;; ++attempt) {
    auto err = c->PostLogStoreLogs(t.project, t.store, group, std::nullopt);
    std::unique_lock lock(mu);
    if (!err) {
      stats.sent += n;
      unreachable = 0;
      return SendOutcome::kSent;
    }
    if (ProducerTransient(err)) {
      // The group waits in the queue until the service answers; closing,
      // the tries come closer so that they fit in the close time-out.
      stats.retried += n;
      ++unreachable;
      const runtime::Duration wait = closing ? cfg.RetryWait : ProducerBackoff(cfg, unreachable);
      resume_at = runtime::AddSaturating(cfg.clock->SteadyNow(), wait);
      lock.unlock();
      LogKV("warn", {"msg", "log service unreachable, the group waits", "error", err.Text(), "logs", std::to_string(n),
                     "wait_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
      return SendOutcome::kKept;
    }
    if (attempt >= cfg.MaxAttempts || stop) {
      stats.failed += n;
      lock.unlock();
      LogKV("warn", {"msg", "log group dropped", "error", err.Text(), "logs", std::to_string(n)});
      return SendOutcome::kGivenUp;
    }
    lock.unlock();
    LogKV("warn", {"msg", "put logs failed, retrying", "error", err.Text(), "attempt", std::to_string(attempt)});
    lock.lock();
    WaitUntil(lock, runtime::AddSaturating(cfg.clock->SteadyNow(), cfg.RetryWait), [&] { return stop; });
  }
}

void Producer::State::TrimLocked() {
  while (queue.size() > cfg.MaxQueueRecords || (bytes > cfg.MaxQueueBytes && queue.size() > 1)) {
    bytes -= Cost(queue.front());
    queue.pop_front();
    ++stats.dropped;
  }
}

void Producer::State::RequeueLocked(std::vector<Queued>& batch, const std::vector<bool>& keep) {
  for (std::size_t i = batch.size(); i-- > 0;) {
    if (!keep[i]) continue;
    bytes += Cost(batch[i]);
    queue.push_front(std::move(batch[i]));
  }
  // Another worker's batch, newer than this one, may have come back first:
  // keep the queue in shipping order so that the oldest go first.
  const auto by_seq = [](const Queued& a, const Queued& b) { return a.seq < b.seq; };
  if (!std::is_sorted(queue.begin(), queue.end(), by_seq)) std::stable_sort(queue.begin(), queue.end(), by_seq);
  TrimLocked();
}

void Producer::State::Work() {
  std::unique_lock lock(mu);
  for (;;) {
    // Idle until something is queued, then give the oldest record its linger.
    cv.wait(lock, [&] { return stop || closing || !queue.empty(); });
    if (stop || (closing && queue.empty())) break;
    // The service was unreachable: wait out the back-off (Close shortens it).
    if (unreachable > 0 && cfg.clock->SteadyNow() < resume_at) {
      WaitUntil(lock, resume_at, [&] { return stop || cfg.clock->SteadyNow() >= resume_at; });
      continue;
    }
    if (!Ready(cfg.clock->SteadyNow())) {
      WaitUntil(lock, queue.front().at + cfg.Linger, [&] { return stop || closing || Ready(cfg.clock->SteadyNow()); });
      continue;
    }
    lock.unlock();
    auto c = EnsureClient();
    Target t;
    {
      std::lock_guard g(client_mu);
      t = target;
    }
    lock.lock();
    if (!c) {
      WaitUntil(lock, runtime::AddSaturating(cfg.clock->SteadyNow(), cfg.CredentialWait), [&] { return stop; });
      continue;
    }
    // Take one group's worth from the front, then split it by logger.
    std::vector<Queued> batch;
    std::size_t batch_bytes = 0;
    while (!queue.empty() && batch.size() < cfg.MaxGroupLogs) {
      const std::size_t cost = Cost(queue.front());
      if (!batch.empty() && batch_bytes + cost > cfg.MaxGroupBytes) break;
      batch_bytes += cost;
      bytes -= cost;
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    lock.unlock();
    std::map<std::string, std::pair<LogGroup, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& [g, members] = groups[batch[i].topic];
      g.Logs.push_back(RecordToLog(batch[i].line, batch[i].time));
      members.push_back(i);
    }
    std::vector<bool> keep(batch.size(), false);
    bool unreached = false;
    for (auto& [topic, entry] : groups) {
      auto& [g, members] = entry;
      if (!unreached) {
        g.Topic = topic;
        g.Source = cfg.Source;
        for (const auto& [k, v] : cfg.Tags) g.LogTags.push_back({k, v, {}});
        unreached = Send(c, t, std::move(g)) == SendOutcome::kKept;
      }
      // Once the service is unreachable the groups after it wait too.
      if (unreached) {
        for (std::size_t i : members) keep[i] = true;
      }
    }
    lock.lock();
    if (unreached) RequeueLocked(batch, keep);
  }
  --running;
  cv.notify_all();
}

Producer::Producer(ProducerConfig config) : s_(std::make_shared<State>(std::move(config))) {}

Producer::~Producer() { Close(); }

void Producer::Ship(std::string_view logger, std::string_view line) {
  State& s = *s_;
  Queued q{std::string(logger), std::string(line), s.cfg.clock->Now(), s.cfg.clock->SteadyNow(), 0};
  const std::size_t cost = Cost(q);
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) {
      ++s.stats.dropped;
      return;
    }
    q.seq = s.next_seq++;
    wake = s.queue.empty();
    const bool below = s.queue.size() < s.cfg.MaxGroupLogs && s.bytes < s.cfg.MaxGroupBytes;
    s.queue.push_back(std::move(q));
    s.bytes += cost;
    s.TrimLocked();
    // Only the record that makes a group full wakes the workers: a full
    // queue during an outage must not wake them for every record.
    wake = wake || (below && (s.queue.size() >= s.cfg.MaxGroupLogs || s.bytes >= s.cfg.MaxGroupBytes));
  }
  if (wake) s.cv.notify_all();
}

void Producer::Close() {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return;
  }
  // With no client and no credential nothing could go out: leave at once.
  bool can_send = false;
  {
    std::lock_guard g(s.client_mu);
    can_send = s.client != nullptr;
  }
  if (!can_send) can_send = s.EnsureClient() != nullptr;
  {
    std::unique_lock lock(s.mu);
    if (s.closing) return;
    s.closing = true;
    // Records written while the service was unreachable go now, tried
    // again RetryWait apart until the close time-out.
    s.resume_at = s.cfg.clock->SteadyNow();
    s.cv.notify_all();
    const runtime::SteadyTime deadline =
        runtime::AddSaturating(s.cfg.clock->SteadyNow(), can_send ? s.cfg.CloseTimeout : runtime::Duration::zero());
    s.WaitUntil(lock, deadline, [&] { return s.running == 0; });
    s.stop = true;
    s.stats.dropped += s.queue.size();
    s.queue.clear();
    s.bytes = 0;
    s.cv.notify_all();
  }
  for (auto& w : workers_) w.Join();
  {
    // A group a worker still held when the deadline came went back to the
    // queue as the worker left: it is given up too, and counted.
    std::lock_guard lock(s.mu);
    s.stats.dropped += s.queue.size();
    s.queue.clear();
    s.bytes = 0;
  }
  std::shared_ptr<ClientInterface> c;
  {
    std::lock_guard g(s.client_mu);
    c = std::move(s.client);
  }
  if (c) (void)c->Close();
  if (s.cfg.StsTokenShutDown) {
    s.cfg.StsTokenShutDown->Close();
    LogKV("info", {"msg", "producer closed ststoken"});
  }
}

ProducerStats Producer::Stats() const {
  std::lock_guard lock(s_->mu);
  ProducerStats out = s_->stats;
  out.queued = s_->queue.size();
  out.queued_bytes = s_->bytes;
  return out;
}

std::shared_ptr<Producer> InitProducer(ProducerConfig config) {
  std::shared_ptr<Producer> p(new Producer(std::move(config)));
  const int n = std::max(1, p->s_->cfg.IOWorkers);
  p->s_->running = n;
  for (int i = 0; i < n; ++i) {
    p->workers_.emplace_back("tolk-producer-" + std::to_string(i), [s = p->s_] { s->Work(); });
  }
  return p;
}

}  // namespace sylvane::sdk::tolk
