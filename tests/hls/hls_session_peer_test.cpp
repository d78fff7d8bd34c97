// The HLS side of a download manager against real files: ffmpeg makes a
// plain, an AES-128 and an fMP4 playlist (with its init section), nginx
// serves them on the loopback, a range task downloads each playlist into the
// session piece by piece, and the session fetches keys and init sections
// with its one-shot tasks over the real request layer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/testing/dl_hls_session_test_doubles.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/net_peers.h"

namespace hls_session_peer_test {

using hlssessiontest::HlsSessionRig;
using turbo::testkit::waitUntil;

// The limit applies to each wait separately, not to a whole test: every call of next() and every
// waitForFile() gets its own 60 seconds, after which the wait gives up and the test fails instead
// of hanging.
constexpr std::chrono::seconds kPeerGuard{60};

// Binary mode keeps key and media bytes unchanged. A file that cannot be opened gives an empty
// string, since the stream state is not checked.
std::string hlsPeerRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the range task's messages for the test thread, which plays the
// manager's queue.
class HlsPeerCollector : public dl::DLTaskListener {
 public:
  void postDLTaskMessage(const std::shared_ptr<dl::DLTask>&,
                         const turbo::refcount_ptr<DLTaskMessage>& message) override {
    // The push is made under the mutex that next() waits with, so a message that arrives before
    // the test thread asks for it stays in the queue in arrival order and no wakeup is lost.
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  void requestProxyInfo(net::qo::ns_proxy_info*) override {}
  void onRedirUrl(const std::string&, const std::string&) override {}
  bool shouldHandleDLTaskPreStart() override { return false; }
  void onDLTaskPreStart(const std::map<std::string, std::string>&, std::map<std::string, std::string>&) override {}
  int64_t getQueuedDataSize() const override { return 0; }
  int requestCachedFD(const std::string&) override { return 0; }

  // Gives the oldest message, at once if one is already queued, because the predicate is tested
  // before sleeping. A null pointer means that the wait ran out, so callers must check it before
  // use.
  turbo::refcount_ptr<DLTaskMessage> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPeerGuard, [&] { return !messages_.empty(); })) return {};
    auto message = messages_.front();
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<turbo::refcount_ptr<DLTaskMessage>> messages_;
};

