/*
 * Drives one request from three sides: its own loop reading an endless stream, a thread that
 * pauses and resumes it, and the stop pool that tears it down. The stream never blocks or ends, so
 * started, data and canceled are the only callbacks allowed. The delegate counts them in atomics
 * because the test thread reads them while the loop is still running.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/stream/stream_request.h"
#include "ostreo/turbo/test_support.h"

namespace stream {
namespace {

class StreamConcurrencyEndlessStream final : public MediaInputStream {
public:
    int read(char* buffer, int offset, int length) override {
        reads.fetch_add(1);
        const int n = std::min(length, 512);
        std::memset(buffer + offset, 'e', static_cast<size_t>(n));
        return n;
    }
    void close() override {}
    std::atomic<int> reads{0};
};

class StreamConcurrencyCounter final : public net::qo::IRequest::IEventDelegate {
public:
    void OnRedirectReceived(net::qo::IRequest&, const net::qo::IResponse&, const std::string&, int32_t) override {
        other.fetch_add(1);
    }
    void OnResponseStarted(net::qo::IRequest&, const net::qo::IResponse&) override { started.fetch_add(1); }
    void OnDataReceived(net::qo::IRequest&, const char*, int32_t) override {
        // Callbacks come from the one loop thread, so data seen after a cancel is a real late
        // delivery and not a race between threads.
        if (canceled.load() > 0) afterCancel.store(true);
        data.fetch_add(1);
    }
    void OnError(int32_t, const std::string&, int64_t) override { other.fetch_add(1); }
    void OnSucceeded(int64_t) override { other.fetch_add(1); }
    void OnCanceled() override { canceled.fetch_add(1); }

    std::atomic<int> started{0}, data{0}, canceled{0}, other{0};
    std::atomic<bool> afterCancel{false};
};

// The download task pauses and resumes from its own thread while the request
// reads on its loop, then tears it down from the stop pool: one cancel, and
// no delivery after it.
TEST(StreamRequestConcurrencyTest, PauseResumeAndTeardownFromOtherThreads) {
    for (int round = 0; round < 3; ++round) {
        auto stream = std::make_shared<StreamConcurrencyEndlessStream>();
        auto request = StreamRequest::CreateRequest(stream);
        auto delegate = std::make_shared<StreamConcurrencyCounter>();
        request->Start(delegate);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return delegate->data.load() > 0; }));
        std::thread caller([&] {
            for (int i = 0; i < 500; ++i) {
                request->Pause();
                request->ReadData();
            }
        });
        caller.join();
        request->DestroyRequest();
        // Queued tasks and the pool's teardown task hold references, so a count of 1 means they
        // are gone and the counters no longer change.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return request.use_count() == 1; }));
        // Resuming goes through resumeOnLoop and not startDownload, so the response is announced
        // once.
        EXPECT_EQ(delegate->started.load(), 1);
        EXPECT_EQ(delegate->canceled.load(), 1);
        EXPECT_EQ(delegate->other.load(), 0);
        EXPECT_FALSE(delegate->afterCancel.load());
    }
}

}  // namespace
}  // namespace stream
