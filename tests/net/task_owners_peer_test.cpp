// The owners of range tasks over the real request layer: the one-shot fetch
// of a key and of an init section from nginx, and the live playlist updater
// against a playlist that ffmpeg keeps rewriting (five one-second segments,
// old ones deleted) and nginx serves on the loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/task/dl_simple_task.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/net_peers.h"

namespace task_owners_peer_test {

using turbo::testkit::waitUntil;

// Builds whole-playlist range tasks on the process's request layer.
class PeerPlaylistProvider : public velora::DLParamProvider {
 public:
  void requestProxyInfo(net::qo::ns_proxy_info*) override {}
  std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) override {
    // Counts every request for a task, also those whose fetch later fails.
    created.fetch_add(1);
    return std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = "live", .url = url, .maxRetryCount = 1});
  }
  std::atomic<int> created{0};
};

// -1 when the text is not a playlist with a media sequence.
long long MediaSequence(const std::string& playlist) {
  static const std::regex kSequence("#EXT-X-MEDIA-SEQUENCE:([0-9]+)");
  std::smatch match;
  // A prefix test: with position 0, rfind looks at the very start only. An empty string therefore
  // gives -1, which the waits below take as not fetched yet.
  if (playlist.rfind("#EXTM3U", 0) != 0 || !std::regex_search(playlist, match, kSequence)) return -1;
  return std::stoll(match[1].str());
}

// One #EXTINF tag stands before each segment, so counting tags counts segments. Each search
// resumes one character past the last hit, so no tag is counted twice.
size_t SegmentCount(const std::string& playlist) {
  size_t count = 0;
  for (size_t at = playlist.find("#EXTINF"); at != std::string::npos; at = playlist.find("#EXTINF", at + 1)) {
    count += 1;
  }
  return count;
}

// Carries the outcome from the task's callbacks to the polling test. Result code and body change
// under one lock, so a test that sees 1 also finds the body complete.
class FetchResult : public dl::DLSimpleTaskListener {
 public:
  void onSuccess(const std::shared_ptr<dl::DLSimpleTask>&, const std::string& b) override {
    std::lock_guard lock(mutex_);
    body_ = b;
    done_ = 1;
  }
  void onFail(const std::shared_ptr<dl::DLSimpleTask>&) override {
    std::lock_guard lock(mutex_);
    // The body stays empty on failure, so callers must look at done() before they compare it.
    done_ = 2;
  }
  // 0 while running, 1 success, 2 failure.
  int done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  std::mutex mutex_;
  std::string body_;
  int done_ = 0;
};

// One fetch and its outcome. A start and end of -1 ask for the whole resource; otherwise both ends
// are included, so 100 to 199 is 100 bytes.
struct FetchCase {
  const char* name;
  const char* index;
  const char* path;
  int64_t start;
  int64_t end;
  int expected;  // 1 success, 2 failure
};