// The clips and the server are made once for the suite and shared through the static members; each
// test builds its own rig, so no session state passes from one test to the next.
class HlsSessionPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without both tools this returns with nginx_ still null, which SetUp() takes as the sign to
    // skip each test.
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v nginx >/dev/null 2>&1") != 0) return;
    root_ = new netpeer::TempDir();
    const std::string www = root_->path() + "/www";
    std::filesystem::create_directories(www + "/plain");
    std::filesystem::create_directories(www + "/aes");
    std::filesystem::create_directories(www + "/fmp4");
    key_ = netpeer::PatternBytes(16, 7);
    root_->Write("www/aes/enc.key", key_);
    // A key info file has three lines: the key URI to write into the playlist, the path from which
    // ffmpeg reads the key, and the IV in hex. The URI is relative, so it resolves against the
    // playlist's URL to /aes/enc.key.
    root_->Write("keyinfo", "enc.key\n" + www + "/aes/enc.key\n0123456789abcdef0123456789abcdef\n");
    // At 10 pictures a second, a key picture every 5 lets ffmpeg cut exactly at each second, so 3
    // seconds give the 3 segments the tests expect. List size 0 keeps all of them in the playlist.
    const std::string source =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=3 -c:v libx264 -preset ultrafast "
        "-g 5 -f hls -hls_time 1 -hls_list_size 0 ";
    netpeer::RunOrThrow(source + "'" + www + "/plain/index.m3u8'");
    netpeer::RunOrThrow(source + "-hls_key_info_file '" + root_->path() + "/keyinfo' '" + www + "/aes/index.m3u8'");
    netpeer::RunOrThrow(source + "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 '" + www +
                        "/fmp4/index.m3u8'");
    // Collected only after all ffmpeg runs, so that playlists, segments, key and init section are
    // all included. Names are relative to www and thus match the URL paths used below.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
      if (!entry.is_regular_file()) continue;
      files.emplace_back(std::filesystem::relative(entry.path(), www).string(), hlsPeerRead(entry.path().string()));
    }
    nginx_ = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory. Both pointers are null when the suite was skipped, and
    // deleting null does nothing.
    delete nginx_;
    nginx_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (nginx_ == nullptr) GTEST_SKIP() << "ffmpeg or nginx missing";
  }

  // Downloads the playlist with a range task and feeds it to the session as
  // the manager's message path would.
  void downloadPlaylist(HlsSessionRig& rig, const std::string& path) {
    // Set before the task is made, because the task copies this URL and expectCachedRewrite()
    // later resolves the playlist's relative names against it.
    rig.host->url = nginx_->url(path);
    auto collector = std::make_shared<HlsPeerCollector>();
    auto task = std::make_shared<dl::DLTask>(
        dl::DLTaskOptions{.index = HlsSessionRig::kIndex, .url = rig.host->url, .maxRetryCount = 1});
    // The listener is attached before start(), so that not even the first message can be missed.
    task->setListener(collector);
    ASSERT_EQ(task->start(), 0);
    for (;;) {
      auto message = collector->next();
      ASSERT_TRUE(message) << "no message from the playlist task";
      if (message->_type == kDLTaskMessageData) {
        // Tags the data with the rig's playlist index, under which expectCachedRewrite() later
        // looks up the written text.
        message->_urlIndex = HlsSessionRig::kIndex;
        rig.session->parserHls(message);
      } else if (message->_type == kDLTaskMessageState && message->_state == kDLTaskStateFinished) {
        // Ends the parse only after the last piece of data, as parseFinish() does for the
        // reference text.
        rig.session->finishHlsParseAtEnd();
        break;
      } else {
        // An error state fails at once instead of using up the guard time; other kinds of message
        // are passed over and the loop waits for the next one.
        ASSERT_FALSE(message->_type == kDLTaskMessageState && message->_state == kDLTaskStateError)
            << "playlist download failed: " << task->getErrorCode();
      }
    }
    task->stop();
  }

  // Plays the manager's queue until the one-shot result has been written.
  void waitForFile(HlsSessionRig& rig, const std::string& index) {
    // The queue is run on every poll, since nothing else runs it here. The wait ends on the file
    // or on a reported info entry, so a failed fetch shows its own text instead of a timeout.
    ASSERT_TRUE(waitUntil(
        [&] {
          rig.host->runQueue();
          return rig.host->writer->hasFile(index) || !rig.host->infoList().empty();
        },
        kPeerGuard));
    ASSERT_TRUE(rig.host->infoList().empty()) << "fetch failed: " << rig.host->infoList().front().text;
  }

  // Same text as one parse of the file against its URL.
  void expectCachedRewrite(HlsSessionRig& rig, const std::string& path, int segments) {
    const std::string text = hlsPeerRead(nginx_->wwwPath() + path);
    velora::DLHLSParser parser;
    std::string rewritten;
    // The reference parser gets the whole text in one call, while the session got it in whatever
    // pieces the download gave. Equal output shows that the piece boundaries leave no trace.
    parser.probe(text.data(), text.size());
    parser.setBaseUrl(rig.host->url);
    parser.parse(text.data(), text.size(), rewritten);
    parser.parseFinish(rewritten);
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Vod);
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), rewritten);
    EXPECT_EQ(rig.session->getParser()->segmentCount(), segments);
    // rfind() with position 0 tests for a prefix: the first segment's URL must have become
    // absolute, on this server.
    EXPECT_EQ(rig.session->getParser()->getSegmentUrlForIndex(0).rfind(nginx_->url("/"), 0), 0u);
  }

  // Counts log lines where the path is followed by status 200, so a 206 or 404 answer for the same
  // path is not counted.
  size_t served(const std::string& path) const {
    size_t count = 0;
    for (const auto& line : nginx_->accessLog()) count += line.find(" " + path + " 200") != std::string::npos ? 1 : 0;
    return count;
  }

  static netpeer::TempDir* root_;
  static netpeer::NginxPeer* nginx_;
  static std::string key_;
};

