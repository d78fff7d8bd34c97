// Thread stress of the whole download stack behind the read-through
// callbacks: several players open, read, seek, interrupt and close the same
// and different URLs (plain files and an HLS set) served by nginx at once,
// also with the cache in memory only, while a player thread sends
// pause/resume and seek notices, aborts inputs and changes task count and
// flow-control settings. Afterwards every call has returned, no thread of the
// stack is left running, and a fresh open reads every file byte for byte
// (every HLS packet as a direct read gives it).
//
// STRESS_ITERATIONS (default 6) sets the sessions per player; the seed is
// printed and STRESS_SEED replays one.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/net/net_request_stop_helper.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/task_queue_helper.h"
#include "ostreo/turbo/velora_env.h"
#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

int64_t NowMs() { return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count(); }

// Threads of this process, with their names for a failure message.
std::vector<std::string> ProcessThreads() {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = ReadWholeFile(entry.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

// Threads doing work for the stack: idle loopers kept for reuse and idle
// workers of the two process-wide pools wait to be reused or expire by
// themselves, so they do not count.
struct StackThreads {
  size_t busy = 0;
  size_t usedLoopers = 0;
  std::vector<std::string> names;
};

StackThreads CountStackThreads() {
  auto& helper = turbo::TaskQueueHelper::getInstance();
  StackThreads out;
  const size_t idle = helper.idleLooperCount() + net::qo::NetRequestStopHelper::threadPool().idleWorkerCount() +
                      velora::VeloraEnv::threadPool().idleWorkerCount();
  out.names = ProcessThreads();
  out.busy = out.names.size() > idle ? out.names.size() - idle : 0;
  out.usedLoopers = helper.usedLooperCount();
  return out;
}

// Waits (bounded) until the stack is back to `before`; the count then.
StackThreads StackThreadsSettledTo(const StackThreads& before) {
  const auto deadline = Clock::now() + seconds(10);
  auto now = CountStackThreads();
  while ((now.busy > before.busy || now.usedLoopers > before.usedLoopers) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    now = CountStackThreads();
  }
  return now;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// One player: its stream (interrupt flag, settings, the observer that carries
// player messages) and the interrupt record its inputs are opened with. The
// record's address is the stream's identity for the stack, so it never moves.
struct Player {
  Player() {
    stream->source->settings = std::make_shared<velora::VeloraSettings>();
    // A read waits at most 2 s for bytes, then reports a time-out.
    stream->source->settings->set("vl_cache_rw_time", "2000000");
    interrupt.callback = [](void* opaque) {
      return static_cast<velora::demuxtest::FakeStream*>(opaque)->interrupted.load() ? 1 : 0;
    };
    interrupt.opaque = stream.get();
    r2::FFmpegMediaStream::registerInterruptCallback(&interrupt, stream);
  }
  ~Player() { r2::FFmpegMediaStream::unregisterInterruptCallback(&interrupt); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Every call into the stack is bracketed, so a watchdog can see one that
  // does not return.
  template <typename F>
  auto call(const char* name, F&& f) {
    op.store(name);
    const int64_t start = NowMs();
    busySinceMs.store(start);
    auto result = f();
    busySinceMs.store(-1);
    const int64_t took = NowMs() - start;
    if (took > slowestMs) {
      slowestMs = took;
      slowestOp = name;
    }
    return result;
  }

  // Aborts the HLS input the player has open, if any, and its reads.
  // Both under one lock, so that an abort meant for one input never lands on
  // the next one while its session believes it ran its course.
  void abort() {
    std::lock_guard guard(inputMutex);
    stream->interrupted = true;
    if (input != nullptr) input->abort();
  }
  void setInput(velora::ReadThroughInput* open) {
    std::lock_guard guard(inputMutex);
    if (open != nullptr) stream->interrupted = false;
    input = open;
  }

  std::shared_ptr<velora::demuxtest::FakeStream> stream = std::make_shared<velora::demuxtest::FakeStream>();
  AVIOInterruptCB interrupt{};
  std::atomic<int64_t> busySinceMs{-1};
  std::atomic<const char*> op{""};
  // The player's own thread only.
  int64_t slowestMs = 0;
  const char* slowestOp = "";
  std::mutex inputMutex;
  velora::ReadThroughInput* input = nullptr;  // under inputMutex
};

// One demuxed packet's identity and a digest of its bytes.
using PacketKey = std::tuple<int, int64_t, int64_t>;

uint64_t Digest(const uint8_t* data, int size) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// The HLS set's packets as a direct read of its files gives them.
struct HlsReference {
  std::vector<std::pair<PacketKey, uint64_t>> sequence;
  std::map<PacketKey, uint64_t> byKey;
};

struct Resource {
  std::string url;
  const std::string* body = nullptr;
};

class DownloadStressTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    bodies = new std::vector<std::string>();
    std::vector<std::pair<std::string, std::string>> files;
    // Four plain files, one shared by most players, and a small throttled
    // one (about 2 s at nginx's limit) whose reads block for the bytes.
    for (int i = 0; i < 4; ++i) bodies->push_back(netpeer::PatternBytes((1 + i) << 20, 40 + i));
    bodies->push_back(netpeer::PatternBytes(160 << 10, 50));
    for (int i = 0; i < 4; ++i) files.emplace_back("v/f" + std::to_string(i) + ".bin", (*bodies)[i]);
    files.emplace_back("slow/s.bin", bodies->back());
    // Four seconds of video and audio in half-second segments.
    hlsSet = new netpeer::TempDir();
    netpeer::RunOrThrow("cd '" + hlsSet->path() +
                        "' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
                        "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 -c:v libx264 -preset ultrafast "
                        "-g 5 -c:a aac -ac 1 -f hls -hls_time 0.5 -hls_list_size 0 index.m3u8");
    for (const auto& entry : std::filesystem::directory_iterator(hlsSet->path())) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("h/" + name, hlsSet->Read(name));
    }
    hls = new HlsReference();
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, hlsSet->File("index.m3u8").c_str(), nullptr, nullptr) == 0) {
      avformat_find_stream_info(context, nullptr);
      AVPacket* packet = av_packet_alloc();
      while (av_read_frame(context, packet) >= 0) {
        const PacketKey key{packet->stream_index, packet->pts, packet->dts};
        const uint64_t digest = Digest(packet->data, packet->size);
        hls->sequence.emplace_back(key, digest);
        hls->byKey.emplace(key, digest);
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
      avformat_close_input(&context);
    }
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete hls;
    delete hlsSet;
    delete bodies;
  }

  void SetUp() override {
    RealStackFixture::SetUp();
    if (HasFatalFailure()) return;
    seed_ = static_cast<uint32_t>(EnvInt("STRESS_SEED", static_cast<int>(std::random_device()() & 0x7fffffff)));
    iterations_ = std::max(1, EnvInt("STRESS_ITERATIONS", 6));
    std::printf("seed %u, %d iterations (STRESS_SEED, STRESS_ITERATIONS)\n", seed_, iterations_);
    for (int i = 0; i < 4; ++i) resources_.push_back({nginx->url("/v/f" + std::to_string(i) + ".bin"), &(*bodies)[i]});
    resources_.push_back({nginx->url("/slow/s.bin"), &bodies->back()});
  }

  // Opens, reads `bytes` from `position` and closes on a player of its own;
  // the bytes read, or "" after an error.
  std::string ReadRange(const Resource& r, int64_t position, int64_t bytes) {
    Player player;
    void* slot = nullptr;
    AVDictionary* options = nullptr;
    std::string got;
    const auto deadline = Clock::now() + seconds(20);
    if (velora::DLDataSourceBridge::DLOpen(&slot, r.url.c_str(), 0, &options, &player.interrupt) == 0 &&
        velora::DLDataSourceBridge::DLSeek(&slot, position, SEEK_SET) == position) {
      std::vector<uint8_t> buffer(65536);
      while (static_cast<int64_t>(got.size()) < bytes && Clock::now() < deadline) {
        const int want = static_cast<int>(std::min<int64_t>(buffer.size(), bytes - static_cast<int64_t>(got.size())));
        const int n = velora::DLDataSourceBridge::DLRead(&slot, buffer.data(), want);
        if (n == kDLReadTimeout) continue;
        if (n <= 0) break;
        got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
      }
    }
    velora::DLDataSourceBridge::DLClose(&slot);
    return got;
  }

  // Warms the process-wide parts of the stack (loopers, the request layer,
  // the cache cleaner) so that the thread count before the stress is the one
  // the stack keeps for good.
  StackThreads WarmedStackThreads() {
    EXPECT_EQ(ReadRange(resources_[3], 0, 4096), resources_[3].body->substr(0, 4096));
    // The warm-up's own tasks wind down shortly after its close.
    auto count = CountStackThreads();
    for (int quiet = 0, round = 0; quiet < 10 && round < 150; ++round) {
      std::this_thread::sleep_for(milliseconds(20));
      const auto now = CountStackThreads();
      quiet = now.busy == count.busy && now.usedLoopers == count.usedLoopers ? quiet + 1 : 0;
      count = now;
    }
    return count;
  }

  // The end of a run over the plain files: no call hung, every byte read
  // matched, the stack's threads settled and the files read back whole.
  void ExpectPlainRunEnded(bool ok, const std::string& hung, int64_t bytesChecked, int mismatches,
                           const StackThreads& before) {
    ASSERT_TRUE(ok) << hung << ", seed " << seed_;
    EXPECT_EQ(mismatches, 0) << "seed " << seed_;
    EXPECT_GT(bytesChecked, 0);
    ExpectStackThreadsBackTo(before);
    ExpectFilesReadBack();
  }

  // No busy thread or looper in use beyond those before the stress.
  void ExpectStackThreadsBackTo(const StackThreads& before) {
    const auto after = StackThreadsSettledTo(before);
    EXPECT_LE(after.busy, before.busy) << Joined(after.names);
    EXPECT_LE(after.usedLoopers, before.usedLoopers);
  }

  // After the stress: each file read whole through a fresh open matches it,
  // and its cache entry then holds the same bytes.
  void ExpectFilesReadBack() {
    for (const auto& r : resources_) {
      const auto got = ReadRange(r, 0, static_cast<int64_t>(r.body->size()));
      EXPECT_EQ(got.size(), r.body->size()) << r.url;
      EXPECT_TRUE(got == *r.body) << r.url;
      std::string cached;
      if (EntryComplete(r.url, &cached)) {
        EXPECT_TRUE(cached == *r.body) << r.url;
      }
    }
  }

  static std::vector<std::string>* bodies;
  static netpeer::TempDir* hlsSet;
  static HlsReference* hls;
  static netpeer::NginxPeer* nginx;
  uint32_t seed_ = 0;
  int iterations_ = 0;
  std::vector<Resource> resources_;
};