TEST(TaskOwnersPeerTest, OneShotFetchesOfKeysAndInitSections) {
  // Each body has its own seed, so an answer from the wrong file does not pass for the right one.
  const std::string key = netpeer::PatternBytes(16, 7);
  const std::string media = netpeer::PatternBytes(5000, 8);
  // One byte over the limit, the smallest body that must be refused as a key.
  const std::string big = netpeer::PatternBytes(dl::DLSimpleTask::kMaxKeyBytes + 1, 9);
  netpeer::NginxPeer nginx(
      std::vector<std::pair<std::string, std::string>>{{"key.bin", key}, {"media.mp4", media}, {"big.bin", big}});
  const std::vector<FetchCase> cases = {
      {"whole key", "k_contents/3.key", "/key.bin", -1, -1, 1},
      {"init section range", "k_contents/3.inis", "/media.mp4", 100, 199, 1},
      {"missing key", "k_contents/4.key", "/missing.key", -1, -1, 2},
      {"key larger than a key may be", "k_contents/5.key", "/big.bin", -1, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new result for each case, so a late callback of an earlier task cannot touch the case now
    // running.
    auto result = std::make_shared<FetchResult>();
    // The 0 asks for no retries, which the count of missing.key requests at the end relies on.
    auto task = std::make_shared<dl::DLSimpleTask>(c.index, nginx.url(c.path), "", 0, c.start, c.end);
    // Set before start, because the fetch may finish before the next statement runs and its result
    // would then reach nobody.
    task->setListener(result);
    ASSERT_EQ(task->start(), 0);
    // Leaves the loop on success and failure alike; the code is compared afterwards, so a wrong
    // outcome shows up as a mismatch and not as a timeout.
    ASSERT_TRUE(waitUntil([&] { return result->done() != 0; }, std::chrono::seconds(30)));
    task->stop();
    EXPECT_EQ(result->done(), c.expected);
    if (c.expected == 1) {
      // A negative start marks the whole-key case. The other successful case asked for bytes 100
      // to 199, which is substr(100, 100).
      EXPECT_EQ(result->body(), c.start < 0 ? key : media.substr(100, 100));
    }
  }
  size_t missingTries = 0;
  for (const auto& line : nginx.accessLog()) {
    // The status is part of the match, so just the requests answered with 404 are counted.
    if (line.find("/missing.key 404") != std::string::npos) missingTries += 1;
  }
  // Exactly two: the first try and one more. The log is read after every task has reported its end
  // and been stopped, so the count is final.
  EXPECT_EQ(missingTries, 2u) << "a fetch with no retries of its own is still retried once";
}

TEST(TaskOwnersPeerTest, UpdaterFollowsAPlaylistThatFfmpegKeepsRewriting) {
  // The placeholder file gives live/ some content before ffmpeg is told to write its playlist
  // there.
  netpeer::NginxPeer nginx(std::vector<std::pair<std::string, std::string>>{{"live/.keep", ""}});
  const std::string dir = nginx.wwwPath() + "/live";
  // Real-time pacing (-re) makes the list advance about once a second. A key frame every 10 frames
  // at 10 frames a second lets each segment end after one second, since HLS segments are cut at
  // key frames.
  netpeer::PeerProcess ffmpeg({"ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-re",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=64x48:rate=10",
                               "-c:v",
                               "mpeg2video",
                               "-g",
                               "10",
                               "-f",
                               "hls",
                               "-hls_time",
                               "1",
                               "-hls_list_size",
                               "5",
                               "-hls_flags",
                               "delete_segments",
                               dir + "/index.m3u8"},
                              false, nginx.port());

  auto provider = std::make_shared<PeerPlaylistProvider>();
  auto updater = std::make_shared<dl::DLM3u8LivePlaylistUpdater>(nginx.url("/live/index.m3u8"), provider);
  updater->setPlaylistDuration(3000000);  // reload every second
  updater->start();

  long long first = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The value is kept outside the lambda because the second wait measures progress from it.
        // Until a playlist arrives it is -1 and the wait goes on.
        first = MediaSequence(updater->getLatestPlaylistData());
        return first >= 0;
      },
      std::chrono::seconds(60)))
      << "no playlist fetched";
  std::string later;
  ASSERT_TRUE(waitUntil(
      [&] {
        later = updater->getLatestPlaylistData();
        // Asking for two steps means two segments have dropped off the list, so the updater has
        // really fetched a newer version and did not just repeat the first.
        return MediaSequence(later) >= first + 2;
      },
      std::chrono::seconds(60)))
      << "the playlist did not move on from sequence " << first;
  // Stopped before the counters and the log are read, and while nginx and ffmpeg still run, so the
  // shutdown of the peers cannot cause fetch errors.
  updater->stop();

  EXPECT_FALSE(updater->isStoppedByErrors());
  EXPECT_GE(SegmentCount(later), 1u);
  // The list size given to ffmpeg caps this at five; more would mean that old and new text had
  // been mixed.
  EXPECT_LE(SegmentCount(later), 5u);
  EXPECT_GE(provider->created.load(), 3);
  size_t served = 0;
  for (const auto& line : nginx.accessLog()) {
    if (line.find("/live/index.m3u8 200") != std::string::npos) served += 1;
  }
  // Lower than the number of tasks asked for, because the first tries may come before ffmpeg has
  // written the file and then get no 200.
  EXPECT_GE(served, 2u);
}

}  // namespace task_owners_peer_test
