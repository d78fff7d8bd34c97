// The range task over the real request layer, against nginx and the fault
// server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"
#include "tests/support/net_peers.h"

namespace dltaskpeer {

using dltasktest::RecordingListener;

// Runs real downloads end to end: a test starts a range task through the fixture, blocks until the
// listener holds a "finished:" or "error:" entry, then compares the recorded events and body with
// what was served. The servers and the gzip text are shared by the whole suite, while the listener
// and the task list belong to one test. Start hands over whichever listener is current, so a test
// that runs a further task swaps in a new one first; otherwise the entries of both tasks would
// mix.
const std::string kFile = netpeer::PatternBytes(200000, 7);

// Gives 798890 bytes: 22 fixed characters in each of the 30000 rows, plus 138890 digits for the
// numbers 0 to 29999.
std::string TextBody() {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "row " + std::to_string(i) + " of the gzip body\n";
  return text;
}

// gzip replaces t with t.gz, which is read back while the directory still exists. With -n the
// header carries no file name or time, so equal text gives equal bytes.
std::string GzipFile(const std::string& text) {
  netpeer::TempDir dir;
  dir.Write("t", text);
  netpeer::RunOrThrow("gzip -n -9 " + dir.File("t"));
  return dir.Read("t.gz");
}

class DLTaskPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    text = new std::string(TextBody());
    // text has to be set before this, because the file list dereferences it.
    nginx = new netpeer::NginxPeer({{"file.bin", kFile},
                                    {"gz/text.txt", *text},
                                    {"gzs/text.txt", *text},
                                    // A member followed by bytes that carry no body, more than a chunk.
                                    {"gzs/text.txt.gz", GzipFile(*text) + std::string(40000, 'J')}});
    faults = netpeer::StartFaultServer().release();
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete faults;
    delete text;
  }
  // Also stops tasks whose test failed half way, so none is left running against the suite's
  // servers.
  void TearDown() override {
    for (auto& task : tasks) task->stop();
  }

  static std::string fault(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }

  // An end of -1 leaves the range open. The task is kept in tasks as well, so callers may drop the
  // returned pointer while it runs.
  std::shared_ptr<dl::DLTask> Start(const std::string& url, int64_t start, int64_t end,
                                    const std::function<void(dl::DLTask&)>& setup = nullptr,
                                    const std::string& useProxy = "") {
    auto task = std::make_shared<dl::DLTask>(dl::DLTaskOptions{
        .index = "idx", .url = url, .maxRetryCount = 1, .rangeStart = start, .rangeEnd = end, .useProxy = useProxy});
    task->setListener(listener);
    // Applied before start(), so that the first request already sees the options.
    if (setup) setup(*task);
    tasks.push_back(task);
    EXPECT_EQ(task->start(), 0);
    return task;
  }

  // Waits for the task's final message and returns it.
  std::string Final() { return listener->waitForAny({"finished:", "error:"}); }

  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : listener->snapshot()) {
      // rfind with position 0 can match only at the front, which makes this a prefix test.
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  static netpeer::NginxPeer* nginx;
  static netpeer::PeerProcess* faults;
  static std::string* text;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::vector<std::shared_ptr<dl::DLTask>> tasks;
};

netpeer::NginxPeer* DLTaskPeerTest::nginx = nullptr;
netpeer::PeerProcess* DLTaskPeerTest::faults = nullptr;
std::string* DLTaskPeerTest::text = nullptr;

TEST_F(DLTaskPeerTest, RangeAfterARelativeRedirectStartsAtTheRangeStart) {
  auto task = Start(nginx->url("/redirect"), 1000, 50999);
  // The number is the offset after the last byte, not a count: 1000 + 50000 = 51000.
  EXPECT_EQ(Final(), "finished:51000");
  EXPECT_EQ(listener->bodySnapshot(), kFile.substr(1000, 50000));
  EXPECT_EQ(Lines("redirect:"), std::vector<std::string>{"redirect:" + nginx->url("/file.bin")});
  // Data entries read "data:offset:length"; an offset of 1000 shows that the range start survived
  // the redirect.
  EXPECT_EQ(Lines("data:").front().rfind("data:1000:", 0), 0u);
  EXPECT_EQ(task->reusableAfterFinish(), 1);
}

TEST_F(DLTaskPeerTest, SoftEndFinishesEarlyAndLeavesTheConnectionUnusable) {
  auto task = Start(nginx->url("/file.bin"), 0, 99999, [](dl::DLTask& t) { t.setSoftRangeEnd(4999); });
  EXPECT_EQ(Final(), "finished:5000");
  EXPECT_EQ(listener->bodySnapshot(), kFile.substr(0, 5000));
  // The range given runs to 99999 but the task ends after 5000 bytes, and 0 is expected here where
  // the fully read range of the redirect test gives 1.
  EXPECT_EQ(task->reusableAfterFinish(), 0);
}

