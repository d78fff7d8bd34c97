// The runner on a virtual X display: its window, its plug-in registrations,
// key presses and closing; and a scripted app that speaks only the channels
// playing the frame-numbered clip with the real player library, as a local
// MP4 and as HLS from nginx, judged by the events it prints and by shots of
// the window decoded back to frame numbers.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_peers.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace pellamtest {
namespace {

using sylvane::sdk::peertest::PeerProcess;

constexpr auto kGuard = std::chrono::seconds(120);

std::string ExeDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }
std::string Quoted(const std::string& text) { return "'" + text + "'"; }
std::string Source(const std::string& path) { return std::string(testsupport::SourceDir()) + "/" + path; }

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Frames of a leak report that point into the plug-ins or the runner.
std::vector<std::string> LeaksOfOurs(const std::string& stderrText) {
  std::vector<std::string> ours;
  bool inReport = false;
  for (const std::string& line : Lines(stderrText)) {
    if (line.find("LeakSanitizer") != std::string::npos) inReport = true;
    // Our code is built with symbols: a frame without a function name is a
    // system library's stack read past its end (libdbus has no frame
    // pointers), whatever module its address happens to fall in.
    if (inReport && line.find(" in ") != std::string::npos &&
        std::regex_search(line, std::regex("/(plugins|pellam|app)/|liblumette|libpellam_runner"))) {
      ours.push_back(line);
    }
  }
  return ours;
}

// The runner's end after a close; when it is still running at the guard,
// its threads' stacks and its error output go into the failure, so a hang
// seen once on a busy machine can be read afterwards.
int WaitForEnd(PeerProcess& runner, const netpeer::TempDir& work) {
  const int status = runner.Wait(kGuard);
  if (status != -1) return status;
  const std::string stacks =
      Capture("gdb -p " + std::to_string(runner.pid()) + " -batch -ex 'thread apply all bt' 2>&1; true");
  const std::string err = work.Read("runner.err");
  ADD_FAILURE() << "the runner is still running after its close\n--- its error output:\n"
                << err.substr(err.size() > 8000 ? err.size() - 8000 : 0) << "\n--- its threads:\n"
                << stacks;
  return status;
}

// A runner's standard output from its first line, in the order printed.
// The app's entry starts before the window is exposed, so on a busy machine
// its first answers or events come before the ready line: they are read
// first, then the ready line, then what follows.
class RunnerOutput {
 public:
  explicit RunnerOutput(PeerProcess& runner) : runner_(runner) {}
  // None when the output ended or nothing came for the guard.
  std::optional<std::string> ReadLine() {
    const std::vector<std::string>& early = runner_.linesBeforeReady();
    if (next_ < early.size()) return early[next_++];
    if (next_ == early.size()) {
      ++next_;
      return runner_.readyLine();
    }
    return runner_.ReadLine(kGuard);
  }

 private:
  PeerProcess& runner_;
  size_t next_ = 0;  // lines before the ready line given so far, plus one once the ready line is
};

class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<PeerProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
        PeerProcess::ReadyLine{"", {}, kGuard, ""});
    display = ":" + xvfb->readyLine();
  }

  // Starts a runner program on the display; waits until its window is exposed.
  // The sanitizers' dlopen stands between the plug-in and the loader, which
  // then no longer sees the plug-in's RUNPATH: the library's folder (the
  // plug-in's own) is named through LD_LIBRARY_PATH instead.
  std::unique_ptr<PeerProcess> StartRunner(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extraEnv = {}) {
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // The runner's leaks (the toolkit's, the drivers') are not counted, and
    // the leak check's stop-the-world now and then crashes on its many
    // threads at exit: it is left out there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::filesystem::create_directories(work.File("home"));
    std::vector<std::string> env = {"DISPLAY=" + display,
                                    "QT_QPA_PLATFORM=xcb",
                                    "HOME=" + work.File("home"),
                                    "LD_LIBRARY_PATH=" + ExeDir() + "/../ostreo/r2/src/api",
                                    "XDG_CONFIG_HOME=" + work.File("home/config"),
                                    "XDG_DATA_HOME=" + work.File("home/data"),
                                    "XDG_CACHE_HOME=" + work.File("home/cache"),
                                    "XDG_RUNTIME_DIR=" + work.path(),
                                    "LSAN_OPTIONS=" + std::string(lsan != nullptr ? lsan : "") + ":exitcode=0",
                                    "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<PeerProcess>(argv,
                                         PeerProcess::ReadyLine{"pellam: ready", env, kGuard, work.File("runner.err")});
  }
  std::string WindowOf(const PeerProcess& runner) const { return runner.readyLine().substr(strlen("pellam: ready ")); }
  void Shot(const std::string& window, const std::string& file) {
    ASSERT_EQ(std::system(("import -display " + display + " -window " + window + " " + Quoted(file)).c_str()), 0);
  }
  // Closes the window as a window manager would. The sender waits for the
  // server's answer before it leaves: a busy server that finds the request
  // and the hang-up together drops the client with its request unread, and
  // the runner never hears of the close.
  void Close(const std::string& window) {
    ASSERT_EQ(std::system(("DISPLAY=" + display + " /usr/bin/python3 -c " +
                           Quoted("from Xlib import display, X, protocol\n"
                                  "d = display.Display()\n"
                                  "w = d.create_resource_object(\"window\", " +
                                  window +
                                  ")\n"
                                  "p = d.intern_atom(\"WM_PROTOCOLS\")\n"
                                  "x = d.intern_atom(\"WM_DELETE_WINDOW\")\n"
                                  "w.send_event(protocol.event.ClientMessage(window=w, client_type=p, "
                                  "data=(32, [x, X.CurrentTime, 0, 0, 0])))\n"
                                  "d.sync()\n"))
                              .c_str()),
              0);
  }

  netpeer::TempDir work;
  std::unique_ptr<PeerProcess> xvfb;
  std::string display;
};

// A stand-in runner (no display): answers before and after its ready line, a
// line written in two pieces (the first sent with the ready line, the rest
// only once the test writes) and a last line without its end.
TEST(RunnerOutput, GivesEveryLineInOrderFromTheFirst) {
  PeerProcess runner({"/bin/sh", "-c",
                      "printf 'pellam: registered A\\nanswer 1\\nanswer 1\\npellam: ready 7\\nanswer 2\\nans'; "
                      "read go; printf 'wer 3\\n'; printf 'answer 4'"},
                     PeerProcess::ReadyLine{"pellam: ready", {}, kGuard, ""});
  RunnerOutput output(runner);
  std::vector<std::string> lines;
  // Up to the last whole line sent with the ready line; the rest waits for "go".
  for (auto line = output.ReadLine(); line; line = output.ReadLine()) {
    lines.push_back(*line);
    if (*line == "answer 2") break;
  }
  ASSERT_TRUE(runner.WriteLine("go"));
  for (auto line = output.ReadLine(); line; line = output.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"pellam: registered A", "answer 1", "answer 1", "pellam: ready 7",
                                             "answer 2", "answer 3", "answer 4"}));
  EXPECT_EQ(runner.Wait(kGuard), 0);
}

