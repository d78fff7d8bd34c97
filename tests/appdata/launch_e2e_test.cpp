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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/lib/utils/record.h"
#include "tests/appdata/launch_env.h"
#include "tests/support/net_peers.h"
#include "tests/support/peer_process.h"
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
    // Bands under the number row tell the clip's first picture (number 0)
    // from a window that shows none yet.
    ASSERT_EQ(std::system(("sh '" + Source("tests/player/make_frame_number_clip.sh") + "' '" + clip +
                           "' 80 10 10 48 >/dev/null 2>&1")
                              .c_str()),
              0);
  }

  // Reads what the runner, the host and the stub say until `done` holds.
  bool Until(const std::function<bool()>& done, std::chrono::seconds guard = kGuard) {
    const auto end = std::chrono::steady_clock::now() + guard;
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
  // A stub answer of the preview play information: `url` as the template's
  // stream, `subtitles` as its online subtitle list.
  static Json PlayInfo(const std::string& url, const Json& subtitles);
  // The host, the REST stub (answering the play information with
  // `playInfos` in turn, after the rules of `extraRules`) and the app.
  void Start(const Json& playInfos, const Json& extraRules);
  void Start(const std::string& url, const Json& subtitles) {
    Start(Json::array({PlayInfo(url, subtitles)}), Json::array());
  }
  // `whilePlaying` runs once the first pictures are on screen.
  void PlayThrough(const std::string& url, const Json& subtitles, const std::function<void()>& whilePlaying = {});
  std::string Window() const { return runner->readyLine().substr(std::string("pellam: ready ").size()); }
  // How many of the runner's lines read so far are `line`.
  size_t TimesSaid(const std::string& line) const {
    return static_cast<size_t>(std::count(runnerLines.begin(), runnerLines.end(), line));
  }
  std::vector<int> FirstPictureNumbers(size_t count);
  struct LineShot {
    int frame;
    int bright;  // pixels of the subtitle line's band
  };
  // Shots of the window from now on until one shows frame `last` or later.
  std::vector<LineShot> LineShots(int last);
  std::optional<LineShot> LineOf(const std::string& shot);
  // The line as the first-picture shots show it, taken early in the play.
  std::vector<LineShot> FirstPictureLineShots();
  std::string Reports() const { return ReadAll(work.File("sink.jsonl")); }
  // The records the statistics stub received (each post is an array of them).
  std::vector<Json> ReportRecords() const {
    std::vector<Json> out;
    std::istringstream in(Reports());
    for (std::string line; std::getline(in, line);) {
      const Json batch = Json::parse(line, nullptr, false);
      if (!batch.is_array()) continue;
      for (const auto& record : batch)
        if (record.is_object()) out.push_back(record);
    }
    return out;
  }
  std::vector<Json> RecordsWith(const std::string& key, const std::string& value) const {
    std::vector<Json> out;
    for (const auto& r : ReportRecords())
      if (r.contains(key) && r[key] == value) out.push_back(r);
    return out;
  }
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

Json LaunchE2E::PlayInfo(const std::string& url, const Json& subtitles) {
  return {
      {"status", 200},
      {"json",
       {{"video_preview_play_info",
         {{"quick_video_list", {{{"template_id", "HD"}, {"url", url}}}}, {"quick_video_subtitle_list", subtitles}}}}}};
}

void LaunchE2E::Start(const Json& playInfos, const Json& extraRules) {
  const Json file = {
      {"status", 200},
      {"json", {{"name", "clip.mp4"}, {"parent_file_id", "root"}, {"video_media_metadata", {{"duration", "8.0"}}}}},
      {"echo", {"drive_id", "file_id"}}};
  Json script = extraRules;
  for (Json rule : Json::array({
           {{"path", "/u/v2/user/get"},
            {"answers", {{{"status", 200}, {"json", {{"user_id", "u1"}, {"nick_name", "n"}}}}}}},
           {{"path", "/v2/file/get"}, {"answers", {file}}},
           {{"path", "/v2/file/get_video_preview_play_info"}, {"answers", playInfos}},
           {{"path", "/kestin/v2/video/update"}, {"answers", {file}}},
           {{"path", "/kestin/v2/video/compilation/listByFileInfo"},
            {"answers", {{{"status", 200}, {"json", {{"items", Json::array()}}}}}}},
           {{"path", "/kestin/v1/file/get_path"},
            {"answers", {{{"status", 200}, {"json", {{"items", Json::array()}}}}}}},
       }))
    script.push_back(std::move(rule));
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
  ready.env = PellamEnv(display, work.File("home"), work.path(), ExeDir() + "/../ostreo/r2/src/api", base);
  ready.env.push_back("LSAN_OPTIONS=" + std::string(lsan != nullptr ? lsan : "") + ":exitcode=0");
  ready.env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  runner = std::make_unique<PeerProcess>(
      std::vector<std::string>{ExeDir() + "/../pellam/pellam", "--args=" + launch.dump()}, ready);
  runnerLines = runner->linesBeforeReady();
}

// Shots of the window from now on until `count` of them show a picture:
// the frame numbers those show.
std::vector<int> LaunchE2E::FirstPictureNumbers(size_t count) {
  const std::string window = Window();
  auto decode = [&](const std::string& mode, const std::string& shot) {
    const std::string command =
        "/usr/bin/python3 '" + Source("tests/pellam/decode_shots.py") + "' " + mode + " 160 48 '" + shot + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<int> values;
    for (int n = 0; pipe && fscanf(pipe.get(), "%d", &n) == 1;) values.push_back(n);
    return values;
  };
  std::vector<int> numbers;
  const auto end = std::chrono::steady_clock::now() + kGuard;
  for (int i = 0; numbers.size() < count && std::chrono::steady_clock::now() < end; ++i) {
    const std::string shot = work.File("shot" + std::to_string(i) + ".png");
    if (std::system(("import -display " + display + " -window " + window + " '" + shot + "'").c_str()) != 0) break;
    const auto quadrants = decode("quadrants", shot);
    // The bottom band's light end is dark: no picture yet.
    if (quadrants.size() != 4 || quadrants[3] < 60) continue;
    const auto number = decode("numbers", shot);
    if (!number.empty()) numbers.push_back(number.front());
  }
  return numbers;
}

std::vector<LaunchE2E::LineShot> LaunchE2E::LineShots(int last) {
  const std::string window = Window();
  std::vector<LineShot> shots;
  const auto end = std::chrono::steady_clock::now() + kGuard;
  for (int i = 0; (shots.empty() || shots.back().frame < last) && std::chrono::steady_clock::now() < end; ++i) {
    const std::string shot = work.File("line" + std::to_string(i) + ".png");
    if (std::system(("import -display " + display + " -window " + window + " '" + shot + "'").c_str()) != 0) break;
    if (auto read = LineOf(shot)) shots.push_back(*read);
  }
  return shots;
}

std::optional<LaunchE2E::LineShot> LaunchE2E::LineOf(const std::string& shot) {
  const std::string command =
      "/usr/bin/python3 '" + Source("tests/pellam/decode_shots.py") + "' line 160 48 '" + shot + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  LineShot read{};
  if (pipe && fscanf(pipe.get(), "%d %d", &read.frame, &read.bright) == 2) return read;
  return std::nullopt;
}

std::vector<LaunchE2E::LineShot> LaunchE2E::FirstPictureLineShots() {
  std::vector<LineShot> shots;
  for (int i = 0; std::filesystem::exists(work.File("shot" + std::to_string(i) + ".png")); ++i) {
    const auto read = LineOf(work.File("shot" + std::to_string(i) + ".png"));
    // Shots taken before any picture show no frame of the play.
    if (read && read->frame >= 2 * 10 - 1) shots.push_back(*read);
  }
  return shots;
}

// The whole run: greeting, play from the start position, cursor,
// "changeVideo" and "exit".
void LaunchE2E::PlayThrough(const std::string& url, const Json& subtitles, const std::function<void()>& whilePlaying) {
  Start(url, subtitles);
  // The first picture is the start position's (2 s of a 10 fps clip), or a
  // little later when the shot comes late; never an earlier frame, not even
  // the clip's first for a moment before the start's seek lands.
  const auto numbers = FirstPictureNumbers(4);
  ASSERT_GE(numbers.size(), 3u) << "no picture reached the window\n" << Said();
  EXPECT_GE(numbers.front(), 2 * 10 - 1) << ::testing::PrintToString(numbers);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << ::testing::PrintToString(numbers);
  if (whilePlaying) whilePlaying();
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

// A stream whose URL answers 500 fails the play: the monitor reports the
// app's custom event once, and the app goes on. The next video's subtitle
// URL is signed and answered 404: its API report names the query's
// parameters and never carries their values.
TEST_F(LaunchE2E, AFailedPlayAndASigned404AreReported) {
  const std::string signedQuery = "auth_key=e2e-signature&x-expires=1700000000";
  Start(Json::array(
            {PlayInfo("{base}/media/index.m3u8", Json::array()),
             PlayInfo(clip, Json::array({{{"language", "chi"}, {"url", "{base}/subs/gone.srt?" + signedQuery}}}))}),
        Json::array({{{"path", "/media/index.m3u8"}, {"answers", {{{"status", 500}, {"text", "upstream down"}}}}}}));
  // The player retries the open with its own one-second pauses (about 20 s
  // in all) before it gives up: the guard is ten times that.
  ASSERT_TRUE(Until([&] { return !RecordsWith("msg", "video_play_error").empty(); }, std::chrono::seconds(200)))
      << "no \"video_play_error\" report\n"
      << Said() << "\nreports: " << Reports().substr(0, 2000);
  EXPECT_FALSE(Requests("/media/index.m3u8").empty()) << "the player asked for the stream";

  host->WriteLine(R"(EMIT changeVideo {"driveId": "d", "fileId": "f2", "startSeconds": 0})");
  ASSERT_TRUE(Until([&] { return CursorSavedFor("f2") && !RecordsWith("w_rc", "404").empty(); }))
      << Said() << "\nreports: " << Reports().substr(0, 2000);
  host->WriteLine("EMIT exit");
  EXPECT_EQ(runner->Wait(kGuard), 0) << Said();

  const auto failed = RecordsWith("msg", "video_play_error");
  ASSERT_EQ(failed.size(), 1u) << "one report for the one failed play";
  const Json& custom = failed.front();
  EXPECT_EQ(custom["category"], "100");
  EXPECT_EQ(custom["w_succ"], "0");
  ASSERT_TRUE(custom["c1"].is_string());
  EXPECT_EQ(custom["c1"].get<std::string>().rfind("视频播放失败", 0), 0u) << custom.dump();
  for (const char* absent : {"wl_avgv1", "c2", "c3", "c4", "c5", "w_bl1", "w_bl5"})
    EXPECT_FALSE(custom.contains(absent)) << absent << " in " << custom.dump();

  const auto gone = RecordsWith("w_res", base + "/subs/gone.srt");
  ASSERT_FALSE(gone.empty()) << Reports().substr(0, 2000);
  for (const auto& api : gone) {
    EXPECT_EQ(api["w_rc"], "404");
    EXPECT_EQ(api["w_msg"], "status 404: Not Found");
    EXPECT_EQ(api["w_param"], "auth_key&x-expires") << "names only";
  }
  // Every record carries the common keys; no value of the signed query
  // reaches the stub or the kit's own files.
  for (const auto& record : ReportRecords()) {
    for (const char* key : {"k_crver", "w_bid", "w_frmid"}) EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(Reports().find("e2e-signature"), std::string::npos);
  EXPECT_EQ(Reports().find("1700000000"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.File("home/data/dorx"))) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadAll(entry.path().string());
    EXPECT_EQ(text.find("e2e-signature"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << entry.path();
  }
}

// A load of the video that fails: an answer of the play information that
// is none (a proxy's HTML page, a body that is not JSON, a record of the
// wrong shape, templates without a URL) or a launch token the service
// refuses. The stub answers well after that.
struct FailedLoad {
  const char* name;
  Json failing;  // the play information's first answer; null: a good one
  Json extraRules;
  const char* cause;  // the logged line holds it
};

void PrintTo(const FailedLoad& c, std::ostream* os) { *os << c.name; }

class LaunchFailure : public LaunchE2E, public ::testing::WithParamInterface<FailedLoad> {};

// The page logs the failure with its cause and shows the layout's error
// view (the refresh icon over "播放出错，刷新重试", not a black window); a tap
// on the icon loads the video again and it plays.
TEST_P(LaunchFailure, ShowsTheErrorViewAndItsRetryPlays) {
  const FailedLoad& c = GetParam();
  const Json good = PlayInfo(clip, Json::array());
  Start(Json::array({c.failing.is_null() ? good : c.failing, good}), c.extraRules);
  const std::string prefix = "app: play information failed: ";
  auto failure = [&]() -> std::string {
    for (const auto& line : runnerLines)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "";
  };
  ASSERT_TRUE(Until([&] { return !failure().empty(); })) << Said();
  EXPECT_NE(failure().find(c.cause), std::string::npos) << failure();
  ASSERT_EQ(TimesSaid(prefix + failure()), 1u) << "logged once";
  RecordProperty("cause", failure());

  // The view's text spans about 110 px under the icon at the middle.
  const std::string measure =
      "/usr/bin/python3 -c '"
      "import sys\nfrom PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert(\"RGB\")\n"
      "w, h = im.size\n"
      "bright = lambda x, y: min(im.getpixel((x, y))) > 160\n"
      "cols = [x for x in range(w) if any(bright(x, y) for y in range(h // 2 + 8, h // 2 + 28))]\n"
      "icon = sum(bright(x, y) for x in range(w // 2 - 16, w // 2 + 16) for y in range(h // 2 - 30, h // 2 + 2))\n"
      "print(max(cols) - min(cols) if cols else 0, icon, w, h)\n' ";
  int textWidth = 0, iconPixels = 0, width = 0, height = 0;
  for (int i = 0; i < 50 && textWidth < 80; ++i) {
    const std::string shot = work.File("error" + std::to_string(i) + ".png");
    ASSERT_EQ(std::system(("import -display " + display + " -window " + Window() + " '" + shot + "'").c_str()), 0);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((measure + "'" + shot + "'").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe && fscanf(pipe.get(), "%d %d %d %d", &textWidth, &iconPixels, &width, &height) == 4);
  }
  EXPECT_GE(textWidth, 80) << "no error text under the icon\n" << Said();
  EXPECT_LE(textWidth, 160);
  EXPECT_GT(iconPixels, 20) << "no refresh icon";
  const std::string log = ReadAll(work.File("home/Documents/trelvo_player_log.txt"));
  EXPECT_NE(log.find("play information failed: " + failure()), std::string::npos) << "in the app's log";

  if (c.extraRules.dump().find("AccessTokenInvalid") != std::string::npos) {
    // The refreshed token is stored before the refused call goes again.
    ASSERT_TRUE(Until([&] {
      for (const auto& r : Requests("/v2/file/get"))
        if (r["headers"]["authorization"] == "fresh-SECRET") return true;
      return false;
    })) << Said();
  }
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool mousemove --window " + Window() + " " +
                         std::to_string(width / 2) + " " + std::to_string(height / 2 - 14) + " click 1")
                            .c_str()),
            0);
  ASSERT_TRUE(Until([&] { return TimesSaid("app: event onFirstFrame") > 0; })) << "the retry plays\n" << Said();
  host->WriteLine("EMIT exit");
  EXPECT_EQ(runner->Wait(kGuard), 0) << Said();
  while (auto line = runner->ReadLine(std::chrono::milliseconds(0))) runnerLines.push_back(*line);
  EXPECT_EQ(ReadAll(work.File("home/Documents/trelvo_player_log.txt")).find("SECRET"), std::string::npos);
  for (const auto& line : runnerLines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

const Json kRefused = {
    {"status", 401}, {"json", {{"code", "AccessTokenInvalid"}, {"message", "AccessToken is invalid. ErrValidation."}}}};

INSTANTIATE_TEST_SUITE_P(
    Answers, LaunchFailure,
    ::testing::Values(
        FailedLoad{"HtmlServiceUnavailable",
                   {{"status", 503},
                    {"content_type", "text/html"},
                    {"text", "<html><body><h1>503 Service Unavailable</h1></body></html>"}},
                   Json::array(),
                   "status 503 (text/html): 网络请求失败"},
        FailedLoad{"NotJson",
                   {{"status", 200}, {"text", "<html>maintenance</html>"}},
                   Json::array(),
                   "the answer is not a JSON object"},
        FailedLoad{"WrongShape",
                   {{"status", 200}, {"json", {{"video_preview_play_info", {{"quick_video_list", "HD"}}}}}},
                   Json::array(),
                   "bad answer: "},
        FailedLoad{"TemplatesWithoutUrl",
                   {{"status", 200},
                    {"json", {{"video_preview_play_info", {{"quick_video_list", {{{"template_id", "HD"}}}}}}}}},
                   Json::array(),
                   "no template of the play information has a URL"},
        FailedLoad{"ExpiredLaunchToken", nullptr,
                   Json::array({{{"path", "/u/v2/user/get"}, {"auth", "e2e-access-SECRET"}, {"answers", {kRefused}}},
                                {{"path", "/v2/file/get"}, {"auth", "e2e-access-SECRET"}, {"answers", {kRefused}}},
                                {{"path", "/auth/v2/account/token"},
                                 {"answers",
                                  {{{"status", 200},
                                    {"json",
                                     {{"user_id", "u1"},
                                      {"access_token", "fresh-SECRET"},
                                      {"refresh_token", "fresh-refresh-SECRET"}}}}}}}}),
                   "status 401 AccessTokenInvalid: 网络请求失败"}),
    [](const ::testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

// The first picture on screen is the start position's (2 s of a 10 fps
// clip), not the clip's first; keys send their click records to the host;
// the play pauses while the app is inactive and goes on when it is active
// again.
// Keys send their click records to the host; the play pauses while the app
// is inactive and goes on when it is active again.
TEST_F(LaunchE2E, KeysAndTheAppState) {
  Start(clip, Json::array());
  const std::string window = Window();
  ASSERT_TRUE(Until([&] { return TimesSaid("app: event onFirstFrame") > 0; })) << Said();

  ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key space key m").c_str()),
            0);
  ASSERT_TRUE(Until([&] {
    return HostLinesWith("EVENT gllog {\"action\": \"Click-_keyboard_space\", \"type\": \"CLK\"") == 1 &&
           HostLinesWith("EVENT gllog {\"action\": \"Click-_keyboard_m\", \"type\": \"CLK\"") == 1;
  })) << Said();

  // Unmapped, the window loses the focus and the app is no longer active.
  const size_t pausesBefore = TimesSaid("app: event onPause");
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool windowunmap --sync " + window).c_str()), 0);
  ASSERT_TRUE(Until([&] { return TimesSaid("app: event onPause") > pausesBefore; })) << Said();
  const size_t startsBefore = TimesSaid("app: event onStart");
  ASSERT_EQ(
      std::system(
          ("DISPLAY=" + display + " xdotool windowmap --sync " + window + " windowfocus --sync " + window).c_str()),
      0);
  ASSERT_TRUE(Until([&] { return TimesSaid("app: event onStart") > startsBefore; })) << Said();

  host->WriteLine("EMIT exit");
  EXPECT_EQ(runner->Wait(kGuard), 0) << Said();
}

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
  // The SRT's one cue ends at 5 s, three seconds before the clip does.
  files.emplace_back("subs/lines.srt", "1\n00:00:00,000 --> 00:00:05,000\nsrt line one\n");
  files.emplace_back("subs/lines.ass", "Dialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,{\\an8}ass line one\n");
  netpeer::NginxPeer nginx(files);
  // The line is on screen while its cue runs and gone after it: bright
  // text pixels in the band under the picture (black there otherwise),
  // told apart by the frame number each shot shows (10 fps).
  std::vector<LineShot> shots;
  PlayThrough(nginx.url("/hls/index.m3u8"),
              Json::array({{{"language", "eng"}, {"url", nginx.url("/subs/lines.ass")}},
                           {{"language", "chi"}, {"url", nginx.url("/subs/lines.srt")}}}),
              [&] {
                // The first-picture shots come earliest, so the line's cue
                // is seen even when later shots come slowly.
                shots = FirstPictureLineShots();
                const auto later = LineShots(60);
                shots.insert(shots.end(), later.begin(), later.end());
              });
  std::string seen;
  for (const auto& shot : shots) seen += std::to_string(shot.frame) + ":" + std::to_string(shot.bright) + " ";
  RecordProperty("line_shots", seen);
  constexpr int kLit = 40;  // a few glyphs of 24 px text
  EXPECT_TRUE(
      std::any_of(shots.begin(), shots.end(), [](const LineShot& s) { return s.frame < 48 && s.bright >= kLit; }))
      << "no shot shows the line while its cue runs: " << seen << "\n"
      << Said();
  EXPECT_TRUE(std::any_of(shots.begin(), shots.end(), [](const LineShot& s) { return s.frame >= 54 && s.frame < 80; }))
      << "no shot after the cue: " << seen;
  for (const auto& shot : shots) {
    if (shot.frame >= 54 && shot.frame < 80) {
      EXPECT_LT(shot.bright, kLit / 4) << "the line outlived its cue: " << seen;
    }
  }
  EXPECT_NE(std::find(runnerLines.begin(), runnerLines.end(), "app: subtitle srt line one"), runnerLines.end());
  EXPECT_NE(std::find(runnerLines.begin(), runnerLines.end(), "app: subtitle none"), runnerLines.end());
  const std::string log = ReadAll(work.File("home/Documents/trelvo_player_log.txt"));
  // "chi" sorts first: the SRT is the one handed to the player, whole.
  EXPECT_NE(log.find("downloaded subtitle file: "), std::string::npos);
  EXPECT_NE(log.find("Velora挂载字幕json:{\"subtitle_lang\":\"chi\",\"subtitle_type\":\"srt\""), std::string::npos);
  EXPECT_NE(log.find("srt line one"), std::string::npos);
}

}  // namespace
}  // namespace appdatatest