TEST_F(DLTaskPeerTest, ByteBufferBatchesStayWithinTheCapacity) {
  Start(nginx->url("/file.bin"), 0, -1, [](dl::DLTask& t) { t.enableByteBuffer(65536, 50); });
  EXPECT_EQ(Final(), "finished:200000");
  EXPECT_EQ(listener->bodySnapshot(), kFile);
  // The length follows the last colon. At 65536 bytes at most, the 200000 bytes need at least four
  // batches.
  for (const auto& line : Lines("data:")) EXPECT_LE(std::stoll(line.substr(line.rfind(':') + 1)), 65536) << line;
}

TEST_F(DLTaskPeerTest, EightRedirectsAreFollowedAndANinthFails) {
  Start(fault("/chain/8"), -1, -1);
  // "chain-end" is 9 bytes long; without a range start the final offset equals the body length.
  EXPECT_EQ(Final(), "finished:9");
  EXPECT_EQ(listener->bodySnapshot(), "chain-end");
  EXPECT_EQ(Lines("redirect:").size(), 8u);

  auto other = std::make_shared<RecordingListener>();
  listener = other;
  Start(fault("/chain/9"), -1, -1);
  EXPECT_EQ(Final(), "error:" + std::to_string(dl::kDLTaskErrorTooManyRedirects));
  // The ninth redirect is turned into the error without being reported to the listener.
  EXPECT_EQ(Lines("redirect:").size(), 8u);
}

TEST_F(DLTaskPeerTest, RelativeRedirectWithASpaceIsFollowedEscaped) {
  Start(fault("/space"), -1, -1);
  EXPECT_EQ(Final(), "finished:6");
  EXPECT_EQ(listener->bodySnapshot(), "spaced");
  EXPECT_EQ(Lines("redirect:"), std::vector<std::string>{"redirect:" + fault("/sub%20dir/file.txt")});
}

TEST_F(DLTaskPeerTest, RedirectToALocalFileIsRefused) {
  // The request layer already refuses it; the task must not follow either.
  auto task = Start(fault("/local"), -1, -1);
  // Just the prefix is compared, so the test does not depend on which layer refuses or with what
  // code.
  EXPECT_EQ(Final().rfind("error:", 0), 0u);
  EXPECT_TRUE(listener->bodySnapshot().empty());
  EXPECT_TRUE(Lines("redirect:").empty());
  EXPECT_EQ(task->getUrl(), fault("/local"));
}

TEST_F(DLTaskPeerTest, Http202IsRetriedOnceWhenADelayIsSet) {
  Start(fault("/once202/a"), -1, -1, [](dl::DLTask& t) { t.setDelayRetryFor202TimeMs(50); });
  EXPECT_EQ(Final(), "finished:9");
  EXPECT_EQ(listener->bodySnapshot(), "after-202");

  listener = std::make_shared<RecordingListener>();
  Start(fault("/once202/b"), -1, -1);
  // With no delay set, the 202 itself ends the task and becomes its error code.
  EXPECT_EQ(Final(), "error:202");
}

TEST_F(DLTaskPeerTest, ProxyAuthenticationAnswerIsShownThenFails) {
  Start(fault("/proxy407"), -1, -1, nullptr, "1");
  EXPECT_EQ(Final(), "error:407");
  // The listener sees the 407 head even though the task then fails.
  EXPECT_EQ(Lines("head:"), std::vector<std::string>{"head:407"});
}

TEST_F(DLTaskPeerTest, GzipBodiesAreInflatedByTheTask) {
  for (const std::string path : {"/gz/text.txt", "/gzs/text.txt"}) {
    SCOPED_TRACE(path);
    listener = std::make_shared<RecordingListener>();
    auto task = Start(nginx->url(path), 0, -1, [](dl::DLTask& t) { t.setAllowGzip(true); });
    // Offsets count inflated bytes, so neither the compressed size nor the 40000 trailing bytes of
    // the second file may show up in the total.
    EXPECT_EQ(Final(), "finished:" + std::to_string(text->size()));
    EXPECT_EQ(listener->bodySnapshot(), *text);
    EXPECT_TRUE(task->isCompressed());
  }
}

// Answers that do not hold what they announce fail the task with a body mismatch: a 206
// naming no byte span ("bytes */N", whose bytes would be filed at 0), and a
// 206 whose body stops short of its span while matching its Content-Length.
TEST_F(DLTaskPeerTest, A206WithoutItsAnnouncedBytesFailsTheTask) {
  // Declared before the server, so the directory is removed only after the server using it is
  // gone.
  netpeer::TempDir files;
  files.Write("file.bin", kFile);
  netpeer::PeerProcess server(
      std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", files.File("")}, true);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  for (const std::string path : {"/starrange/file.bin", "/short206/file.bin"}) {
    SCOPED_TRACE(path);
    listener = std::make_shared<RecordingListener>();
    Start(base + path, 5000, 9999);
    EXPECT_EQ(Final(), "error:" + std::to_string(dl::kDLTaskErrorBodyMismatch));
    // Whatever came is filed where it belongs.
    for (const auto& line : Lines("data:")) EXPECT_GE(std::stoll(line.substr(5)), 5000) << line;
    const std::string body = listener->bodySnapshot();
    // How much arrives is left open, and an empty body passes too; whatever did arrive must be the
    // file's bytes from 5000 on.
    EXPECT_EQ(body, kFile.substr(5000, body.size()));
  }
}

}  // namespace dltaskpeer
