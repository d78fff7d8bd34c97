#pragma once

// Support of the end-to-end download tests: the real download manager
// registered with the wrapper map over a cache folder of the test's own,
// packets read by libavformat (directly from a file or through the
// read-through input), a hang guard that aborts a stuck input, and access-log
// queries. Test-thread only, except the guard's own thread.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/manager/dl_manager_factory.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "tests/support/net_peers.h"

namespace e2etest {

// One demuxed packet: where it belongs, when, and its bytes.
struct Packet {
  int stream = -1;
  int64_t pts = 0;
  int64_t dts = 0;
  int flags = 0;
  std::string data;
  bool operator==(const Packet&) const = default;
};

// At most `limit` packets when it is not negative; `lastError` is the last
// read's result.
inline std::vector<Packet> ReadPackets(AVFormatContext* context, int* lastError = nullptr, int limit = -1) {
  std::vector<Packet> out;
  AVPacket* packet = av_packet_alloc();
  int r = 0;
  while (limit-- != 0 && (r = av_read_frame(context, packet)) >= 0) {
    out.push_back({packet->stream_index, packet->pts, packet->dts, packet->flags,
                   std::string(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size))});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (lastError != nullptr) *lastError = r;
  return out;
}

// The reference: libavformat on the file itself.
inline std::vector<Packet> ReadFilePackets(const std::string& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return {};
  avformat_find_stream_info(context, nullptr);
  auto packets = ReadPackets(context);
  avformat_close_input(&context);
  return packets;
}

inline void MakeMedia(const std::string& path, int seconds, const std::string& options) {
  netpeer::RunOrThrow(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds) +
      " -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 1 " + options + " '" + path + "'");
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Calls `onHang` when not disarmed within the limit; generous limits only,
// it guards against a hang and never measures time.
class HangGuard {
 public:
  HangGuard(std::chrono::seconds limit, std::function<void()> onHang)
      : thread_([this, limit, onHang = std::move(onHang)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
            fired_ = true;
            onHang();
          }
        }) {}
  ~HangGuard() { disarm(); }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// What demuxing a URL through the stack gave.
struct DemuxOutcome {
  int open = 0;
  int lastRead = 0;
  std::vector<Packet> packets;
  bool hung = false;
  int inputFailure = 0;  // the input's error for good, 0 when none
};

// Opens and demuxes through the stack, at most `limit` packets (all when
// negative); a guard aborts a stuck input.
inline DemuxOutcome DemuxThroughStack(const std::string& url, const velora::ReadThroughInput::Options& options = {},
                                      int limit = -1) {
  DemuxOutcome out;
  velora::ReadThroughInput input;
  HangGuard guard(std::chrono::seconds(240), [&] { input.abort(); });
  out.open = input.open(url, options);
  if (out.open == 0) {
    avformat_find_stream_info(input.formatContext(), nullptr);
    out.packets = ReadPackets(input.formatContext(), &out.lastRead, limit);
  }
  out.inputFailure = input.failure();
  guard.disarm();
  out.hung = guard.fired();
  return out;
}

// The address of a path on the fault server.
inline std::string FaultUrl(const netpeer::PeerProcess& faults, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(faults.port()) + path;
}

// A cache tree of the test's own and the real manager behind the wrapper map.
class RealStackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dl_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlayerConfig::initStoragePath(root_ + "/storage");
    PlayerConfig::setConfigCacheDir(root_ + "/cache/");
    PlayerConfig::setConfigDownloadDir(root_ + "/downloads/");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::registerDLManagerFactory();
  }
  void TearDown() override {
    velora::DLManagerWrapper::setManagerFactory(nullptr);
    PlayerConfig::setConfigCacheDir("");
    PlayerConfig::setConfigDownloadDir("");
    PlayerConfig::initStoragePath("");
    std::filesystem::remove_all(root_);
  }

  // The cache entry of a URL opened without a cache key: complete, and its
  // data file's bytes.
  static bool EntryComplete(const std::string& url, std::string* bytes) {
    const std::string key = CacheUtils::hashUrl(url);
    DLCacheOps ops(key);
    ops.setCacheUtils(std::make_shared<CacheUtils>());
    bool userFile = false;
    if (ops.loadIndex(key, userFile, false) != 0) return false;
    if (bytes != nullptr) *bytes = ReadWholeFile(ops.getFileFullPath(key));
    return ops.isSaveComplete(key);
  }

  std::string root_;
};

// Access-log lines of one URI, as fields.
inline std::vector<std::vector<std::string>> LogLinesOf(const netpeer::NginxPeer& nginx, const std::string& uri) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : nginx.accessLog()) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() >= 6 && fields[2] == uri) out.push_back(fields);
  }
  return out;
}

// First byte of a "bytes=N-..." range field; -1 for none.
inline int64_t RangeStart(const std::string& field) {
  if (field.rfind("bytes=", 0) != 0) return -1;
  return std::strtoll(field.c_str() + 6, nullptr, 10);
}

}  // namespace e2etest
