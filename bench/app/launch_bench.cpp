// Launch to first frame: the player app started by a host with a launch
// argument (`pellam --args=<launch JSON>`), under Xvfb, with the REST stub
// and the socket.io host on free ports and the clip as HLS on nginx, timed
// from the start of the process to the player's first frame ("app: event
// onFirstFrame", the frame handed to the window's texture); next to it
// `ffmpeg -i <the same HLS URL> -frames:v 1 -f null -`. The stub answers at
// once (no preview retries). Run it from a Release build:
//
//   build/release/bench/app/app_launch_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/appdata/launch_env.h"
#include "tests/support/net_peers.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace {

using Json = nlohmann::json;
using sylvane::sdk::peertest::PeerProcess;
using sylvane::sdk::peertest::TempDir;

constexpr auto kGuard = std::chrono::seconds(60);

std::string Source(const std::string& path) { return std::string(testsupport::SourceDir()) + "/" + path; }
std::string ExeDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The peers of the whole run: Xvfb, nginx with the HLS clip, the REST stub
// answering the play information with it, the host.
class LaunchPeers {
 public:
  static LaunchPeers& get() {
    static LaunchPeers peers;
    return peers;
  }
  std::string hlsUrl() const { return nginx->url("/hls/index.m3u8"); }

  // The app as the host starts it; the time to its first frame.
  std::chrono::duration<double> launchToFirstFrame(int run) {
    const std::string home = work.File("home" + std::to_string(run));
    // The performance monitor reports to the stub, not to the service.
    std::filesystem::create_directories(home + "/config/dorx");
    work.Write("home" + std::to_string(run) + "/config/dorx/settings.json",
               "{\"reportUrl\": \"" + base + "/reports/\"}");
    const Json launch = {{"userInfo", {{"user_id", "u1"}, {"access_token", "a"}, {"refresh_token", "r"}}},
                         {"deviceId", "dev"},
                         {"port", hostPort},
                         {"uuid", "window-" + std::to_string(run)},
                         {"env", "pord"},
                         {"videoFile", {{"driveId", "d"}, {"fileId", "f1"}, {"startSeconds", 0}}}};
    PeerProcess::ReadyLine ready;
    ready.prefix = "pellam: ready";
    ready.guard = kGuard;
    ready.stderr_file = work.File("runner.err");
    ready.env = appdatatest::PellamEnv(display, home, work.path(), ExeDir() + "/../../ostreo/r2/src/api", base);
    const auto begin = std::chrono::steady_clock::now();
    auto runner = std::make_unique<PeerProcess>(
        std::vector<std::string>{ExeDir() + "/../../pellam/pellam", "--args=" + launch.dump()}, ready);
    bool shown = false;
    for (const auto& line : runner->linesBeforeReady()) shown = shown || line == "app: event onFirstFrame";
    const auto end = begin + kGuard;
    while (!shown && std::chrono::steady_clock::now() < end) {
      auto line = runner->ReadLine(std::chrono::milliseconds(100));
      shown = line && *line == "app: event onFirstFrame";
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    if (!shown) throw std::runtime_error("no first frame; stderr: " + ReadAll(work.File("runner.err")).substr(0, 2000));
    host->WriteLine("EMIT exit");
    runner->Wait(kGuard);
    return took;
  }

 private:
  LaunchPeers() {
    PeerProcess::ReadyLine ready;
    ready.guard = kGuard;
    xvfb = std::make_unique<PeerProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, ready);
    display = ":" + xvfb->readyLine();
    const std::string set = work.File("set");
    Run("sh '" + Source("tests/player/make_frame_number_clip.sh") + "' '" + work.File("clip.mp4") +
        "' 80 10 10 48 >/dev/null 2>&1");
    Run("mkdir -p '" + set + "' && cd '" + set +
        "' && ffmpeg -nostdin -v error -y -i ../clip.mp4 -c copy -f hls -hls_time 1 -hls_list_size 0 index.m3u8");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(set))
      files.emplace_back("hls/" + entry.path().filename().string(), ReadAll(entry.path().string()));
    nginx = std::make_unique<netpeer::NginxPeer>(files);

    const Json file = {
        {"status", 200},
        {"json", {{"name", "clip.mp4"}, {"parent_file_id", "root"}, {"video_media_metadata", {{"duration", "8.0"}}}}},
        {"echo", {"drive_id", "file_id"}}};
    const Json playInfo = {
        {"status", 200},
        {"json", {{"video_preview_play_info", {{"quick_video_list", {{{"template_id", "HD"}, {"url", hlsUrl()}}}}}}}}};
    const Json empty = {{"status", 200}, {"json", {{"items", Json::array()}}}};
    const Json script = Json::array({
        {{"path", "/u/v2/user/get"}, {"answers", {{{"status", 200}, {"json", {{"user_id", "u1"}}}}}}},
        {{"path", "/v2/file/get"}, {"answers", {file}}},
        {{"path", "/v2/file/get_video_preview_play_info"}, {"answers", {playInfo}}},
        {{"path", "/kestin/v2/video/update"}, {"answers", {file}}},
        {{"path", "/kestin/v2/video/compilation/listByFileInfo"}, {"answers", {empty}}},
        {{"path", "/kestin/v1/file/get_path"}, {"answers", {empty}}},
    });
    work.Write("script.json", script.dump());
    stub =
        std::make_unique<PeerProcess>(std::vector<std::string>{"python3", Source("tests/appdata/rest_stub.py"),
                                                               work.File("script.json"), work.File("requests.jsonl")},
                                      true);
    base = "http://127.0.0.1:" + std::to_string(stub->port());
    PeerProcess::ReadyLine hostReady;
    hostReady.prefix = "PORT ";
    host = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", Source("tests/appdata/socket_host.py")}, hostReady);
    hostPort = std::stoi(host->readyLine().substr(5));
  }

  TempDir work;
  std::unique_ptr<PeerProcess> xvfb, stub, host;
  std::unique_ptr<netpeer::NginxPeer> nginx;
  std::string display, base;
  int hostPort = 0;
};

void BM_LaunchToFirstFrame(benchmark::State& state) {
  auto& peers = LaunchPeers::get();
  int run = 0;
  for (auto _ : state) state.SetIterationTime(peers.launchToFirstFrame(run++).count());
}
BENCHMARK(BM_LaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegFirstFrame(benchmark::State& state) {
  const std::string command =
      "ffmpeg -nostdin -v error -i '" + LaunchPeers::get().hlsUrl() + "' -frames:v 1 -f null - >/dev/null 2>&1";
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Run(command);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_FfmpegFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