std::vector<std::string>* DownloadStressTest::bodies = nullptr;
netpeer::TempDir* DownloadStressTest::hlsSet = nullptr;
HlsReference* DownloadStressTest::hls = nullptr;
netpeer::NginxPeer* DownloadStressTest::nginx = nullptr;

// Runs the players' sessions and a player thread side by side, with a
// watchdog that fails the test (and interrupts everyone) when a call into the
// stack does not return in time.
class StressRun {
 public:
  using Session = std::function<void(int index, Player& player, std::mt19937& random)>;
  using Poke = std::function<void(std::vector<std::unique_ptr<Player>>& players, std::mt19937& random)>;

  StressRun(int playerCount, uint32_t seed) : seed_(seed) {
    for (int i = 0; i < playerCount; ++i) players_.push_back(std::make_unique<Player>());
  }

  // False when a call hung or the players did not finish in time.
  bool run(const Session& session, const Poke& poke, int sessionsPerPlayer) {
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < static_cast<int>(players_.size()); ++i) {
      threads.emplace_back([&, i] {
        pthread_setname_np(pthread_self(), ("stress-" + std::to_string(i)).c_str());
        std::mt19937 random(seed_ + static_cast<uint32_t>(i));
        for (int s = 0; s < sessionsPerPlayer && !stop_; ++s) session(i, *players_[i], random);
        finished.fetch_add(1);
      });
    }
    std::thread playerThread([&] {
      pthread_setname_np(pthread_self(), "stress-poke");
      std::mt19937 random(seed_ ^ 0x5eedu);
      while (finished.load() < static_cast<int>(players_.size()) && !stop_) {
        poke(players_, random);
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    // Watchdog: a call may wait for a read time-out (2 s) a few times over.
    constexpr int64_t kCallLimitMs = 15'000;
    const auto overall = Clock::now() + seconds(120);
    while (finished.load() < static_cast<int>(players_.size()) && Clock::now() < overall) {
      std::this_thread::sleep_for(milliseconds(50));
      for (auto& p : players_) {
        const int64_t since = p->busySinceMs.load();
        if (since >= 0 && NowMs() - since > kCallLimitMs && hung_.empty()) {
          hung_ = std::string(p->op.load()) + " did not return";
          stop_ = true;
        }
      }
      if (stop_) break;
    }
    const bool ok = !stop_ && finished.load() == static_cast<int>(players_.size());
    if (!ok && hung_.empty()) hung_ = "players did not finish in time";
    if (!ok) {
      // Interrupt every input so the threads can be joined; when even that
      // leaves one stuck, stopping here beats hanging the whole run.
      stop_ = true;
      for (auto& p : players_) p->stream->interrupted = true;
      const auto last = Clock::now() + seconds(30);
      while (finished.load() < static_cast<int>(players_.size()) && Clock::now() < last) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (finished.load() < static_cast<int>(players_.size())) {
        std::fprintf(stderr, "stress: %s, still stuck after interrupting, seed %u\n", hung_.c_str(), seed_);
        std::abort();
      }
    }
    for (auto& t : threads) t.join();
    playerThread.join();
    for (size_t i = 0; i < players_.size(); ++i) {
      std::printf("player %zu: slowest call %s, %lld ms\n", i, players_[i]->slowestOp,
                  static_cast<long long>(players_[i]->slowestMs));
    }
    // Players are not paused by the player thread any more.
    for (auto& p : players_) p->stream->interrupted = false;
    return ok;
  }

  const std::string& hung() const { return hung_; }
  std::vector<std::unique_ptr<Player>>& players() { return players_; }

 private:
  const uint32_t seed_;
  std::vector<std::unique_ptr<Player>> players_;
  std::atomic<bool> stop_{false};
  std::string hung_;
};

// One session: opens `r`, reads and seeks at random, and checks every byte
// read against the file; closes early at random, also right after the open
// while the first tasks are starting.
void RandomSession(Player& player, const Resource& r, std::mt19937& random, const std::string& cacheKey,
                   std::atomic<int64_t>& bytesChecked, std::atomic<int>& mismatches) {
  player.stream->interrupted = false;
  void* slot = nullptr;
  AVDictionary* options = nullptr;
  if (!cacheKey.empty()) av_dict_set(&options, "cache_key", cacheKey.c_str(), 0);
  const int opened = player.call(
      "open", [&] { return velora::DLDataSourceBridge::DLOpen(&slot, r.url.c_str(), 0, &options, &player.interrupt); });
  av_dict_free(&options);
  const int64_t size = static_cast<int64_t>(r.body->size());
  // A quarter of the sessions close at once, while the first tasks start.
  const int steps = opened == 0 && random() % 4 != 0 ? static_cast<int>(random() % 12) : 0;
  std::vector<uint8_t> buffer(32768);
  int64_t position = 0;
  for (int step = 0; step < steps; ++step) {
    if (random() % 3 == 0) {
      const int64_t target = static_cast<int64_t>(random() % static_cast<uint32_t>(size));
      const int64_t at =
          player.call("seek", [&] { return velora::DLDataSourceBridge::DLSeek(&slot, target, SEEK_SET); });
      if (at < 0) break;
      position = at;
    }
    const int want = 1 + static_cast<int>(random() % buffer.size());
    const int n = player.call("read", [&] { return velora::DLDataSourceBridge::DLRead(&slot, buffer.data(), want); });
    if (n == kDLReadTimeout) continue;
    // Interrupted, stopped by another user's close or at the end.
    if (n <= 0) break;
    if (position + n > size || std::memcmp(buffer.data(), r.body->data() + position, static_cast<size_t>(n)) != 0) {
      mismatches.fetch_add(1);
    }
    bytesChecked.fetch_add(n);
    position += n;
  }
  player.call("close", [&] { return velora::DLDataSourceBridge::DLClose(&slot); });
}

TEST_F(DownloadStressTest, PlayersOpenReadSeekInterruptAndCloseSameAndDifferentUrls) {
  const StackThreads before = WarmedStackThreads();
  std::atomic<int64_t> bytesChecked{0};
  std::atomic<int> mismatches{0};
  StressRun run(6, seed_);
  const StressRun::Session session = [&](int index, Player& player, std::mt19937& random) {
    // Half the sessions on the shared file, the rest spread; players 4
    // and 5 reach the shared file through a cache key of their own.
    const uint32_t pick = random() % 10;
    const Resource& r = pick < 5 ? resources_[0] : resources_[pick % resources_.size()];
    const std::string key = index >= 4 && pick < 5 ? "stress-shared" : "";
    RandomSession(player, r, random, key, bytesChecked, mismatches);
  };
  const StressRun::Poke poke = [&](std::vector<std::unique_ptr<Player>>& players, std::mt19937& random) {
    auto& p = *players[random() % players.size()];
    switch (random() % 4) {
      case 0:
        // Interrupt a read: the player gives up its input.
        p.stream->interrupted = true;
        break;
      case 1:
        if (auto o = p.stream->observer()) o->onPlayMessage(r2::kMediaPlayMessagePlayerSeek, 0, 0, "");
        break;
      case 2:
        if (auto o = p.stream->observer()) o->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
        break;
      default:
        break;
    }
  };
  // On a loaded machine the interrupts can cut every read of a run short:
  // the run is repeated, three times at most, until bytes were checked.
  bool ok = true;
  for (int round = 0; ok && round < 3 && bytesChecked.load() == 0; ++round) ok = run.run(session, poke, iterations_);
  ExpectPlainRunEnded(ok, run.hung(), bytesChecked.load(), mismatches.load(), before);
}

TEST_F(DownloadStressTest, SettingsPauseAndResumeRaceReadsAndCloses) {
  const StackThreads before = WarmedStackThreads();
  std::atomic<int64_t> bytesChecked{0};
  std::atomic<int> mismatches{0};
  StressRun run(5, seed_);
  const bool ok = run.run(
      [&](int, Player& player, std::mt19937& random) {
        // The shared plain file and the throttled one, whose reads wait.
        const Resource& r = random() % 2 == 0 ? resources_[1] : resources_[4];
        RandomSession(player, r, random, "", bytesChecked, mismatches);
      },
      [&](std::vector<std::unique_ptr<Player>>& players, std::mt19937& random) {
        auto& p = *players[random() % players.size()];
        auto& settings = *p.stream->source->settings;
        auto o = p.stream->observer();
        switch (random() % 6) {
          case 0:
            settings.set("rw.instance.playdl_multi_segment_strategy", std::to_string(1 + random() % 4));
            break;
          case 1:
            settings.setVeloraArgv("velora_str",
                                   "vl_wifi_control_ms=" + std::to_string(random() % 20000) +
                                       "&vl_precise_flow_control=" + std::to_string(random() % 2),
                                   true);
            break;
          case 2:
            settings.set("rw.instance.cache_in_cellular", random() % 2 == 0 ? "true" : "false");
            break;
          case 3:
            // Stop caching and restart it a moment later: a paused read
            // waits for the resume.
            if (o) {
              o->onPlayMessage(r2::kMediaPlayMessageCaching, 1, 0, "");
              std::this_thread::sleep_for(milliseconds(random() % 5));
              o->onPlayMessage(r2::kMediaPlayMessageCaching, 0, 0, "");
            }
            break;
          case 4:
            settings.set("rw.instance.prepared_sesc", std::to_string(random() % 2));
            break;
          default:
            p.stream->source->bufferLimitOpen = random() % 2 == 0;
            break;
        }
      },
      iterations_);
  ExpectPlainRunEnded(ok, run.hung(), bytesChecked.load(), mismatches.load(), before);
}

TEST_F(DownloadStressTest, MemoryModeWithASmallLimitServesSharedReadersAndCloses) {
  const StackThreads before = WarmedStackThreads();
  std::atomic<int64_t> bytesChecked{0};
  std::atomic<int> mismatches{0};
  StressRun run(5, seed_);
  // The cache lives in memory only, far smaller than the files: readers far
  // apart evict each other's bytes, which must then come again.
  for (auto& p : run.players()) {
    auto& settings = *p->stream->source->settings;
    settings.set("rw.instance.mem_mode", "1");
    settings.set("rw.instance.allow_memory_cache", "1");
    settings.set("rw.instance.cache_max_mem", std::to_string(256 << 10));
  }
  const bool ok = run.run(
      [&](int, Player& player, std::mt19937& random) {
        RandomSession(player, resources_[random() % 2 == 0 ? 1 : 2], random, "", bytesChecked, mismatches);
      },
      [&](std::vector<std::unique_ptr<Player>>& players, std::mt19937& random) {
        auto& p = *players[random() % players.size()];
        if (random() % 10 == 0) p.stream->interrupted = true;
        if (random() % 4 == 0) {
          p.stream->source->settings->set("rw.instance.playdl_multi_segment_strategy",
                                          std::to_string(1 + random() % 4));
        }
      },
      iterations_);
  ExpectPlainRunEnded(ok, run.hung(), bytesChecked.load(), mismatches.load(), before);
}

// A read gives up after its first wait and two more (2 s each).
constexpr int64_t kSegmentGiveUpMs = 3 * 2000;

// One HLS session: libavformat opens the set through the read-through input,
// reads some packets, seeks at random and reads on; every packet must be one
// a direct read gives, and the packets before any seek its first ones in
// order. Returns the packets read in order from the start, or -1 after a seek
// or an abort.
int HlsSession(Player& player, const std::string& url, const HlsReference& reference, std::mt19937& random, int limit,
               const std::string& cacheKey, std::atomic<int>& mismatches) {
  auto input = std::make_unique<velora::ReadThroughInput>();
  const AVIOInterruptCB* callback = input->interruptCallback();
  r2::FFmpegMediaStream::registerInterruptCallback(callback, player.stream);
  player.setInput(input.get());
  int inOrder = -1;
  velora::ReadThroughInput::Options options;
  if (!cacheKey.empty()) options["cache_key"] = cacheKey;
  if (player.call("hls open", [&] { return input->open(url, options); }) == 0) {
    AVFormatContext* context = input->formatContext();
    const int64_t infoStartMs = NowMs();
    player.call("hls stream info", [&] { return avformat_find_stream_info(context, nullptr); });
    AVPacket* packet = av_packet_alloc();
    bool sought = false;
    // Three read time-outs in a row end a segment early, and the demuxer
    // then goes on with the next one: a machine stalled that long is not the
    // stack handing out wrong packets.
    bool timedOut = NowMs() - infoStartMs >= kSegmentGiveUpMs;
    int read = 0;
    int wrong = 0;
    std::string firstWrong;
    for (int i = 0; i < limit; ++i) {
      if (!sought && limit < 1000 && random() % 40 == 0) {
        const int64_t target = static_cast<int64_t>(random() % 3500) * (AV_TIME_BASE / 1000);
        if (player.call("hls seek", [&] { return av_seek_frame(context, -1, target, AVSEEK_FLAG_BACKWARD); }) < 0) {
          break;
        }
        sought = true;
      }
      const int64_t readStartMs = NowMs();
      const int got = player.call("hls read", [&] { return av_read_frame(context, packet); });
      if (NowMs() - readStartMs >= kSegmentGiveUpMs) timedOut = true;
      if (got < 0) break;
      const PacketKey key{packet->stream_index, packet->pts, packet->dts};
      const uint64_t digest = Digest(packet->data, packet->size);
      const auto known = reference.byKey.find(key);
      const bool inSequence = sought || (static_cast<size_t>(read) < reference.sequence.size() &&
                                         reference.sequence[static_cast<size_t>(read)].first == key);
      if (known == reference.byKey.end() || known->second != digest || !inSequence) {
        if (wrong++ == 0) {
          firstWrong = "packet " + std::to_string(read) + " (stream " + std::to_string(packet->stream_index) +
                       ", size " + std::to_string(packet->size) + (sought ? ", after a seek" : "") + "): " +
                       (known == reference.byKey.end() ? "unknown"
                        : known->second != digest      ? "other bytes"
                                                       : "out of order");
        }
      }
      av_packet_unref(packet);
      ++read;
    }
    av_packet_free(&packet);
    // An abort ends the input inside a packet, and the demuxer hands out
    // what it has of it: only sessions that ran their course are checked.
    const bool aborted = player.stream->interrupted;
    if (wrong > 0) {
      std::printf("%s%s\n", firstWrong.c_str(),
                  aborted    ? " (aborted: not counted)"
                  : timedOut ? " (a read waited past its time-outs: not counted)"
                             : "");
    }
    if (!aborted && !timedOut) mismatches.fetch_add(wrong);
    if (!sought && !aborted) inOrder = read;
  }
  player.setInput(nullptr);
  // The input closes (its format context, then its slot) while the stream
  // still answers for its callback.
  player.call("hls close", [&] {
    input.reset();
    return 0;
  });
  r2::FFmpegMediaStream::unregisterInterruptCallback(callback);
  return inOrder;
}

TEST_F(DownloadStressTest, HlsPlayersOpenReadSeekAbortAndCloseOneSet) {
  ASSERT_GT(hls->sequence.size(), 100u);
  const StackThreads before = WarmedStackThreads();
  const std::string url = nginx->url("/h/index.m3u8");
  std::atomic<int> mismatches{0};
  std::atomic<int> packetsInOrder{0};
  StressRun run(4, seed_);
  const bool ok = run.run(
      [&](int index, Player& player, std::mt19937& random) {
        // Players 2 and 3 share one cache key; 0 and 1 the URL's own entry.
        const int read = HlsSession(player, url, *hls, random, static_cast<int>(random() % 150),
                                    index >= 2 ? "stress-hls" : "", mismatches);
        if (read > 0) packetsInOrder.fetch_add(read);
      },
      [&](std::vector<std::unique_ptr<Player>>& players, std::mt19937& random) {
        if (random() % 100 == 0) players[random() % players.size()]->abort();
      },
      iterations_);
  ASSERT_TRUE(ok) << run.hung() << ", seed " << seed_;
  EXPECT_EQ(mismatches.load(), 0) << "seed " << seed_;
  EXPECT_GT(packetsInOrder.load(), 0);
  ExpectStackThreadsBackTo(before);
  // The whole set read again through the stack, in order, as the files give it.
  Player last;
  std::mt19937 none(seed_);
  std::atomic<int> lastMismatches{0};
  EXPECT_EQ(HlsSession(last, url, *hls, none, 1 << 20, "", lastMismatches), static_cast<int>(hls->sequence.size()));
  EXPECT_EQ(lastMismatches.load(), 0);
}

}  // namespace
}  // namespace e2etest
