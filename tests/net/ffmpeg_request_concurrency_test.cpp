// Tearing a network request down from another thread while it waits, and
// asking for data from another thread while the loop delivers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "tests/support/net_peers.h"
#include "tests/net/request_recorder.h"

namespace {

using net::qo::FFmpegNetRequest;
using netpeer::RequestRecorder;

class FFmpegRequestTeardownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faults = netpeer::StartFaultServer().release(); }
  static void TearDownTestSuite() { delete faults; }
  std::string fault(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }
  static inline netpeer::PeerProcess* faults = nullptr;
};

TEST_F(FFmpegRequestTeardownTest, DestroyDuringBlockingReadOnlyCancels) {
  auto request = FFmpegNetRequest::CreateRequest(fault("/stall"));
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  ASSERT_TRUE(recorder->WaitBodyBytes(100));
  // The next read blocks: the server sends nothing more. Until it has begun,
  // a teardown may drop it unrun.
  while (request->readState() != net::qo::kReadStateReading) std::this_thread::yield();
  request->DestroyRequest();
  ASSERT_TRUE(recorder->WaitDone());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "canceled"}));
  EXPECT_EQ(recorder->body().size(), 100u);
}

TEST_F(FFmpegRequestTeardownTest, DestroyWhileWaitingForTheHeaderOnlyCancels) {
  // The name lookup tells when the request is connecting; until then a
  // teardown may drop the start unrun.
  std::promise<void> connecting;
  FFmpegNetRequest::setDnsFetcher(
      [&](const std::string&, int, net::urllayer::AVIOAddrInfo* result, int64_t, const std::function<bool()>&) {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(&result->ipv4[0], loopback, 4);
        result->ipv4Count = 1;
        connecting.set_value();
        return 0;
      });
  auto request = FFmpegNetRequest::CreateRequest("http://stall.test:" + std::to_string(faults->port()) + "/stallhead");
  request->SetRequestParams(net::qo::RequestParamsType::kMaxRetryCount, int64_t{5});
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  connecting.get_future().wait();
  request->DestroyRequest();
  ASSERT_TRUE(recorder->WaitDone());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"canceled"}));
  FFmpegNetRequest::setDnsFetcher(nullptr);
}

TEST_F(FFmpegRequestTeardownTest, DestroyDuringARetryCancelsDespiteTheEarlierFailure) {
  // The first lookup fails (a recorded connect error); the retry's lookup
  // waits until the request is destroyed. The earlier error must not turn
  // the cancel into an error.
  std::atomic<int> lookups{0};
  std::promise<void> retrying;
  FFmpegNetRequest::setDnsFetcher(
      [&](const std::string&, int, net::urllayer::AVIOAddrInfo*, int64_t, const std::function<bool()>& cancel) {
        if (++lookups == 1) return 4;
        retrying.set_value();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cancel() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        return 4;
      });
  auto request = FFmpegNetRequest::CreateRequest("http://retry.test:" + std::to_string(faults->port()) + "/x");
  request->SetRequestParams(net::qo::RequestParamsType::kMaxRetryCount, int64_t{1});
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  retrying.get_future().wait();
  request->DestroyRequest();
  ASSERT_TRUE(recorder->WaitDone());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"canceled"}));
  EXPECT_EQ(lookups.load(), 2);
  FFmpegNetRequest::setDnsFetcher(nullptr);
}

TEST_F(FFmpegRequestTeardownTest, StartAfterDestroyFails) {
  auto request = FFmpegNetRequest::CreateRequest(fault("/stallhead"));
  request->DestroyRequest();
  // The teardown runs on the stop pool; once it has, Start reports the loop-start error at
  // once, on the caller's thread.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    auto recorder = std::make_shared<RequestRecorder>();
    request->Start(recorder);
    const auto events = recorder->events();
    refused = events == std::vector<std::string>{"error " + std::to_string(velora::status::kNetErrorLoopStart)};
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
}

// A range task asks for the next chunk from its delivery callback and also
// from its owner's loop (a resume); the second kind races the deliveries.
TEST(FFmpegRequestReadDataTest, ReadDataFromAnotherThreadDuringDeliveries) {
  const std::string body = netpeer::PatternBytes(4 << 20, 7);
  netpeer::NginxPeer nginx({{"big.bin", body}});
  auto request = FFmpegNetRequest::CreateRequest(nginx.url("/big.bin"));
  auto recorder = std::make_shared<RequestRecorder>();
  request->Start(recorder);
  ASSERT_TRUE(recorder->WaitStarted());
  std::atomic<bool> done{false};
  std::thread owner([&] {
    while (!done.load()) {
      request->ReadData();
      std::this_thread::yield();
    }
  });
  const bool ended = recorder->WaitDone();
  done = true;
  owner.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_TRUE(recorder->body() == body) << recorder->body().size();
  request->DestroyRequest();
}

}  // namespace
