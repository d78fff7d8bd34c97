// Free flow over the whole download stack: an FLV served by nginx is played
// while the player's application names a proxy (a Python forward proxy on
// the loopback). With free flow on every request of the download goes
// through that proxy with the application's proxy header, the bytes that
// came through it are counted, and the server address is kept; with free
// flow off (or disabled) the proxy sees nothing.

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_paths.h"

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::sourcetest::RecordingTrack;
using velora::sourcetest::SourceTestBoard;

constexpr const char* kProxyHeaderValue = "Basic dXNlcjpwYXNz";

// The application's side of the proxy question: its option map.
class ProxyAnsweringPlayer final : public velora::DataSourcePlayer {
 public:
  void seekFinished() override {}
  int64_t getVideoDurationUs() override { return 0; }
  int getProxyInfo(const std::string&, int& type, std::string& host, int& port, std::string& auth) override {
    std::lock_guard guard(mutex);
    ++asked;
    type = std::atoi(options.at("proxy").c_str());
    host = options.at("proxy_ip");
    port = std::atoi(options.at("proxy_port").c_str());
    auth = options.at("proxy_auth");
    return 0;
  }
  std::mutex mutex;
  std::map<std::string, std::string> options;
  int asked = 0;
};

// Global options are process-wide: put back what a test changed.
class FreeFlowGlobalOption {
 public:
  FreeFlowGlobalOption(std::string key, const std::string& value)
      : key_(std::move(key)), old_(velora::VeloraSettings::getGlobal(key_, "")) {
    velora::VeloraSettings::setGlobal(key_, value);
  }
  ~FreeFlowGlobalOption() { velora::VeloraSettings::setGlobal(key_, old_); }

 private:
  std::string key_;
  std::string old_;
};

class FreeFlowProxyTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    MakeMedia(media->File("clip.flv"), 3, "-f flv");
    const std::string clip = media->Read("clip.flv");
    std::vector<std::pair<std::string, std::string>> files;
    // One path per case: a later case must not find the earlier one's cache.
    for (const char* name : {"a", "b", "c", "d", "e"}) files.emplace_back(std::string("v/") + name + ".flv", clip);
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }
  void SetUp() override {
    RealStackFixture::SetUp();
    proxyLog = media->File("proxy_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(proxyLog);
    proxy = std::make_unique<netpeer::PeerProcess>(
        std::vector<std::string>{
            "python3", std::string(testsupport::SourceDir()) + "/tests/source/peers" + "/forward_proxy.py", proxyLog},
        true);
    player.options = {{"proxy", "1"},
                      {"proxy_ip", "127.0.0.1"},
                      {"proxy_port", std::to_string(proxy->port())},
                      {"proxy_auth", std::string("Proxy-Authorization: ") + kProxyHeaderValue + "\r\n"}};
  }
  void TearDown() override {
    if (source) source->stop();
    source.reset();
    proxy.reset();
    RealStackFixture::TearDown();
  }

  // The origin by name: the request layer never sends loopback addresses
  // through a proxy.
  static std::string OriginUrl(const std::string& path) {
    return "http://localhost:" + std::to_string(nginx->port()) + path;
  }

  // The proxy's log lines that ask for `path` of the origin.
  std::vector<std::string> ProxiedRequestsFor(const std::string& path) const {
    std::vector<std::string> out;
    std::istringstream in(media->Read(std::filesystem::path(proxyLog).filename().string()));
    const std::string target = OriginUrl(path);
    for (std::string line; std::getline(in, line);) {
      if (line.find(target) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  std::string proxyLog;
  std::unique_ptr<netpeer::PeerProcess> proxy;
  ProxyAnsweringPlayer player;
  std::shared_ptr<FFmpegDataSource> source;
};

netpeer::TempDir* FreeFlowProxyTest::media = nullptr;
netpeer::NginxPeer* FreeFlowProxyTest::nginx = nullptr;

TEST_F(FreeFlowProxyTest, DownloadGoesThroughTheApplicationsProxyOnlyWithFreeFlow) {
  struct Case {
    const char* what;
    const char* path;
    const char* instance;  // "rw.instance.free_flow_enable"
    const char* global;    // "rw.global.free_flow_enable"
    const char* disable;   // "vl_disable_free_flow"
    const char* ipHeader;  // "vl_ip_header"
    bool proxied;
    const char* serverIp;
  };
  const std::vector<Case> cases = {
      {"instance option", "/v/a.flv", "1", "", "", "", true, "127.0.0.1"},
      {"global option", "/v/b.flv", "", "1", "", "", true, "127.0.0.1"},
      {"off", "/v/c.flv", "", "", "", "", false, ""},
      {"off, server address asked for", "/v/d.flv", "", "", "", "1", false, "127.0.0.1"},
      {"disabled", "/v/e.flv", "1", "1", "1", "", false, ""},
  };
  const auto expected = ReadFilePackets(media->File("clip.flv"));
  ASSERT_FALSE(expected.empty());
  const int64_t fileSize = static_cast<int64_t>(media->Read("clip.flv").size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreeFlowGlobalOption global("rw.global.free_flow_enable", c.global);
    auto settings = std::make_shared<velora::VeloraSettings>();
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    if (*c.instance != '\0') settings->set("rw.instance.free_flow_enable", c.instance);
    if (*c.disable != '\0') settings->__setPresetValue("vl_disable_free_flow", c.disable);
    if (*c.ipHeader != '\0') settings->__setPresetValue("vl_ip_header", c.ipHeader);
    auto board = std::make_shared<SourceTestBoard>();
    auto made = std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
    source = std::make_shared<FFmpegDataSource>(
        OriginUrl(c.path), settings,
        velora::sourcetest::recordingTrackFactory(board, made, std::make_shared<std::mutex>()));
    source->setMediaPlayer(&player);
    {
      std::lock_guard guard(player.mutex);
      player.asked = 0;
    }
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->start());
    ASSERT_TRUE(board->waitEndsOrErrors(2));
    EXPECT_EQ(board->errors, 0);
    int routed = 0;
    for (const auto& track : *made) routed += track->queued;
    EXPECT_EQ(routed, static_cast<int>(expected.size()));

    const auto proxied = ProxiedRequestsFor(c.path);
    if (c.proxied) {
      ASSERT_FALSE(proxied.empty());
      for (const auto& line : proxied) {
        EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
        EXPECT_NE(line.find(std::string("|") + kProxyHeaderValue), std::string::npos) << line;
      }
      std::lock_guard guard(player.mutex);
      EXPECT_GE(player.asked, static_cast<int>(proxied.size()));
    } else {
      EXPECT_TRUE(proxied.empty());
      std::lock_guard guard(player.mutex);
      EXPECT_EQ(player.asked, 0);
    }
    // Every byte of the file came over the network once, through the proxy
    // when free flow is on.
    EXPECT_EQ(source->getDownloadNetworkBytes(), fileSize);
    EXPECT_EQ(settings->get("rw.instance.free_flow_bytes"), c.proxied ? std::to_string(fileSize) : "");
    EXPECT_EQ(settings->get("ro.instance.ip"), c.serverIp);
    source->stop();
    source.reset();
  }
}

}  // namespace
}  // namespace e2etest
