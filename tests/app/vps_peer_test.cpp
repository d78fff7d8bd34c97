// The video-parse client over Qt Network against a Python stand-in of the
// service (messages from the module protoc makes of our .proto), with the
// test encryption pair: the request's frame and fields as the service
// decodes them, the answers' failure codes, and one request for two calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace apptest {
namespace {

using sylvane::sdk::peertest::PeerProcess;

std::string RunClient(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[1024];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class VpsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("vps-peer-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir);
        const std::string src = std::string(testsupport::SourceDir());
        ASSERT_EQ(std::system((std::string(testsupport::ProtocExecutable()) + " --python_out=" + dir->string() +
                               " -I " + src + "/app/lib/vps " + src + "/app/lib/vps/vps.proto")
                                  .c_str()),
                  0);
        stub = new PeerProcess({"/usr/bin/python3", src + "/tests/app/vps_stub.py", dir->string()}, true);
    }
    static void TearDownTestSuite() {
        delete stub;
        std::filesystem::remove_all(*dir);
        delete dir;
    }
    // The client's answer for the stub's mode, and the stub's line for it.
    std::pair<std::string, std::string> Ask(const std::string& mode) {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        const std::string url = "http://127.0.0.1:" + std::to_string(stub->port()) + "/" + mode;
        const std::string answer = RunClient("QT_QPA_PLATFORM=offscreen " + exe + "/app_vps_client " + url);
        auto line = stub->ReadLine(std::chrono::seconds(30));
        return {answer, line.value_or("")};
    }

    static std::filesystem::path* dir;
    static PeerProcess* stub;
};
std::filesystem::path* VpsPeer::dir = nullptr;
PeerProcess* VpsPeer::stub = nullptr;

TEST_F(VpsPeer, TheServiceDecodesTheRequestAndTheAnswersGiveTheirCodes) {
    const auto [answer, request] = Ask("ok");
    EXPECT_EQ(answer, "success http://127.0.0.1/video.flv");
    // Head 00 00 1F 02 and twelve zero bytes; the body 16 bytes longer
    // than the message.
    EXPECT_EQ(request,
              "request ok head=00001f02000000000000000000000000 extra=16 resolution=p_720 max=p_1080 "
              "page=https://vps.parse.invalid/video/v_.html");
    struct Case {
        const char* mode;
        const char* answer;
    };
    const Case cases[] = {
        {"404", "failure -1"},    {"204", "failure 204"},    {"code7", "failure 7"},
        {"nofrag", "failure -1"}, {"garbage", "failure -1"}, {"short", "failure -1"},
    };
    for (const auto& c : cases) {
        const auto [got, line] = Ask(c.mode);
        EXPECT_EQ(got, c.answer) << c.mode;
        EXPECT_EQ(line.rfind(std::string("request ") + c.mode + " ", 0), 0u) << line;
    }
    // Each client called twice in a row: one request each, so the stub's
    // next line is the next client's.
    const auto [again, next] = Ask("code7");
    EXPECT_EQ(again, "failure 7");
    EXPECT_EQ(next.rfind("request code7 ", 0), 0u) << next;
}

}  // namespace
}  // namespace apptest