TEST_F(Screen, RunnerMapsRegistersInOrderSwallowsKeysAndClosesWithZero) {
  auto runner = StartRunner({ExeDir() + "/../pellam/pellam"});
  EXPECT_EQ(
      runner->linesBeforeReady(),
      (std::vector<std::string>{"pellam: registered NetworkMonitorPlugin", "pellam: registered AppDirectoriesPlugin",
                                "pellam: registered ScreenInfoPlugin", "pellam: registered PreferenceStorePlugin",
                                "pellam: registered LocalDatabasePlugin", "pellam: registered Lumette",
                                "pellam: registered WindowControlPlugin", "pellam: registered SnelbyPlugin"}));
  const std::string window = WindowOf(*runner);
  const std::string mapState = Capture("DISPLAY=" + display + " /usr/bin/python3 -c " +
                                       Quoted("from Xlib import display\nd = display.Display()\n"
                                              "print(d.create_resource_object(\"window\", " +
                                              window + ").get_attributes().map_state)\n"));
  EXPECT_EQ(mapState, "2\n") << "IsViewable";
  ASSERT_EQ(std::system(("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key a").c_str()), 0);
  std::vector<std::string> seen;
  for (;;) {
    auto line = runner->ReadLine(kGuard);
    ASSERT_TRUE(line) << "no key line";
    seen.push_back(*line);
    if (line->rfind("pellam: key down ", 0) == 0) break;
  }
  Close(window);
  EXPECT_EQ(WaitForEnd(*runner, work), 0);
  EXPECT_EQ(LeaksOfOurs(work.Read("runner.err")), std::vector<std::string>{});
}

TEST_F(Screen, ServicePluginsAnswerThroughTheirChannels) {
  work.Write(
      "calls.txt",
      "preferences set {\"key\": \"volume\", \"value\": 0.5}\n"
      "preferences set {\"key\": \"name\", \"value\": \"x\"}\n"
      "preferences set {\"key\": \"\", \"value\": 1}\n"
      "preferences remove {\"key\": \"name\"}\n"
      "preferences getAll {}\n"
      "localDatabase openDatabase {\"path\": \"" +
          work.File("db.sqlite") +
          "\"}\n"
          "localDatabase execute {\"id\": 1, \"sql\": \"CREATE TABLE t (a INTEGER, b TEXT)\"}\n"
          "localDatabase execute {\"id\": 1, \"sql\": \"INSERT INTO t VALUES (?, ?)\", \"arguments\": [7, \"seven\"]}\n"
          "localDatabase query {\"id\": 1, \"sql\": \"SELECT a, b FROM t\"}\n"
          "localDatabase query {\"id\": 9, \"sql\": \"SELECT 1\"}\n"
          "localDatabase closeDatabase {\"id\": 1}\n"
          "windowControl setSize {\"width\": 320, \"height\": 200}\n"
          "windowControl getSize {}\n"
          "windowControl setSize {\"width\": 0, \"height\": 200}\n"
          "appDirectories getApplicationDocumentsDirectory {}\n"
          "screenInfo getPrimaryDisplay {}\n"
          "networkMonitor dial {}\n");
  auto runner = StartRunner({ExeDir() + "/pellam_service_probe", work.File("calls.txt")});
  std::vector<std::string> answers;
  RunnerOutput output(*runner);
  for (auto line = output.ReadLine(); line; line = output.ReadLine()) {
    if (line->rfind("answer ", 0) == 0) answers.push_back(line->substr(7));
  }
  EXPECT_EQ(WaitForEnd(*runner, work), 0);
  const std::vector<std::string> want = {
      "preferences set success true",
      "preferences set success true",
      "preferences set error \"bad args\" \"a non-empty \"key\" is needed\"",
      "preferences remove success true",
      "preferences getAll success {\"volume\": 0.5d}",
      "localDatabase openDatabase success 1L",
      "localDatabase execute success 0L",
      "localDatabase execute success 1L",
      "localDatabase query success [{\"a\": 7L, \"b\": \"seven\"}]",
      "localDatabase query error \"bad args\" \"no open database has that \"id\"\"",
      "localDatabase closeDatabase success null",
      "windowControl setSize success true",
      "windowControl getSize success {\"height\": 200d, \"width\": 320d}",
      "windowControl setSize error \"bad args\" \"\"width\" and \"height\" must be positive\"",
      "appDirectories getApplicationDocumentsDirectory success \"" + work.File("home") + "/Documents\"",
      "screenInfo getPrimaryDisplay success {\"height\": 600d, \"scaleFactor\": 1d, \"visibleHeight\": 600d, "
      "\"visibleWidth\": 800d, \"width\": 800d}",
      "networkMonitor dial not implemented",
  };
  EXPECT_EQ(answers, want);
  EXPECT_EQ(Capture("jq -c . " + Quoted(work.File("home/config/pellam/preferences.json"))), "{\"volume\":0.5}\n");
}

struct Play {
  std::vector<std::string> events;  // names, in order
  std::vector<std::string> eventLines;
  std::vector<int> playShots;  // decoded numbers, in order, while playing
  int pausedAt = -1;           // answered position after "pause"
  int pausedShot = -1;
  int finalShot = -1;
  std::vector<std::string> quadrants;  // of the play shots, with "quadrants"
  int exitCode = -1;
  std::string stderrText;
};

