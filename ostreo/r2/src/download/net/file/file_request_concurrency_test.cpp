#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/file/file_request.h"
#include "ostreo/turbo/test_support.h"

namespace net::qo {
namespace {

class FileConcurrencyCounter final : public IRequest::IEventDelegate {
public:
    void OnRedirectReceived(IRequest&, const IResponse&, const std::string&, int32_t) override {}
    void OnResponseStarted(IRequest&, const IResponse&) override { started.fetch_add(1); }
    void OnDataReceived(IRequest&, const char*, int32_t size) override { bytes.fetch_add(size); }
    void OnError(int32_t, const std::string&, int64_t) override { errors.fetch_add(1); }
    void OnSucceeded(int64_t) override { succeeded.fetch_add(1); }
    void OnCanceled() override {}

    std::atomic<int> started{0}, errors{0}, succeeded{0};
    std::atomic<int64_t> bytes{0};
};

// ReadData keeps coming from the task's thread while the stop pool tears the
// request down: reads never overlap the teardown or pass the file's end.
TEST(FileRequestConcurrencyTest, ReadsMeetTeardown) {
    char tmpl[] = "/tmp/ostreo_file_conc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/big";
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'f');
    for (int round = 0; round < 3; ++round) {
        auto request = FileRequest::CreateRequest(path);
        auto delegate = std::make_shared<FileConcurrencyCounter>();
        request->Start(delegate);
        std::atomic<bool> quit{false};
        std::thread task([&] {
            while (!quit.load()) request->ReadData();
        });
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return delegate->bytes.load() > 0; }));
        request->DestroyRequest();
        quit.store(true);
        task.join();
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return request.use_count() == 1; }));
        EXPECT_EQ(delegate->started.load(), 1);
        EXPECT_EQ(delegate->errors.load(), 0);
        EXPECT_LE(delegate->bytes.load(), int64_t{1} << 20);
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace net::qo
