#include "ostreo/r2/src/download/net/file/file_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/front/testing/recording_delegate.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fifo_guard.h"

namespace net::qo {
namespace {

namespace fs = std::filesystem;
using requesttest::RecordingDelegate;

class FileRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostreo_file_request_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string makeFile(const std::string& name, size_t size) const {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
        std::ofstream(root_ + "/" + name, std::ios::binary) << content;
        return content;
    }

    // Starts the request and reads until it succeeds or fails; the events in order.
    static std::vector<std::string> readAll(const std::shared_ptr<FileRequest>& request, RecordingDelegate& delegate,
                                            const std::shared_ptr<RecordingDelegate>& owner) {
        request->Start(owner);
        for (size_t expected = 1; delegate.waitForEvents(expected); ++expected) {
            const std::string last = delegate.events().back();
            if (last.rfind("succeeded:", 0) == 0 || last.rfind("error:", 0) == 0) break;
            if (expected > 100) break;
            request->ReadData();
        }
        return delegate.events();
    }

    // Tears the request down and waits until nothing but the test holds it.
    static void destroyAndRelease(std::shared_ptr<FileRequest>& request) {
        request->DestroyRequest();
        std::weak_ptr<FileRequest> weak = request;
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return request.use_count() == 1; }));
        request.reset();
        EXPECT_TRUE(weak.expired());
    }

    std::string root_;
};

TEST_F(FileRequestTest, ReadsTheWholeFileInChunksOfAtMost32KiB) {
    struct Case {
        size_t size;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {0, {"started:200", "succeeded:0"}},
        {1, {"started:200", "data:1", "succeeded:1"}},
        {32768, {"started:200", "data:32768", "succeeded:32768"}},
        {32769, {"started:200", "data:32768", "data:1", "succeeded:32769"}},
        {70000, {"started:200", "data:32768", "data:32768", "data:4464", "succeeded:70000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "f" + std::to_string(c.size);
        const std::string content = makeFile(name, c.size);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto request = FileRequest::CreateRequest(root_ + "/" + name);
        // Ranges and headers are not honoured: the whole file comes from 0.
        request->SetRequestParams(RequestParamsType::kRangeStart, int64_t{5});
        EXPECT_FALSE(request->AddHeaders("Range: bytes=5-\r\n"));
        EXPECT_EQ(readAll(request, *delegate, delegate), c.events);
        EXPECT_EQ(delegate->body(), content);
        HeaderMap expectedHeaders;
        if (c.size > 0) expectedHeaders.emplace("Content-Length", std::to_string(c.size));
        EXPECT_EQ(delegate->headers(), expectedHeaders);
        EXPECT_TRUE(request->GetMetricInfoArray().empty());
        destroyAndRelease(request);
    }
}

TEST_F(FileRequestTest, MissingFileFailsToOpenWithoutAResponse) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = FileRequest::CreateRequest(root_ + "/absent.mp4");
    EXPECT_EQ(readAll(request, *delegate, delegate),
              std::vector<std::string>{"error:" + std::to_string(kNetErrorFileOpen) + "::0"});
    destroyAndRelease(request);
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"error:" + std::to_string(kNetErrorFileOpen) + "::0"});
}

// A FIFO would hold the open on the request's loop until a writer came, and
// neither it nor a folder can be read by position.
TEST_F(FileRequestTest, AFifoOrFolderFailsToOpenWithoutWaiting) {
    ASSERT_EQ(::mkfifo((root_ + "/fifo.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((root_ + "/folder.mp4").c_str(), 0700), 0);
    for (const std::string name : {"fifo.mp4", "folder.mp4"}) {
        SCOPED_TRACE(name);
        testsupport::FifoGuard guard(root_ + "/" + name);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto request = FileRequest::CreateRequest(root_ + "/" + name);
        EXPECT_EQ(readAll(request, *delegate, delegate),
                  std::vector<std::string>{"error:" + std::to_string(kNetErrorFileOpen) + "::0"});
        destroyAndRelease(request);
        EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
    }
}

TEST_F(FileRequestTest, SuppliedDescriptorIsReadFromItsStartAndLeftOpen) {
    const std::string content = makeFile("given", 40000);
    int fd = ::open((root_ + "/given").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1234, SEEK_SET), 1234);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = FileRequest::CreateRequest(root_ + "/not-this-path");
    request->SetRequestParams(RequestParamsType::kFileDescriptor, int64_t{fd});
    EXPECT_EQ(readAll(request, *delegate, delegate),
              (std::vector<std::string>{"started:200", "data:32768", "data:7232", "succeeded:40000"}));
    EXPECT_EQ(delegate->body(), content);
    destroyAndRelease(request);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    ::close(fd);
}

TEST_F(FileRequestTest, ReadFailureIsReported) {
    makeFile("wo", 10);
    // A descriptor that cannot be read: pread fails with EBADF.
    int fd = ::open((root_ + "/wo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = FileRequest::CreateRequest(root_ + "/wo");
    request->SetRequestParams(RequestParamsType::kFileDescriptor, int64_t{fd});
    EXPECT_EQ(readAll(request, *delegate, delegate),
              (std::vector<std::string>{"started:200", "error:" + std::to_string(kNetErrorFileRead) + "::0"}));
    destroyAndRelease(request);
    ::close(fd);
}

TEST_F(FileRequestTest, StartAfterTeardownFailsWithLoopStartError) {
    makeFile("x", 3);
    auto request = FileRequest::CreateRequest(root_ + "/x");
    request->DestroyRequest();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return request.use_count() == 1; }));
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    EXPECT_EQ(delegate->events(),
              std::vector<std::string>{"error:" + std::to_string(kNetErrorLoopStart) + ":TaskQueue Start Failed:0"});
}

}  // namespace
}  // namespace net::qo