class ScriptedPlay : public Screen {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow("sh " + Quoted(Source("tests/player/make_frame_number_clip.sh")) + " " +
                        Quoted(media->File("clip.mp4")) + " 60 10 10");
    // Pictures that differ top from bottom and left from right: only the
    // top-left quarter is white.
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:size=64x64:rate=10 -frames:v 60 "
        "-vf drawbox=x=0:y=0:w=32:h=32:color=white:t=fill,format=yuv420p -c:v libx264 -qp 0 "
        "-bitexact -g 10 " +
        Quoted(media->File("corner.mp4")));
    netpeer::RunOrThrow("mkdir -p " + Quoted(media->File("set")) + " && cd " + Quoted(media->File("set")) +
                        " && ffmpeg -nostdin -v error -y -i ../clip.mp4 -c copy -f hls -hls_time 1 "
                        "-hls_list_size 0 index.m3u8");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(media->File("set"))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("hls/" + name, media->Read("set/" + name));
    }
    nginx = new netpeer::NginxPeer(files);
    media->Write("not-media.mp4", "this is a text file, not a video\n");
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }

  // Plays `url` with the scripted app, shooting the window on every
  // position line while playing, after the pause and at the end.
  Play Run(const std::string& url, const char* mode, int width, int height,
           const std::vector<std::string>& extraEnv = {}, const std::string& program = "pellam_scripted_player") {
    Play play;
    auto runner = StartRunner({ExeDir() + "/" + program, url}, extraEnv);
    const std::string window = WindowOf(*runner);
    std::vector<std::string> shots;
    bool playing = false;
    std::string pausedShot;
    std::string finalShot;
    RunnerOutput output(*runner);
    for (;;) {
      auto line = output.ReadLine();
      if (!line) break;
      if (line->rfind("event ", 0) == 0) {
        play.eventLines.push_back(*line);
        // The scripted app prints the event maps, the app the names of its
        // state events.
        std::smatch name;
        if (std::regex_search(*line, name, std::regex("\"event\": \"([A-Za-z]+)\"")) ||
            std::regex_match(*line, name, std::regex("event ([A-Za-z]+)"))) {
          play.events.push_back(name[1]);
          if (name[1] == "firstFrame" || name[1] == "onFirstFrame") playing = true;
        }
      } else if (line->rfind("position ", 0) == 0 && playing) {
        shots.push_back(work.File("play" + std::to_string(shots.size()) + ".png"));
        Shot(window, shots.back());
      } else if (line->rfind("paused ", 0) == 0) {
        play.pausedAt = std::atoi(line->c_str() + 7);
        pausedShot = work.File("paused.png");
        Shot(window, pausedShot);
        runner->WriteLine("go");
      } else if (*line == "completed") {
        playing = false;
        finalShot = work.File("final.png");
        Shot(window, finalShot);
        runner->WriteLine("go");
      } else if (*line == "released") {
        break;
      }
    }
    play.exitCode = runner->Wait(kGuard);
    play.stderrText = work.Read("runner.err");
    const std::string decoder = "/usr/bin/python3 " + Quoted(Source("tests/pellam/decode_shots.py")) + " " + mode +
                                " " + std::to_string(width) + " " + std::to_string(height);
    auto decode = [&](const std::vector<std::string>& files) {
      std::string command = decoder;
      for (const auto& f : files) command += " " + Quoted(f);
      return Lines(Capture(command));
    };
    if (std::string(mode) == "quadrants") {
      if (!shots.empty()) play.quadrants = decode(shots);
      return play;
    }
    if (!shots.empty()) {
      for (const auto& n : decode(shots)) play.playShots.push_back(std::atoi(n.c_str()));
    }
    if (!pausedShot.empty()) play.pausedShot = std::atoi(decode({pausedShot}).at(0).c_str());
    if (!finalShot.empty()) play.finalShot = std::atoi(decode({finalShot}).at(0).c_str());
    return play;
  }

  void ExpectFramesInOrder(const Play& play) {
    EXPECT_EQ(play.exitCode, 0) << play.stderrText.substr(0, 4000);
    ASSERT_FALSE(play.events.empty());
    auto at = [&](const std::string& name) {
      return std::find(play.events.begin(), play.events.end(), name) - play.events.begin();
    };
    ASSERT_LT(at("initialized"), static_cast<long>(play.events.size()));
    EXPECT_NE(play.eventLines[at("initialized")].find("\"height\": 16, \"width\": 160"), std::string::npos)
        << play.eventLines[at("initialized")];
    std::smatch duration;
    ASSERT_TRUE(std::regex_search(play.eventLines[at("initialized")], duration, std::regex("\"duration\": ([0-9]+)")));
    EXPECT_NEAR(std::stoi(duration[1]), 6000, 100);
    EXPECT_LT(at("initialized"), at("onStart"));
    EXPECT_LT(at("onStart"), at("firstFrame"));
    EXPECT_LT(at("firstFrame"), static_cast<long>(play.events.size()));
    EXPECT_EQ(play.events.back(), "completed");
    // The script polls every 300 ms of a busy machine's time, so only the
    // two polls it acts on are sure to come: the one past 1 s that seeks and
    // the one past 4.5 s that pauses.
    EXPECT_GE(play.playShots.size(), 2u);
    EXPECT_TRUE(std::is_sorted(play.playShots.begin(), play.playShots.end()))
        << ::testing::PrintToString(play.playShots);
    ASSERT_GE(play.pausedAt, 4500);
    // The picture of the pause position, or one shown a little before it:
    // frames that come too late on a busy machine are dropped, and the pause
    // keeps the last one shown.
    EXPECT_LE(play.pausedShot, play.pausedAt / 100 + 1) << "paused at " << play.pausedAt;
    EXPECT_GE(play.pausedShot, play.pausedAt / 100 - 3) << "paused at " << play.pausedAt;
    // The last shot shows the end of the clip and no earlier shot shows
    // more. The player drops frames that come too late on a busy machine,
    // the last one too, so "the end" is its last half second.
    EXPECT_GE(play.finalShot, 55);
    EXPECT_LE(play.finalShot, 59);
    if (!play.playShots.empty()) {
      EXPECT_LE(play.playShots.back(), play.finalShot);
    }
    EXPECT_EQ(LeaksOfOurs(play.stderrText), std::vector<std::string>{});
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
};
netpeer::TempDir* ScriptedPlay::media = nullptr;
netpeer::NginxPeer* ScriptedPlay::nginx = nullptr;

TEST_F(ScriptedPlay, LocalMp4PlaysInOrderThroughTheChannels) {
  ExpectFramesInOrder(Run(media->File("clip.mp4"), "numbers", 160, 16));
}

// Qt Quick's software back end draws the same texture without GL.
TEST_F(ScriptedPlay, SoftwareBackEndShowsTheFramesToo) {
  ExpectFramesInOrder(Run(media->File("clip.mp4"), "numbers", 160, 16, {"QT_QUICK_BACKEND=software"}));
}

TEST_F(ScriptedPlay, HlsFromNginxPlaysInOrderThroughTheChannels) {
  ExpectFramesInOrder(Run(nginx->url("/hls/index.m3u8"), "numbers", 160, 16));
}

TEST_F(ScriptedPlay, PicturesShowUprightAndUnmirrored) {
  const Play play = Run(media->File("corner.mp4"), "quadrants", 64, 64);
  EXPECT_EQ(play.exitCode, 0);
  ASSERT_FALSE(play.quadrants.empty());
  int dark = 0;
  for (const std::string& q : play.quadrants) {
    std::istringstream in(q);
    int topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
    in >> topLeft >> topRight >> bottomLeft >> bottomRight;
    // A shot before the first picture reached the window is all dark.
    if (std::max({topLeft, topRight, bottomLeft, bottomRight}) < 60) {
      ++dark;
      continue;
    }
    EXPECT_GT(topLeft, 200) << q << " (top-left, top-right, bottom-left, bottom-right)";
    EXPECT_LT(topRight, 60) << q;
    EXPECT_LT(bottomLeft, 60) << q;
    EXPECT_LT(bottomRight, 60) << q;
  }
  EXPECT_LT(dark, static_cast<int>(play.quadrants.size())) << "no shot showed a picture";
}

TEST_F(ScriptedPlay, AFileThatIsNotMediaGivesTheErrorEvent) {
  const Play play = Run(media->File("not-media.mp4"), "numbers", 160, 16);
  EXPECT_EQ(play.exitCode, 0);
  ASSERT_FALSE(play.events.empty());
  EXPECT_EQ(play.events.back(), "onError") << ::testing::PrintToString(play.eventLines);
  EXPECT_EQ(std::count(play.events.begin(), play.events.end(), "initialized"), 0);
  EXPECT_EQ(LeaksOfOurs(play.stderrText), std::vector<std::string>{});
}

