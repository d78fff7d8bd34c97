// The player app as a new user's host starts it, under Xvfb: the Python
// host (python-socketio on aiohttp) and the REST stub on free ports, pellam
// started with a launch argument whose video plays from a local clip. The
// app greets the host, plays, saves the play cursor for the right file,
// follows "changeVideo", ends with 0 on "exit", and no line of its log or
// output holds a token. Its performance monitor reports to a stub of the
// statistics service: its REST calls and the host link's handshake.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/lib/utils/record.h"
#include "tests/net/net_peers.h"
#include "tests/sdk/peer_process.h"
#include "tests/support/source_paths.h"

namespace appdatatest {
namespace {

using app::Json;
using sylvane::sdk::peertest::PeerProcess;
using sylvane::sdk::peertest::TempDir;

constexpr auto kGuard = std::chrono::seconds(60);

std::string ExeDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }
std::string Source(const std::string& path) { return std::string(testsupport::SourceDir()) + "/" + path; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerProcess::ReadyLine ready;
    ready.guard = kGuard;
    xvfb = std::make_unique<PeerProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, ready);
    display = ":" + xvfb->readyLine();
    clip = work.File("clip.mp4");
    sink = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", Source("plugins/snelby/report_sink.py"), work.File("sink.jsonl")},
        true);
    std::filesystem::create_directories(work.File("home/config/dorx"));
    work.Write("home/config/dorx/settings.json",
               "{\"reportUrl\": \"http://127.0.0.1:" + std::to_string(sink->port()) + "/\"}");
    ASSERT_EQ(std::system(("sh '" + Source("tests/player/make_frame_number_clip.sh") + "' '" + clip +
                           "' 80 10 10 >/dev/null 2>&1")
                              .c_str()),
              0);
  }

  // Reads what the runner, the host and the stub say until `done` holds.
  bool Until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < end) {
      while (auto line = runner->ReadLine(std::chrono::milliseconds(0))) runnerLines.push_back(*line);
      while (auto line = host->ReadLine(std::chrono::milliseconds(0))) hostLines.push_back(*line);
      if (done()) return true;
      auto line = runner->ReadLine(std::chrono::milliseconds(100));
      if (line) runnerLines.push_back(*line);
    }
    return false;
  }
  std::vector<Json> Requests(const std::string& path) const {
    std::vector<Json> out;
    std::istringstream in(ReadAll(work.File("requests.jsonl")));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["path"] == path) out.push_back(j);
    }
    return out;
  }
  bool CursorSavedFor(const std::string& fileId) const {
    for (const auto& r : Requests("/kestin/v2/video/update"))
      if (r["body"]["file_id"] == fileId && r["body"]["play_cursor"].get<int64_t>() > 0) return true;
    return false;
  }
  std::string Said() const {
    std::string out = "host:\n";
    for (const auto& l : hostLines) out += "  " + l + "\n";
    out += "runner:\n";
    const size_t from = runnerLines.size() > 40 ? runnerLines.size() - 40 : 0;
    for (size_t i = from; i < runnerLines.size(); ++i) out += "  " + runnerLines[i].substr(0, 300) + "\n";
    const std::string err = ReadAll(work.File("runner.err"));
    return out + "stderr:\n" + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  }
  void Start(const std::string& url, const Json& subtitles);
  void PlayThrough(const std::string& url, const Json& subtitles);
  std::string Reports() const { return ReadAll(work.File("sink.jsonl")); }
  size_t HostLinesWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : hostLines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  TempDir work;
  std::unique_ptr<PeerProcess> xvfb, sink, stub, host, runner;
  std::string display, clip, base;
  std::vector<std::string> runnerLines, hostLines;
};