netpeer::TempDir* HlsSessionPeerTest::root_ = nullptr;
netpeer::NginxPeer* HlsSessionPeerTest::nginx_ = nullptr;
std::string HlsSessionPeerTest::key_;

TEST_F(HlsSessionPeerTest, PlainPlaylistIsCachedRewrittenAndNeedsNoKey) {
  HlsSessionRig rig;
  downloadPlaylist(rig, "/plain/index.m3u8");
  expectCachedRewrite(rig, "/plain/index.m3u8", 3);
  EXPECT_EQ(rig.session->getParser()->getSegmentKeyUrlForRequest(0), "");
  // A key is requested although the playlist names none. After the queue has run, no task may be
  // registered under the key's hash.
  rig.session->hlsOpenKey(nginx_->url("/plain/none.key"), 0);
  rig.host->runQueue();
  EXPECT_FALSE(rig.session->hasExternalTask(CacheUtils::getM3u8KeyUrlHash(HlsSessionRig::kIndex, 0)));
}

TEST_F(HlsSessionPeerTest, AesKeyIsFetchedOnceForItsSegments) {
  HlsSessionRig rig;
  downloadPlaylist(rig, "/aes/index.m3u8");
  expectCachedRewrite(rig, "/aes/index.m3u8", 3);
  const std::string keyUrl = rig.session->getParser()->getSegmentKeyUrlForRequest(0);
  EXPECT_EQ(keyUrl, nginx_->url("/aes/enc.key"));
  rig.session->hlsOpenKey(keyUrl, 0);
  // Asked for again before the queue has run, so the first fetch cannot be finished yet. The
  // single 200 counted in the access log at the end shows that both calls shared one fetch.
  rig.session->hlsOpenKey(keyUrl, 0);
  const std::string index = CacheUtils::getM3u8KeyUrlHash(HlsSessionRig::kIndex, 0);
  waitForFile(rig, index);
  EXPECT_EQ(rig.host->writer->file(index), key_);
  // The 16 key bytes come back as 32 characters, the length of their hex form.
  EXPECT_EQ(rig.session->getTsKeyContent(0).size(), 32u);
  EXPECT_EQ(served("/aes/enc.key"), 1u);
}

TEST_F(HlsSessionPeerTest, Fmp4InitSectionIsFetchedWhole) {
  HlsSessionRig rig;
  downloadPlaylist(rig, "/fmp4/index.m3u8");
  expectCachedRewrite(rig, "/fmp4/index.m3u8", 3);
  EXPECT_EQ(rig.session->getParser()->getSegmentInitSectionUrlForRequest(0), nginx_->url("/fmp4/init.mp4"));
  // Called with 0 and -1, the fetch must store the complete file, which the byte comparison with
  // init.mp4 checks.
  rig.session->hlsOpenInitSection(nginx_->url("/fmp4/init.mp4"), 0, -1);
  const std::string index = CacheUtils::getM3u8InitSectionUrlHash(HlsSessionRig::kIndex, 0);
  waitForFile(rig, index);
  EXPECT_EQ(rig.host->writer->file(index), hlsPeerRead(nginx_->wwwPath() + "/fmp4/init.mp4"));
  // The writer's call log must show the closing write for this index once, so the file was
  // finished and not finished twice.
  EXPECT_EQ(rig.host->writer->countCalls("last " + index), 1u);
}

}  // namespace hls_session_peer_test