// The app's own play: its controller's state events in order, shots whose
// numbers never go back, the pause at the controller's position.
void ExpectAppPlayInOrder(const Play& play) {
  EXPECT_EQ(play.exitCode, 0) << play.stderrText.substr(0, 4000);
  auto at = [&](const std::string& name) {
    return std::find(play.events.begin(), play.events.end(), name) - play.events.begin();
  };
  const long end = static_cast<long>(play.events.size());
  ASSERT_LT(at("onInit"), end) << ::testing::PrintToString(play.events);
  ASSERT_LT(at("onStart"), end);
  ASSERT_LT(at("onFirstFrame"), end);
  // "onStart" waits for the answer to the play call, the first frame comes
  // on the event stream: either may come first, both before the pause.
  EXPECT_LT(at("onStart"), at("onPause"));
  EXPECT_LT(at("onFirstFrame"), at("onPause"));
  EXPECT_EQ(play.events.back(), "onComplete") << ::testing::PrintToString(play.events);
  EXPECT_EQ(std::count(play.events.begin(), play.events.end(), "onError"), 0);
  EXPECT_GE(play.playShots.size(), 5u);
  EXPECT_TRUE(std::is_sorted(play.playShots.begin(), play.playShots.end())) << ::testing::PrintToString(play.playShots);
  ASSERT_GE(play.pausedAt, 3000);
  EXPECT_NEAR(play.pausedShot, play.pausedAt / 100, 1) << "paused at " << play.pausedAt;
  EXPECT_GE(play.finalShot, 55);
  EXPECT_LE(play.finalShot, 59);
  if (!play.playShots.empty()) {
    EXPECT_LE(play.playShots.back(), play.finalShot);
  }
  EXPECT_EQ(LeaksOfOurs(play.stderrText), std::vector<std::string>{});
}

TEST_F(ScriptedPlay, AppPlaysTheLocalMp4ThroughItsController) {
  ExpectAppPlayInOrder(Run(media->File("clip.mp4"), "numbers", 160, 16, {}, "pellam_app_player"));
}

TEST_F(ScriptedPlay, AppPlaysHlsFromNginxThroughItsController) {
  ExpectAppPlayInOrder(Run(nginx->url("/hls/index.m3u8"), "numbers", 160, 16, {}, "pellam_app_player"));
}

// The app itself: its page's player widget shows the play, and the events
// come in order until the end.
TEST_F(ScriptedPlay, AppPageShowsThePlayToItsEnd) {
  auto runner = StartRunner({ExeDir() + "/../pellam/pellam", media->File("clip.mp4")});
  const std::string window = WindowOf(*runner);
  std::vector<std::string> events;
  // The page attaches and starts loading before the window is shown.
  for (const std::string& line : runner->linesBeforeReady()) {
    if (line.rfind("app: event ", 0) == 0) events.push_back(line.substr(strlen("app: event ")));
  }
  std::vector<std::string> shots;
  for (auto line = runner->ReadLine(kGuard); line; line = runner->ReadLine(kGuard)) {
    if (line->rfind("app: event ", 0) != 0) continue;
    events.push_back(line->substr(strlen("app: event ")));
    const bool shown = std::find(events.begin(), events.end(), "onFirstFrame") != events.end();
    if (events.back() == "onProgressUpdate" && shown) {
      shots.push_back(work.File("page" + std::to_string(shots.size()) + ".png"));
      Shot(window, shots.back());
    }
    if (events.back() == "onComplete" || events.back() == "onError") break;
  }
  Close(window);
  EXPECT_EQ(WaitForEnd(*runner, work), 0);
  auto at = [&](const std::string& name) { return std::find(events.begin(), events.end(), name) - events.begin(); };
  ASSERT_LT(at("onFirstFrame"), static_cast<long>(events.size())) << ::testing::PrintToString(events);
  EXPECT_LT(at("onAttach"), at("onStartLoading"));
  EXPECT_LT(at("onStartLoading"), at("onStart"));
  // As in the controller's play above, "onStart" and the first frame may
  // come in either order.
  EXPECT_LT(at("onStartLoading"), at("onFirstFrame"));
  EXPECT_LT(at("onStart"), static_cast<long>(events.size())) << ::testing::PrintToString(events);
  EXPECT_EQ(events.back(), "onComplete");
  ASSERT_GE(shots.size(), 5u);
  std::string command = "/usr/bin/python3 " + Quoted(Source("tests/pellam/decode_shots.py")) + " numbers 160 16";
  for (const auto& f : shots) command += " " + Quoted(f);
  std::vector<int> numbers;
  for (const auto& n : Lines(Capture(command))) numbers.push_back(std::atoi(n.c_str()));
  // A grab that comes late on a busy machine may find the play ended and
  // the completion view over it: its icon lit where the picture's blocks
  // would give a number other than 0. Such last shots show no picture.
  std::string icons = "/usr/bin/python3 -c " +
                      Quoted(
                          "import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n"
                          "    im = Image.open(f).convert(\"RGB\")\n    w, h = im.size\n"
                          "    print(sum(min(im.getpixel((x, y))) > 200 for x in range(w // 2 - 16, w // 2 + 16)"
                          " for y in range(h // 2 - 30, h // 2 + 2)))\n");
  for (const auto& f : shots) icons += " " + Quoted(f);
  std::vector<int> lit;
  for (const auto& n : Lines(Capture(icons))) lit.push_back(std::atoi(n.c_str()));
  ASSERT_EQ(lit.size(), numbers.size());
  while (!numbers.empty() && numbers.back() == 0 && lit[numbers.size() - 1] > 20) numbers.pop_back();
  ASSERT_FALSE(numbers.empty()) << "every shot shows the completion view";
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << ::testing::PrintToString(numbers);
  EXPECT_GT(numbers.back(), 0) << "no picture reached the window";
  EXPECT_EQ(LeaksOfOurs(work.Read("runner.err")), std::vector<std::string>{});
}