// The host, the REST stub and the app for a play information whose
// template points at `url` with `subtitles` as its online subtitle list.
void LaunchE2E::Start(const std::string& url, const Json& subtitles) {
  const Json file = {
      {"status", 200},
      {"json", {{"name", "clip.mp4"}, {"parent_file_id", "root"}, {"video_media_metadata", {{"duration", "8.0"}}}}},
      {"echo", {"drive_id", "file_id"}}};
  const Json script = Json::array({
      {{"path", "/u/v2/user/get"}, {"answers", {{{"status", 200}, {"json", {{"user_id", "u1"}, {"nick_name", "n"}}}}}}},
      {{"path", "/v2/file/get"}, {"answers", {file}}},
      {{"path", "/v2/file/get_video_preview_play_info"},
       {"answers",
        {{{"status", 200},
          {"json",
           {{"video_preview_play_info",
             {{"quick_video_list", {{{"template_id", "HD"}, {"url", url}}}},
              {"quick_video_subtitle_list", subtitles}}}}}}}}},
      {{"path", "/kestin/v2/video/update"}, {"answers", {file}}},
      {{"path", "/kestin/v2/video/compilation/listByFileInfo"},
       {"answers", {{{"status", 200}, {"json", {{"items", Json::array()}}}}}}},
      {{"path", "/kestin/v1/file/get_path"}, {"answers", {{{"status", 200}, {"json", {{"items", Json::array()}}}}}}},
  });
  work.Write("script.json", script.dump());
  stub = std::make_unique<PeerProcess>(std::vector<std::string>{"python3", Source("tests/appdata/rest_stub.py"),
                                                                work.File("script.json"), work.File("requests.jsonl")},
                                       true);
  PeerProcess::ReadyLine hostReady;
  hostReady.prefix = "PORT ";
  host = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", Source("tests/appdata/socket_host.py")}, hostReady);
  const int hostPort = std::stoi(host->readyLine().substr(5));

  const Json launch = {
      {"userInfo", {{"user_id", "u1"}, {"access_token", "e2e-access-SECRET"}, {"refresh_token", "e2e-refresh-SECRET"}}},
      {"deviceId", "dev"},
      {"port", hostPort},
      {"uuid", "window-1"},
      {"env", "pord"},
      {"videoFile", {{"driveId", "d"}, {"fileId", "f1"}, {"startSeconds", 2}}}};
  base = "http://127.0.0.1:" + std::to_string(stub->port());
  const char* lsan = std::getenv("LSAN_OPTIONS");
  // The runner's leaks (the toolkit's, the drivers') are not counted, and
  // the leak check's stop-the-world now and then crashes on its many
  // threads at exit: it is left out there.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::filesystem::create_directories(work.File("home"));
  PeerProcess::ReadyLine ready;
  ready.prefix = "pellam: ready";
  ready.guard = kGuard;
  ready.stderr_file = work.File("runner.err");
  ready.env = {"DISPLAY=" + display,
               "QT_QPA_PLATFORM=xcb",
               "HOME=" + work.File("home"),
               "LD_LIBRARY_PATH=" + ExeDir() + "/../ostreo/r2/src/api",
               "XDG_CONFIG_HOME=" + work.File("home/config"),
               "XDG_DATA_HOME=" + work.File("home/data"),
               "XDG_CACHE_HOME=" + work.File("home/cache"),
               "XDG_RUNTIME_DIR=" + work.path(),
               "TRELVO_API_HOST=" + base,
               "TRELVO_AUTH_HOST=" + base + "/auth",
               "TRELVO_USER_HOST=" + base + "/u",
               "LSAN_OPTIONS=" + std::string(lsan != nullptr ? lsan : "") + ":exitcode=0",
               "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
  runner = std::make_unique<PeerProcess>(
      std::vector<std::string>{ExeDir() + "/../pellam/pellam", "--args=" + launch.dump()}, ready);
  runnerLines = runner->linesBeforeReady();
}

// The whole run: greeting, play, cursor, "changeVideo" and "exit".
void LaunchE2E::PlayThrough(const std::string& url, const Json& subtitles) {
  Start(url, subtitles);
  ASSERT_TRUE(Until([&] { return HostLinesWith("EVENT keepScreenOn {\"value\": true}") >= 2; }))
      << "\"keepScreenOn\" before and after the host's confirmation\n"
      << Said();
  EXPECT_EQ(HostLinesWith("ACK {\"uuid\": \"window-1\"}"), 1u);
  ASSERT_TRUE(Until([&] { return CursorSavedFor("f1"); })) << Said();
  const auto first = Requests("/kestin/v2/video/update").front();
  EXPECT_GE(first["body"]["play_cursor"].get<int64_t>(), 2) << "played from the start position on";
  EXPECT_EQ(first["headers"]["authorization"], "e2e-access-SECRET") << "the launch token carried over";

  host->WriteLine(R"(EMIT changeVideo {"driveId": "d", "fileId": "f2", "startSeconds": 0})");
  ASSERT_TRUE(Until([&] { return CursorSavedFor("f2"); })) << Said();
  host->WriteLine("EMIT exit");
  EXPECT_EQ(runner->Wait(kGuard), 0) << Said();
  while (auto line = runner->ReadLine(std::chrono::milliseconds(0))) runnerLines.push_back(*line);

  const std::string log = ReadAll(work.File("home/Documents/trelvo_player_log.txt"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  for (const auto& line : runnerLines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  // The launch page carries the player's overlays: the tool panel reports.
  EXPECT_NE(std::find(runnerLines.begin(), runnerLines.end(), "app: event onPanelHide"), runnerLines.end()) << Said();
  EXPECT_NE(log.find("[Log][LogLevel.info]: socket connected"), std::string::npos);
  // The monitor's API reports of the REST calls and the socket handshake.
  const std::string reports = Reports();
  EXPECT_NE(reports.find("\"w_res\":\"" + base + "/v2/file/get\""), std::string::npos) << reports.substr(0, 2000);
  EXPECT_NE(reports.find("\"w_res\":\"" + base + "/kestin/v2/video/update\""), std::string::npos);
  EXPECT_NE(reports.find("\"w_msg\":\"status 101: Switching Protocols\""), std::string::npos);
  EXPECT_NE(reports.find("\"k_crver\""), std::string::npos);
  EXPECT_EQ(reports.find("SECRET"), std::string::npos);
}

TEST_F(LaunchE2E, LocalClip) { PlayThrough(clip, Json::array()); }

TEST_F(LaunchE2E, HlsWithSubtitles) {
  const std::string set = work.File("set");
  ASSERT_EQ(std::system(("mkdir -p '" + set + "' && cd '" + set +
                         "' && ffmpeg -nostdin -v error -y -i ../clip.mp4 -c copy -f hls -hls_time 1 "
                         "-hls_list_size 0 index.m3u8")
                            .c_str()),
            0);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(set))
    files.emplace_back("hls/" + entry.path().filename().string(), ReadAll(entry.path().string()));
  files.emplace_back("subs/lines.srt", "1\n00:00:00,000 --> 00:00:09,000\nsrt line one\n");
  files.emplace_back("subs/lines.ass", "Dialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,{\\an8}ass line one\n");
  netpeer::NginxPeer nginx(files);
  PlayThrough(nginx.url("/hls/index.m3u8"),
              Json::array({{{"language", "eng"}, {"url", nginx.url("/subs/lines.ass")}},
                           {{"language", "chi"}, {"url", nginx.url("/subs/lines.srt")}}}));
  const std::string log = ReadAll(work.File("home/Documents/trelvo_player_log.txt"));
  // "chi" sorts first: the SRT is the one handed to the player, whole.
  EXPECT_NE(log.find("downloaded subtitle file: "), std::string::npos);
  EXPECT_NE(log.find("Velora挂载字幕json:{\"subtitle_lang\":\"chi\",\"subtitle_type\":\"srt\""), std::string::npos);
  EXPECT_NE(log.find("srt line one"), std::string::npos);
}

}  // namespace
}  // namespace appdatatest