// The app's page driven by pointer input sent to its window: a line per
// command, events kept aside.
class PageDriver {
 public:
  explicit PageDriver(std::unique_ptr<PeerProcess> runner) : runner_(std::move(runner)) {
    for (const std::string& line : runner_->linesBeforeReady()) Keep(line);
  }
  // Sends `command` and answers the first line that starts with `prefix`.
  std::string Ask(const std::string& command, const std::string& prefix) {
    if (!command.empty()) runner_->WriteLine(command);
    for (auto line = runner_->ReadLine(kGuard); line; line = runner_->ReadLine(kGuard)) {
      if (Keep(*line)) continue;
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    ADD_FAILURE() << "no answer to " << command;
    return "";
  }
  // Waits until `event` has come `times` times in all.
  void WaitFor(const std::string& event, long times = 1) {
    while (std::count(events.begin(), events.end(), event) < times) {
      auto line = runner_->ReadLine(kGuard);
      if (!line) {
        ADD_FAILURE() << "no " << event;
        return;
      }
      Keep(*line);
    }
  }
  struct State {
    int positionMs = 0;
    int durationMs = 0;
    std::string routes;
    bool playing = false;
  };
  State Read(const std::string& command = "state") {
    std::istringstream in(Ask(command, "state "));
    std::string word, playing;
    State s;
    in >> word >> s.positionMs >> s.durationMs >> s.routes >> playing;
    s.playing = playing == "playing";
    return s;
  }
  // Reads the state at each progress event until `done` holds.
  State ReadUntil(const std::function<bool(const State&)>& done) {
    for (;;) {
      State s = Read();
      if (done(s)) return s;
      auto line = runner_->ReadLine(kGuard);
      for (; line; line = runner_->ReadLine(kGuard)) {
        Keep(*line);
        if (line->rfind("position ", 0) == 0) break;
      }
      if (!line) {
        ADD_FAILURE() << "the state never came";
        return s;
      }
    }
  }
  PeerProcess& runner() { return *runner_; }
  std::vector<std::string> events;
  long positions = 0;  // progress lines seen

 private:
  bool Keep(const std::string& line) {
    if (line.rfind("position ", 0) == 0) {
      ++positions;
      return true;
    }
    if (line.rfind("event ", 0) != 0) return false;
    events.push_back(line.substr(6));
    return true;
  }
  std::unique_ptr<PeerProcess> runner_;
};

// What a shot of the page shows: the slider's played part against its
// track (in the bottom band), and the picture's frame number.
struct PageShot {
  double playedFraction = -1.0;
  int number = -1;
};

class AppWidgets : public ScriptedPlay {
 protected:
  PageDriver Start(const std::string& source) {
    PageDriver page(StartRunner({ExeDir() + "/pellam_app_widgets", source}));
    page.WaitFor("onFirstFrame");
    return page;
  }
  PageShot Look(PageDriver& page) {
    const std::string file = work.File("page" + std::to_string(shots_++) + ".png");
    page.Ask("shot " + file, "shot");
    return LookAt(file);
  }
  // The same through the X server (`import -window`), not the window's grab.
  PageShot Imported(PageDriver& page) {
    const std::string file = work.File("import" + std::to_string(shots_++) + ".png");
    Shot(WindowOf(page.runner()), file);
    return LookAt(file);
  }
  PageShot LookAt(const std::string& file) {
    const std::string measure = "/usr/bin/python3 -c " +
                                Quoted(
                                    "import sys\nfrom PIL import Image\n"
                                    "im = Image.open(sys.argv[1]).convert(\"RGB\")\n"
                                    "w, h = im.size\n"
                                    "best = None\n"
                                    "for y in range(h - 80, h):\n"
                                    "    played = [x for x in range(w) if im.getpixel((x, y)) == (0, 0, 255)]\n"
                                    "    track = [x for x in range(w) if im.getpixel((x, y))[0] in range(55, 72)"
                                    " and im.getpixel((x, y))[2] in range(55, 72)]\n"
                                    "    if played and track and (best is None or len(played) > best[0]):\n"
                                    "        best = (len(played), min(played), max(track))\n"
                                    "print(-1 if best is None else best[0] / (best[2] - best[1] + 1))\n") +
                                " " + Quoted(file);
    PageShot shot;
    shot.playedFraction = std::atof(Capture(measure).c_str());
    shot.number = std::atoi(Capture("/usr/bin/python3 " + Quoted(Source("tests/pellam/decode_shots.py")) +
                                    " numbers 160 16 " + Quoted(file))
                                .c_str());
    return shot;
  }
  void Quit(PageDriver& page) {
    EXPECT_EQ(page.Ask("quit", "textures "), "textures 0") << "a texture stayed registered";
    EXPECT_EQ(WaitForEnd(page.runner(), work), 0);
    EXPECT_EQ(LeaksOfOurs(work.Read("runner.err")), std::vector<std::string>{});
  }
  // A tap shows the panel over the paused picture: the slider's played part
  // is the position's share of the duration and the picture still decodes to
  // the paused frame.
  void ExpectPanelOverThePausedPicture(PageDriver& page) {
    page.ReadUntil([](const PageDriver::State& s) { return s.positionMs >= 1500; });
    const auto paused = page.Read("pause");
    ASSERT_GT(paused.durationMs, 0);
    page.Ask("tap 100 100", "done");
    PageShot shot;
    // The panel fades in over 400 ms of the app's clock.
    for (int i = 0; i < 200 && shot.playedFraction < 0; ++i) shot = Look(page);
    EXPECT_NEAR(shot.playedFraction, static_cast<double>(paused.positionMs) / paused.durationMs, 0.03);
    EXPECT_NEAR(shot.number, paused.positionMs / 100, 1) << "paused at " << paused.positionMs;
    const auto n = std::count(page.events.begin(), page.events.end(), "onPanelShow");
    EXPECT_EQ(n, 2) << ::testing::PrintToString(page.events);
  }
  int shots_ = 0;
};

TEST_F(AppWidgets, TapShowsThePanelOverTheLocalMp4) {
  PageDriver page = Start(media->File("clip.mp4"));
  ExpectPanelOverThePausedPicture(page);
  Quit(page);
}

TEST_F(AppWidgets, TapShowsThePanelOverHlsFromNginx) {
  PageDriver page = Start(nginx->url("/hls/index.m3u8"));
  ExpectPanelOverThePausedPicture(page);
  Quit(page);
}

// Full screen: a horizontal drag over 0.4 of the width (0.8 of the range)
// seeks there at once; paused, the shot shows the landed frame; locked,
// drags change nothing and the page stays. The play waits, paused, while
// the page goes full screen: on a busy machine those steps take longer than
// the clip leaves before the drag's target.
TEST_F(AppWidgets, FullScreenDragSeeksAndTheLockHoldsThePage) {
  PageDriver page = Start(media->File("clip.mp4"));
  page.ReadUntil([](const PageDriver::State& s) { return s.positionMs >= 1000; });
  page.Read("pause");
  page.Ask("tap 100 100", "done");
  page.Ask("tap 610 335", "done");  // the full-screen button of a 640 by 360 window
  page.WaitFor("onEnterFullScreen");
  // Paused, no progress event paces the reads: each is one turn of the app.
  std::string routes;
  for (int i = 0; i < 200 && routes != "/,videoFullScreen"; ++i) routes = page.Read().routes;
  EXPECT_EQ(routes, "/,videoFullScreen");
  EXPECT_GT(Look(page).number, 0) << "full screen shows the picture";
  const auto before = page.Read("play");
  const int target = before.durationMs * 8 / 10 / 1000 * 1000;
  ASSERT_LT(before.positionMs, target - 2000) << "too late to tell a seek from playing on";
  const long seen = page.positions;
  page.Ask("drag 100 300 356 300", "done");
  const auto sought = page.ReadUntil([&](const PageDriver::State& s) { return s.positionMs >= target - 1000; });
  EXPECT_LE(page.positions - seen, 4) << "reached by the seek, not by playing on";
  EXPECT_LE(sought.positionMs, target + 1000);
  // The picture follows the seek.
  PageShot moved;
  for (int i = 0; i < 50 && moved.number < (target - 1000) / 100; ++i) moved = Look(page);
  EXPECT_GE(moved.number, (target - 1000) / 100) << "the picture after the seek";
  const auto paused = page.Read("pause");

  // Lock with the open padlock at the right edge (the panel shows first).
  page.Ask("tap 100 100", "done");
  page.Ask("tap 608 180", "done");
  page.Ask("drag 100 300 400 300", "done");
  page.Ask("drag 500 300 500 60", "done");
  page.Ask("tap 608 335", "done");  // where the exit button was
  const auto locked = page.Read();
  EXPECT_EQ(locked.positionMs, paused.positionMs) << "a drag while locked seeks nothing";
  EXPECT_EQ(locked.routes, "/,videoFullScreen");
  EXPECT_EQ(std::count(page.events.begin(), page.events.end(), "onExitFullScreen"), 0);
  Quit(page);
}

// The OpenGL back end's picture as the X server holds it: the panel over
// the paused picture, then in full screen the locked overlay with its
// padlock at the right edge and the position line along the bottom (which
// follows the progress events that come while locked and playing).
TEST_F(AppWidgets, ImportedShotsShowThePanelAndTheLock) {
  PageDriver page = Start(media->File("clip.mp4"));
  page.ReadUntil([](const PageDriver::State& s) { return s.positionMs >= 1500; });
  const auto paused = page.Read("pause");
  ASSERT_GT(paused.durationMs, 0);
  page.Ask("tap 100 100", "done");
  PageShot shot;
  for (int i = 0; i < 100 && shot.playedFraction < 0; ++i) shot = Imported(page);
  EXPECT_NEAR(shot.playedFraction, static_cast<double>(paused.positionMs) / paused.durationMs, 0.03);
  EXPECT_NEAR(shot.number, paused.positionMs / 100, 1) << "paused at " << paused.positionMs;

  page.Ask("tap 610 335", "done");  // the full-screen button
  page.WaitFor("onEnterFullScreen");
  page.ReadUntil([](const PageDriver::State& s) { return s.routes == "/,videoFullScreen"; });
  // Playing: the line follows the progress events, which stop in a pause.
  page.Read("play");
  page.Ask("tap 100 100", "done");
  page.Ask("tap 608 180", "done");  // the open padlock
  page.WaitFor("onPanelClick");
  const std::string measure =
      "/usr/bin/python3 -c " +
      Quoted(
          "import sys\nfrom PIL import Image\n"
          "im = Image.open(sys.argv[1]).convert(\"RGB\")\n"
          "w, h = im.size\n"
          "lock = sum(min(im.getpixel((x, y))) > 200 for x in range(w - 48, w - 16) for y in range(h // 2 - 16, h // "
          "2 + 16))\n"
          "row = [im.getpixel((x, h - 1)) for x in range(w)]\n"
          "played = sum(1 for p in row if p[2] > 200 and 100 < p[0] < 160)\n"
          "white = sum(1 for p in row if min(p) > 200)\n"
          "print(lock, played / w, white / w)\n") +
      " ";
  int lock = 0;
  double played = 0, white = 0;
  PageDriver::State before, after;
  for (int i = 0; i < 100 && (lock < 50 || played + white < 0.95 || played == 0); ++i) {
    const std::string file = work.File("lock" + std::to_string(i) + ".png");
    before = page.Read();
    Shot(WindowOf(page.runner()), file);
    after = page.Read();
    std::istringstream(Capture(measure + Quoted(file))) >> lock >> played >> white;
  }
  EXPECT_GE(lock, 50) << "the padlock at the right edge";
  EXPECT_NEAR(played + white, 1.0, 0.05) << "the position line spans the width";
  // The line shows the last progress event's position (they come every 300 ms).
  EXPECT_GE(played, (before.positionMs - 300.0) / before.durationMs - 0.01) << "its played part";
  EXPECT_LE(played, static_cast<double>(after.positionMs) / after.durationMs + 0.01) << "its played part";
  EXPECT_EQ(after.routes, "/,videoFullScreen");
  Quit(page);
}

// The end shows the completion view over the picture; a tap replays.
TEST_F(AppWidgets, CompletionViewReplaysOnATap) {
  PageDriver page = Start(media->File("clip.mp4"));
  page.WaitFor("onComplete");
  PageShot shot;
  for (int i = 0; i < 200 && shot.number != 0; ++i) shot = Look(page);
  EXPECT_EQ(shot.number, 0) << "the completion view covers the picture";
  page.Ask("tap 320 180", "done");
  page.WaitFor("onReplay");
  const auto again = page.ReadUntil([](const PageDriver::State& s) { return s.playing; });
  EXPECT_TRUE(again.playing);
  Quit(page);
}

// The more panel's "续播视频" pushes a second plug-in page for the same play,
// which goes on (no second start, no second native player) and answers taps;
// "退出" closes it and the first page shows the play again.
TEST_F(AppWidgets, MorePanelContinuesOnAPushedPageAndLeavesIt) {
  PageDriver page = Start(media->File("clip.mp4"));
  page.ReadUntil([](const PageDriver::State& s) { return s.positionMs >= 1000; });
  EXPECT_EQ(page.Ask("more 续播视频", "done"), "done");
  const auto pushed = page.ReadUntil([](const PageDriver::State& s) { return s.routes == "/,pluginPage"; });
  EXPECT_TRUE(pushed.playing);
  PageShot shot;
  for (int i = 0; i < 50 && shot.number <= pushed.positionMs / 100; ++i) shot = Look(page);
  EXPECT_GT(shot.number, pushed.positionMs / 100) << "the pushed page shows the play going on";
  const auto paused = page.Read("pause");
  const long shown = std::count(page.events.begin(), page.events.end(), "onPanelShow");
  page.Ask("tap 100 100", "done");
  for (int i = 0; i < 200 && shot.playedFraction < 0; ++i) shot = Look(page);
  EXPECT_NEAR(shot.playedFraction, static_cast<double>(paused.positionMs) / paused.durationMs, 0.03)
      << "the pushed page's panel";
  EXPECT_EQ(std::count(page.events.begin(), page.events.end(), "onPanelShow") - shown, 2);

  EXPECT_EQ(page.Ask("more 退出", "done"), "done");
  const auto back = page.ReadUntil([](const PageDriver::State& s) { return s.routes == "/"; });
  EXPECT_EQ(back.positionMs, paused.positionMs);
  PageShot first;
  for (int i = 0; i < 50 && first.number < 0; ++i) first = Look(page);
  EXPECT_EQ(first.number, shot.number) << "the first page shows the paused picture again";
  EXPECT_EQ(page.Ask("more 退出", "done"), "done");
  EXPECT_EQ(page.Read().routes, "/") << "the bottom page stays";
  EXPECT_EQ(std::count(page.events.begin(), page.events.end(), "onStartLoading"), 1) << "started once";
  Quit(page);
}

// A file that is not media: the error view covers the page, its text under
// the refresh icon at the middle of the 640 by 360 window.
TEST_F(AppWidgets, AFileThatIsNotMediaShowsTheErrorView) {
  PageDriver page(StartRunner({ExeDir() + "/pellam_app_widgets", media->File("not-media.mp4")}));
  page.WaitFor("onError");
  const std::string measure =
      "/usr/bin/python3 -c " +
      Quoted(
          "import sys\nfrom PIL import Image\n"
          "im = Image.open(sys.argv[1]).convert(\"RGB\")\n"
          "bright = lambda x, y: min(im.getpixel((x, y))) > 160\n"
          "cols = [x for x in range(im.size[0]) if any(bright(x, y) for y in range(188, 208))]\n"
          "icon = sum(bright(x, y) for x in range(304, 336) for y in range(150, 182))\n"
          "print(max(cols) - min(cols) if cols else 0, icon)\n") +
      " ";
  int textWidth = 0;
  int iconPixels = 0;
  for (int i = 0; i < 50 && textWidth < 80; ++i) {
    const std::string file = work.File("error" + std::to_string(i) + ".png");
    page.Ask("shot " + file, "shot");
    std::istringstream(Capture(measure + Quoted(file))) >> textWidth >> iconPixels;
  }
  // "播放出错，刷新重试" at 12 px spans about 110 px.
  EXPECT_GE(textWidth, 80) << "no error text under the icon";
  EXPECT_LE(textWidth, 160);
  EXPECT_GT(iconPixels, 20) << "no refresh icon";
  Quit(page);
}

// The overlays alone, offscreen on a hand-driven clock (pellam_widget_shots):
// shots at fixed clock times, measured in Python or compared with reviewed
// reference pictures in tests/pellam/shots. The helper runs once.
class WidgetShots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<netpeer::TempDir>();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // Leaks are judged below, by the frames that point into our code.
    const std::string env = "ASAN_OPTIONS=" + Quoted(std::string(asan != nullptr ? asan : "")) +
                            " LSAN_OPTIONS=" + Quoted(std::string(lsan != nullptr ? lsan : "") + ":exitcode=0") +
                            " XDG_RUNTIME_DIR=" + Quoted(work_->path());
    // A hang guard far above the second or two the helper takes.
    output_ = Lines(Capture(env + " timeout 120 " + Quoted(ExeDir() + "/pellam_widget_shots") + " " +
                            Quoted(work_->path()) + " 2>" + Quoted(work_->File("shots.err"))));
    for (const auto& line : output_) {
      std::istringstream in(line);
      std::string word, name, file;
      in >> word >> name >> file;
      if (word == "shot") files_[name] = file;
      if (word == "seek") seeks_.push_back(name);
    }
  }
  // A repeated run sets the suite up again: nothing of the last run stays.
  static void TearDownTestSuite() {
    work_.reset();
    output_.clear();
    files_.clear();
    seeks_.clear();
  }

  std::string FileOf(const std::string& name) {
    auto it = files_.find(name);
    if (it == files_.end()) {
      ADD_FAILURE() << "no shot " << name << ": " << ::testing::PrintToString(output_);
      return "";
    }
    return it->second;
  }
  std::string Measure(const std::string& what, const std::string& shot, const std::string& more = "") {
    const std::string file = FileOf(shot);
    if (file.empty()) return "";
    return Capture("/usr/bin/python3 " + Quoted(Source("tests/pellam/widget_marks.py")) + " " + what + " " +
                   Quoted(file) + " " + more);
  }
  // Differing pixels (3 % fuzz) against the reference; the difference
  // picture stays beside the test executable when there is any.
  long Differs(const std::string& shot, const std::string& reference) {
    const std::string file = FileOf(shot);
    if (file.empty()) return -1;
    const std::string kept = ExeDir() + "/shot-diffs";
    std::filesystem::create_directories(kept);
    const std::string diff = kept + "/" + shot + ".diff.png";
    const std::string command =
        "compare -metric AE -fuzz 3% " + Quoted(reference) + " " + Quoted(file) + " " + Quoted(diff) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[256] = {};
    const size_t n = std::fread(chunk, 1, sizeof chunk - 1, pipe);
    const int status = ::pclose(pipe);
    const long pixels = std::atol(std::string(chunk, n).c_str());
    // 0: alike, 1: different, 2: the pictures could not be compared.
    if (WEXITSTATUS(status) > 1) {
      ADD_FAILURE() << "compare failed: " << std::string(chunk, n);
      return -1;
    }
    if (pixels == 0) std::filesystem::remove(diff);
    return pixels;
  }

  static std::unique_ptr<netpeer::TempDir> work_;
  static std::vector<std::string> output_;
  static std::map<std::string, std::string> files_;
  static std::vector<std::string> seeks_;
};
std::unique_ptr<netpeer::TempDir> WidgetShots::work_;
std::vector<std::string> WidgetShots::output_;
std::map<std::string, std::string> WidgetShots::files_;
std::vector<std::string> WidgetShots::seeks_;

// The panel's 400 ms linear fade on screen: the whole panel fades as one
// picture, so the played part of the slider over its track is pure blue at
// the fade's opacity.
TEST_F(WidgetShots, PanelFadesLinearlyOverFourHundredMilliseconds) {
  const struct {
    const char* shot;
    double opacity;
  } cases[] = {{"hidden", 0.0},    {"fade-0", 0.0},    {"fade-200", 0.5},     {"fade-400", 1.0},
               {"faded-200", 0.5}, {"faded-400", 0.0}, {"touch-tap-400", 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(std::atof(Measure("opacity", c.shot).c_str()), c.opacity, 0.02) << c.shot;
  }
}

// Bullets enter at the right edge and travel twice the width in 14 s at
// 1.25 times the speed (factor 1.0 + 0.25): x = 320 - t / 14000 * 640 * 1.25.
// With every lane draw 0 the first two fill lanes 0 and 1 (25 high; the
// third finds no lane of the 72 px area and is dropped).
TEST_F(WidgetShots, BulletsRunOnTheirLanesAtTheClocksPace) {
  EXPECT_EQ(Measure("bullets", "bullets-0"), "") << "at the start they are right of the window";
  const struct {
    const char* shot;
    int left;
  } cases[] = {{"bullets-1400", 240}, {"bullets-4200", 80}};
  for (const auto& c : cases) {
    const auto bands = Lines(Measure("bullets", c.shot));
    ASSERT_EQ(bands.size(), 2u) << c.shot << ": " << ::testing::PrintToString(bands);
    for (size_t lane = 0; lane < bands.size(); ++lane) {
      int top = 0, bottom = 0, left = 0, right = 0;
      std::istringstream(bands[lane]) >> top >> bottom >> left >> right;
      EXPECT_NEAR((top + bottom) / 2.0, lane * 25 + 12.5, 3.0) << c.shot << " lane " << lane;
      EXPECT_NEAR(left, c.left, 3) << c.shot << " lane " << lane;
    }
  }
}

// Bullets already running cost no scene-graph node or texture per frame:
// each of two bullets gets one image node and one texture when it enters
// the window (at 100 ms), none in the frames of its run, and its node is
// freed once it has left (x + 80 <= 0 at 7 s).
TEST_F(WidgetShots, RunningBulletsMakeNoNodeOrTexturePerFrame) {
  std::vector<std::array<int64_t, 3>> frames;  // made, textures, live
  for (const auto& line : output_) {
    std::istringstream in(line);
    std::string word;
    int n = 0;
    std::array<int64_t, 3> counts{};
    if (!(in >> word >> n >> counts[0] >> counts[1] >> counts[2]) || word != "bullet-frame") continue;
    ASSERT_EQ(n, static_cast<int>(frames.size())) << line;
    frames.push_back(counts);
  }
  ASSERT_EQ(frames.size(), 81u) << ::testing::PrintToString(output_);
  const auto& before = frames[0];
  for (size_t n = 1; n < frames.size(); ++n) {
    EXPECT_EQ(frames[n][0], before[0] + 2) << "image nodes made by frame " << n;
    EXPECT_EQ(frames[n][1], before[1] + 2) << "textures made by frame " << n;
    if (n <= 65) {
      EXPECT_EQ(frames[n][2], 2) << "live nodes at frame " << n;
    }
    if (n >= 75) {
      EXPECT_EQ(frames[n][2], 0) << "live nodes at frame " << n;
    }
  }
  EXPECT_EQ(before[2], 0) << "nodes of the earlier bullets freed";
}

// The shots that do not move, against the reviewed pictures.
TEST_F(WidgetShots, StillShotsMatchTheirReferences) {
  const struct {
    const char* shot;
    const char* reference;
  } cases[] = {{"more-400", "more.png"},       {"fade-400", "panel.png"},    {"faded-400", "faded.png"},
               {"error", "error.png"},         {"complete", "complete.png"}, {"locked", "locked.png"},
               {"bullets-1400", "bullets.png"}};
  for (const auto& c : cases) {
    EXPECT_LE(Differs(c.shot, Source(std::string("tests/pellam/shots/") + c.reference)), 50) << c.shot;
  }
}

// A more panel in an application layout: shown by "showMore", it fades in
// over 400 ms in 0xFFE1F5FE on the right half; "隐藏" fades it out, a tap
// where a button was while it is hidden does nothing, "续播视频" pushes a page
// and "退出" pops one, once each.
TEST_F(WidgetShots, MorePanelFadesInAndItsButtonsAct) {
  const struct {
    const char* shot;
    double opacity;
  } cases[] = {{"more-0", 0.0}, {"more-200", 0.5}, {"more-400", 1.0}, {"more-hidden", 0.0}};
  for (const auto& c : cases) {
    int r = -1, g = -1, b = -1;
    std::istringstream(Measure("pixel", c.shot, "170 3")) >> r >> g >> b;
    EXPECT_NEAR(r, 0xE1 * c.opacity, 3) << c.shot;
    EXPECT_NEAR(g, 0xF5 * c.opacity, 3) << c.shot;
    EXPECT_NEAR(b, 0xFE * c.opacity, 3) << c.shot;
  }
  std::istringstream left(Measure("pixel", "more-400", "100 3"));
  int r = -1, g = -1, b = -1;
  left >> r >> g >> b;
  EXPECT_EQ(r + g + b, 0) << "the left half stays clear";
  EXPECT_EQ(std::count(output_.begin(), output_.end(), "pushed"), 1);
  EXPECT_EQ(std::count(output_.begin(), output_.end(), "popped"), 1);
}

// Touch input (synthesised to the overlays' pointer handling): a tap shows
// the panel, a full-screen drag over a quarter of the width shows the
// indicator while it lasts and seeks once to half the duration (the first
// drag starts at 0); a vertical drag shows nothing (the desktop serves no
// brightness or volume). Locked, the position line shows 15 s of 60 s and a
// drag changes nothing and seeks nothing.
TEST_F(WidgetShots, TouchAndTheLockOnScreen) {
  EXPECT_EQ(seeks_, std::vector<std::string>{"30000L"});
  EXPECT_GT(std::atoi(Measure("middle", "touch-drag-during").c_str()), 100) << "the indicator while dragging";
  EXPECT_EQ(std::atoi(Measure("middle", "touch-drag").c_str()), 0) << "no indicator left after the drag";
  EXPECT_EQ(std::atoi(Measure("middle", "touch-vertical-during").c_str()), 0)
      << "no brightness or volume indicator on the desktop";
  EXPECT_NEAR(std::atof(Measure("line", "locked").c_str()), 0.25, 0.01);
  EXPECT_EQ(Differs("locked-drag", FileOf("locked")), 0) << "a drag while locked changes nothing";
  EXPECT_EQ(LeaksOfOurs(work_->Read("shots.err")), std::vector<std::string>{});
}

// The performance monitor in the runner's window: frame events in order,
// pointer events after the window delivered them, frame records only after
// the first press, the quarter-width rule for viewports, an event handler's
// exception reported while the app goes on, and the background
// moment of an unmapped window sending the average frame rate to the
// statistics stub.
class MonitorScene : public Screen {
 protected:
  struct Run {
    std::vector<std::string> lines;
    std::string sink;
  };
  Run Drag(const std::string& listWidth) {
    Run run;
    PeerProcess sink({"/usr/bin/python3", Source("plugins/snelby/report_sink.py"), work.File("sink.jsonl")}, true);
    std::filesystem::create_directories(work.File("home/config/dorx"));
    work.Write("home/config/dorx/settings.json",
               "{\"reportUrl\": \"http://127.0.0.1:" + std::to_string(sink.port()) + "/\"}");
    auto runner = StartRunner({ExeDir() + "/pellam_monitor_scene", listWidth});
    const std::string window = WindowOf(*runner);
    RunnerOutput output(*runner);
    auto until = [&](const std::string& wanted) {
      for (auto line = output.ReadLine(); line; line = output.ReadLine()) {
        run.lines.push_back(*line);
        if (*line == wanted) return true;
      }
      return false;
    };
    EXPECT_TRUE(until("scene ready"));
    // The right half's press handler throws; the app goes on.
    EXPECT_EQ(
        std::system(("DISPLAY=" + display + " xdotool mousemove --window " + window + " 700 200 click 1").c_str()), 0);
    EXPECT_TRUE(until("monitor input up"));
    std::string drag = "DISPLAY=" + display + " xdotool mousemove --window " + window + " 100 300 mousedown 1";
    for (int y = 280; y >= 100; y -= 30)
      drag += " sleep 0.03 mousemove --window " + window + " 100 " + std::to_string(y);
    EXPECT_EQ(std::system((drag + " mouseup 1").c_str()), 0);
    EXPECT_TRUE(until("monitor input up"));
    // Frames drawn after the release, so the last positions are seen.
    EXPECT_EQ(std::system(("DISPLAY=" + display + " xdotool sleep 0.5 windowunmap " + window).c_str()), 0);
    EXPECT_TRUE(until("monitor status disappear"));
    Close(window);
    until("");
    EXPECT_EQ(WaitForEnd(*runner, work), 0);
    run.sink = work.Read("sink.jsonl");
    return run;
  }
};

TEST_F(MonitorScene, FramesPointerAndTheBackgroundReport) {
  const Run run = Drag("250");
  // Begin and end alternate, begin first.
  std::string last = "monitor end";
  size_t frames = 0, rawBeforePress = 0, framesBeforePress = 0, framesWithOffsets = 0;
  bool pressed = false;
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const std::string& line = run.lines[i];
    if (line == "monitor begin" || line == "monitor end") {
      EXPECT_NE(line, last) << "line " << i;
      last = line;
      frames += line == "monitor end";
    }
    if (line == "monitor input down") pressed = true;
    if (line == "qml pressed") {
      // The list's handler ran first; the monitor's step comes next.
      size_t next = i + 1;
      while (next < run.lines.size() && run.lines[next].rfind("monitor input", 0) != 0) ++next;
      ASSERT_LT(next, run.lines.size());
      EXPECT_EQ(run.lines[next], "monitor input down");
    }
    if (!pressed && line == "record raw") ++rawBeforePress;
    if (!pressed && line.rfind("record frame", 0) == 0) ++framesBeforePress;
    if (line == "record frame 1") ++framesWithOffsets;
  }
  EXPECT_TRUE(pressed);
  EXPECT_GT(frames, 2u);
  EXPECT_GT(rawBeforePress, 0u);
  EXPECT_EQ(framesBeforePress, 0u);
  EXPECT_GT(framesWithOffsets, 0u);
  ASSERT_NE(run.sink.find("\"wk_scolling\":\"1\""), std::string::npos) << run.sink;
  EXPECT_NE(run.sink.find("\"k_crver\":\"3.7.3.0+hotfix.6\""), std::string::npos);
  EXPECT_NE(run.sink.find("\"w_msg\":\"Exception|handler failed\""), std::string::npos) << run.sink;
}

TEST_F(MonitorScene, AListUnderAQuarterOfTheWindowIsNotTracked) {
  const Run run = Drag("200");
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "record frame 0"), run.lines.end());
  EXPECT_EQ(std::find(run.lines.begin(), run.lines.end(), "record frame 1"), run.lines.end());
}

}  // namespace
}  // namespace pellamtest
