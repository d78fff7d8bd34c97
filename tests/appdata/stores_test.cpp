// The playback stores, play history, subtitles and the start sequence on a
// scripted transport and a hand-driven clock.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/start_sequence.h"
#include "app/lib/api/video_player_controller.h"
#include "app/lib/player/history_helper.h"
#include "app/lib/providers/video_play_data_source.h"
#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/subtitle/file_cache.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "tests/appdata/scripted_transport.h"

namespace appdatatest {
namespace {

using app::Json;

// The scripted transport finds requests by path; this one asks for a video's streams.
constexpr const char* kPreview = "/v2/file/get_video_preview_play_info";

Json templates(const std::string& tag, std::vector<std::pair<std::string, std::string>> list) {
  Json items = Json::array();
  for (auto& [id, url] : list) items.push_back({{"template_id", id}, {"url", url.empty() ? "" : url + tag}});
  return {{"video_preview_play_info", {{"quick_video_list", items}}}};
}

// The record has no media metadata, so its duration is unknown until a test fills it in.
app::VideoFileModel fileRecord(const std::string& id) {
  app::VideoFileModel f;
  f.driveId = "d";
  f.fileId = id;
  f.parentFileId = "p";
  return f;
}

// The stores are singletons that outlive each test, so they are reset on both sides: before,
// against what other tests left, and after, for those that do not use this fixture. TearDown runs
// while the scripted transport and clock still exist, as members are destroyed after it.
class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::VideoPlayDataSource::instance().reset();
    app::VideoListStore::instance().reset();
    app::VideoListStore::instance().isLoading = false;
  }
  void TearDown() override {
    app::VideoPlayDataSource::instance().reset();
    app::VideoListStore::instance().reset();
    app::VideoListStore::instance().isLoading = false;
  }
  // Requests wait in this transport until the test calls answer(), and time moves only through its
  // clock, so the test decides the order of all events.
  ScriptedRest rest;
  app::VideoPlayDataSource& source = app::VideoPlayDataSource::instance();
};

TEST_F(StoresTest, OverlappingLoadsKeepTheNewestVideo) {
  bool aDone = false, bDone = false;
  source.setCurrentFileModel(fileRecord("A"), true, [&] { aDone = true; });
  source.setCurrentFileModel(fileRecord("B"), true, [&] { bDone = true; });
  // The second load does not withdraw the first request. Both are open, so the store itself has to
  // tell a late answer from a current one.
  ASSERT_EQ(rest.transport->pendingTo(kPreview), 2u);
  // The newer video answers first; the older one comes in late.
  ASSERT_TRUE(rest.transport->answer(kPreview, 200, templates("B", {{"HD", "http://h/hd"}}), 1));
  // No index is needed here: B's request, picked by index 1 above, is gone from the list and only
  // A's is left.
  ASSERT_TRUE(rest.transport->answer(kPreview, 200, templates("A", {{"HD", "http://h/hd"}})));
  // The loads were started with a visible loading state, which lasts at least a second; B's
  // callback is checked only after that.
  rest.clock->advanceMs(1'000);
  EXPECT_TRUE(bDone);
  auto chosen = source.getPlayInfoModel();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "http://h/hdB") << "the older video's stream must not play for the newer file";
  EXPECT_EQ(source.videoFileModel->fileId, "B");
  EXPECT_FALSE(aDone) << "a superseded load delivers nothing";

  // From references: the file record of the older video arrives last.
  app::SimpleVideoFileModel c, d;
  c.driveId = d.driveId = "d";
  c.fileId = "C";
  d.fileId = "D";
  // A reference holds ids only, so the full file record is fetched first and the streams are asked
  // for after it. That gives the older video a second place to overtake the newer one.
  source.setSimpleFileModel(c);
  source.setSimpleFileModel(d);
  ASSERT_TRUE(rest.transport->answer("/v2/file/get", 200, {{"drive_id", "d"}, {"file_id", "D"}}, 1));
  ASSERT_TRUE(rest.transport->answer("/v2/file/get", 200, {{"drive_id", "d"}, {"file_id", "C"}}));
  EXPECT_EQ(source.videoFileModel->fileId, "D");
  // The one open request is D's; those of A and B were answered above.
  EXPECT_EQ(rest.transport->pendingTo(kPreview), 1u) << "no play information asked for the older video";
}

TEST_F(StoresTest, TemplateChoice) {
  struct Case {
    std::optional<std::string> prefer;
    std::vector<std::pair<std::string, std::string>> list;
    std::optional<std::string> want;
  };
  const std::vector<std::pair<std::string, std::string>> all = {{"QHD", "u"}, {"FHD", "u"}, {"HD", "u"}, {"SD", "u"}};
  // Without a preference HD is taken, and a preferred template is taken if it has a URL. Failing
  // that, the choice falls on the list's last entry and not back on HD: a QHD without URL gives SD
  // although HD is there, and a list of QHD and FHD gives FHD. If no template has a URL, nothing
  // is chosen.
  const std::vector<Case> cases = {
      {std::nullopt, all, "HD"},
      {"FHD", all, "FHD"},
      {"QHD", {{"QHD", ""}, {"FHD", "u"}, {"HD", "u"}, {"SD", "u"}}, "SD"},
      {std::nullopt, {{"QHD", "u"}, {"FHD", "u"}}, "FHD"},
      {std::nullopt, {{"HD", ""}, {"SD", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    source.reset();
    // Set after the reset and before the load, so that no row is decided by the preference of the
    // row before.
    source.preferTemplate = c.prefer;
    // With false as the second argument the result can be read right after the answer, with no
    // step of the clock.
    source.setCurrentFileModel(fileRecord("A"), false);
    ASSERT_TRUE(rest.transport->answer(kPreview, 200, templates("", c.list)));
    auto chosen = source.getPlayInfoModel();
    EXPECT_EQ(chosen ? chosen->templateId : std::nullopt, c.want) << c.prefer.value_or("none");
    EXPECT_FALSE(source.getPlayInfoError) << "templates without URL still load";
  }
}

TEST_F(StoresTest, LoadingStateLastsAtLeastOneSecond) {
  // An answer at 300 or 999 ms is held until the full second, while one at 1500 ms is shown at
  // once.
  for (const int64_t loadMs : {300, 999, 1500}) {
    int notified = 0;
    const int id = source.addListener([&] { ++notified; });
    source.setCurrentFileModel(fileRecord("A" + std::to_string(loadMs)), true);
    EXPECT_EQ(notified, 1) << "the loading state, at once";
    rest.clock->advanceMs(loadMs);
    ASSERT_TRUE(rest.transport->answer(kPreview, 200, templates("", {{"HD", "u"}})));
    if (loadMs >= 1000) {
      EXPECT_EQ(notified, 2) << loadMs;
    } else {
      EXPECT_EQ(notified, 1) << loadMs;
      // Goes to the last millisecond before the limit: for 300 that is 699 more, for 999 it is 0.
      // The single millisecond after it must bring the second notification.
      rest.clock->advanceMs(1000 - loadMs - 1);
      EXPECT_EQ(notified, 1) << loadMs;
      rest.clock->advanceMs(1);
      EXPECT_EQ(notified, 2) << loadMs;
    }
    // The listener refers to the counter of this round, so it has to go before the round ends.
    source.removeListener(id);
    // Anything still open is dropped, so that the next round's answer goes to its own request.
    rest.transport->pending.clear();
  }
}

TEST_F(StoresTest, StillTranscodingAfterFourAnswers) {
  source.setCurrentFileModel(fileRecord("A"), false);
  const Json wait = {{"code", "VideoPreviewWaitAndRetry"}};
  // Each "wait and retry" answer leads to a new request within five seconds, up to four requests
  // in all. The clock stands still after the fourth, because the error has to be there at once and
  // not after one more wait.
  for (int call = 0; call < 4; ++call) {
    ASSERT_TRUE(rest.transport->answer(kPreview, 200, wait)) << call;
    if (call < 3) rest.clock->advanceMs(5'000);
  }
  ASSERT_TRUE(source.getPlayInfoError);
  EXPECT_EQ(source.getPlayInfoError->transCode, "live_transcoding");
  EXPECT_EQ(rest.transport->sentTo(kPreview), 4u);
}

TEST_F(StoresTest, PlayCursorSavesWholeSecondsForTheRightFile) {
  auto file = fileRecord("F");
  file.videoMediaMetadata.emplace();
  file.videoMediaMetadata->duration = "120.0";
  // 0.9 s is zero whole seconds, and a position of zero is not sent.
  source.updateVideoPlayCursor(file, 0.9);
  EXPECT_EQ(rest.transport->sentTo("/kestin/v2/video/update"), 0u);
  // The fraction is cut, not rounded: 61.7 is saved as 61.
  source.updateVideoPlayCursor(file, 61.7);
  ASSERT_EQ(rest.transport->sentTo("/kestin/v2/video/update"), 1u);
  const auto& body = *rest.transport->sent.back().body;
  EXPECT_EQ(body["play_cursor"], 61);
  EXPECT_EQ(body["file_id"], "F");
  EXPECT_EQ(body["duration"], "120.0");
  EXPECT_TRUE(body["hidden"].is_null());
  // The same call also writes the local history. With 59 of 120 seconds left, the resume rule
  // gives the position back.
  EXPECT_EQ(app::HistoryHelper::read(file), 61);
}

TEST_F(StoresTest, ResumeRule) {
  struct Case {
    std::optional<std::string> duration;
    int64_t stored;
    std::optional<int64_t> want;
  };
  // A play close to its end does not resume: 105 - 100 = 5 and 9 - 3 = 6 seconds left give
  // nothing, while 110 - 100 = 10 still gives 100. With a duration that is missing or is no number
  // the rest cannot be worked out, and the stored position is returned as it is.
  const std::vector<Case> cases = {
      {"105", 100, std::nullopt}, {"120", 100, 100},      {"9", 3, std::nullopt},
      {std::nullopt, 50, 50},     {"not a number", 7, 7}, {"110", 100, 100},
  };
  for (const auto& c : cases) {
    auto file = fileRecord("H");
    if (c.duration) {
      file.videoMediaMetadata.emplace();
      file.videoMediaMetadata->duration = c.duration;
    }
    // All rows share the file id "H", so each write replaces the position of the row before.
    app::HistoryHelper::write(file, c.stored);
    EXPECT_EQ(app::HistoryHelper::read(file), c.want) << c.duration.value_or("none") << " " << c.stored;
  }
  // Without ids there is nothing to file a position under: the write must not fail, and the read
  // finds nothing.
  app::VideoFileModel noId;
  app::HistoryHelper::write(noId, 5);
  EXPECT_EQ(app::HistoryHelper::read(noId), std::nullopt);
}

TEST_F(StoresTest, EpisodeListPages) {
  struct Case {
    int files;
    size_t pages;
    size_t atLeast;
  };
  // 250 files come as pages of 100, 100 and 50. With 5000 files the store stops by itself after 13
  // pages, 1300 entries, although the last answer still names a next page.
  for (const Case c : {Case{250, 3, 250}, Case{5000, 13, 1300}}) {
    auto& list = app::VideoListStore::instance();
    list.reset();
    bool done = false;
    list.requestVideoList(std::string("d"), std::string("f"), [&] { done = true; });
    int served = 0;
    size_t pages = 0;
    while (!done) {
      Json items = Json::array();
      for (int i = 0; i < 100 && served < c.files; ++i, ++served)
        items.push_back({{"file_id", "e" + std::to_string(served)}});
      Json page = {{"items", items}};
      // The marker is what makes the store ask again; a page without one is the last.
      if (served < c.files) page["next_marker"] = "m" + std::to_string(served);
      // This also ends the loop if the store neither asks for a page nor reports that it is done,
      // as there is then no request to answer.
      ASSERT_TRUE(rest.transport->answer("/kestin/v2/video/compilation/listByFileInfo", 200, page));
      ++pages;
    }
    EXPECT_EQ(pages, c.pages) << c.files;
    EXPECT_GE(list.videoList.size(), c.atLeast);
    EXPECT_FALSE(list.isLoading);
    EXPECT_EQ(rest.transport->sent.back().body->at("limit"), 100);
    EXPECT_EQ(rest.transport->sent.back().body->at("order_by"), "name asc");
  }
}

// Takes every size as given and does not hold it to the minimum, so the checks see exactly what
// the layout asked for.
class FakeWindow final : public app::WindowPort {
 public:
  Size size() const override { return current; }
  void setSize(Size s, bool) override { current = s; }
  void setMinimumSize(Size s) override { minimum = s; }
  bool isFullScreen() const override { return fullScreen; }
  void setTitleBarButtonsVisible(bool) override {}
  void show() override {}
  Size current{1000, 500}, minimum{};
  bool fullScreen = false;
};

TEST_F(StoresTest, WindowLayoutMaths) {
  auto window = std::make_shared<FakeWindow>();
  app::setWindowPort(window);
  auto& layout = app::VideoLayoutStore::instance();
  // Written to the field directly, so that the setter below sees a change whatever an earlier test
  // left in this singleton.
  layout.showSidebar = false;
  layout.setShowSidebar(true);
  // The sidebar adds 320 to the width, 1000 + 320 = 1320, and hiding it takes the same 320 off
  // again.
  EXPECT_EQ(window->current.width, 1320);
  EXPECT_EQ(window->minimum.width, 720);
  EXPECT_EQ(window->minimum.height, 500);
  layout.setShowSidebar(false);
  EXPECT_EQ(window->current.width, 1000);
  // The width follows the picture's shape at the given height: 500 * 1920 / 1080 = 888.9. A tall
  // picture would give 500 * 100 / 1000 = 50 and is raised to 250. The sidebar's 320 comes on top:
  // 1208.9.
  EXPECT_NEAR(app::VideoLayoutStore::fitWidth(500, 1920, 1080, false), 888.9, 0.05);
  EXPECT_EQ(app::VideoLayoutStore::fitWidth(500, 100, 1000, false), 250);
  EXPECT_NEAR(app::VideoLayoutStore::fitWidth(500, 1920, 1080, true), 1208.9, 0.05);
  layout.firstFit = true;
  layout.tryFitWindowRect(1920, 1080);
  EXPECT_NEAR(window->current.width, 888.9, 0.05);
  // Stands for a user who resized the window; the second fit must leave that width alone.
  window->current.width = 1000;
  layout.tryFitWindowRect(1920, 1080);
  EXPECT_EQ(window->current.width, 1000) << "only the first fit unless the fit switch is on";
  app::setWindowPort(nullptr);
  // The two fallbacks differ: a number that names no list type gives sequence, whereas load() here
  // ends on onlyCurrent.
  EXPECT_EQ(app::playListTypeFromValue(7), app::PlayListType::sequence);
  layout.load();
  EXPECT_EQ(layout.currentPlayListType, app::PlayListType::onlyCurrent);
  EXPECT_STREQ(app::playListTypeText(app::PlayListType::sequence), "自动连播");
}

TEST(Subtitles, TypeAndContent) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
    std::string want;
  };
  // The ending is matched without regard to case, and the query is cut first, so "b.vtt?x=1.ass"
  // is webvtt. The name counts where the URL's path has no ending; the dot in "h.example" belongs
  // to the host and is none.
  for (const auto& c : std::vector<Case>{{"http://h/a/movie.ZH.SRT", std::nullopt, "srt"},
                                         {"http://h/a/b.vtt?x=1.ass", std::nullopt, "webvtt"},
                                         {"http://h/a/file", "x.ass", "ass"},
                                         {"http://h/a/file", std::nullopt, ""},
                                         {"http://h.example/", "n.srt", "srt"}}) {
    EXPECT_EQ(app::SubtitleHelper::subtitleType(c.url, c.name), c.want) << c.url;
  }
  EXPECT_EQ(app::SubtitleHelper::stripAssBraces("{\\an8}Hello"), "Hello");
  // Only closed groups are removed; an opening brace without its partner stays in the text.
  EXPECT_EQ(app::SubtitleHelper::stripAssBraces("a{x}b{y}c{open"), "abc{open");
  EXPECT_EQ(app::SubtitleHelper::stripAssBraces("a{x\n}b"), "a{x\n}b") << "a group never spans lines";
}

TEST(Subtitles, FilesAsText) {
  // The process id in the name keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("subs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before its path is returned.
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  // "你好" in GBK: not UTF-8, handed over byte by byte.
  auto gbk =
      app::SubtitleHelper::buildDescription(write("g.srt", "1\n\xC4\xE3\xBA\xC3\n"), "srt", std::nullopt, std::nullopt);
  ASSERT_TRUE(gbk) << gbk.error();
  const Json d = Json::parse(*gbk);
  // Each byte turns into the character with the same number, C4 into U+00C4 and so on, so no byte
  // is lost even though the text is not readable yet.
  EXPECT_EQ(d["subtitle_content"], "1\n\u00C4\u00E3\u00BA\u00C3\n");
  // Both optional arguments were left out, so the language and the context show their defaults.
  EXPECT_EQ(d["subtitle_lang"], "english");
  EXPECT_EQ(d["subtitle_context"], "ctx");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The keys must stay in the order they were written; sorted by name, subtitle_content would come
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"subtitle_lang", "subtitle_type", "subtitle_content", "subtitle_id",
                                            "subtitle_context"}));
  // Valid UTF-8 stays as it is, and for the type "ass" the style group in braces is taken out.
  auto ass = app::SubtitleHelper::buildDescription(write("a.ass", "{\\b1}Hi 你好"), "ass", "chi", "c");
  ASSERT_TRUE(ass);
  EXPECT_EQ(Json::parse(*ass)["subtitle_content"], "Hi 你好");
  auto empty = app::SubtitleHelper::buildDescription(write("e.srt", ""), "srt", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the subtitle file is empty");
  // The length is given because the bytes include zeros: built from the plain literal, the string
  // would end after four bytes.
  auto binary = app::SubtitleHelper::buildDescription(write("b.srt", std::string("\x89PNG\0\0", 6)), "srt",
                                                      std::nullopt, std::nullopt);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "the subtitle file is binary");
  std::filesystem::remove_all(dir);
}

TEST(Subtitles, CacheNamesStayInTheirFolder) {
  auto& cache = app::FileCache::instance();
  cache.setDirectory("/cache/subs");
  const std::vector<std::string> urls = {"http://h/../../etc/passwd", "http://h/a/..%2F..%2Fx.srt", "http://h/",
                                         "../../../x"};
  std::vector<std::string> names;
  for (const auto& url : urls) {
    // The file name is 64 hex digits and takes over none of the URL's text, so "..", plain or
    // percent-encoded, cannot lead out of the folder.
    const std::filesystem::path p = cache.pathFor(url, {{"Referer", "r"}});
    EXPECT_EQ(p.parent_path(), "/cache/subs") << url;
    EXPECT_EQ(p.filename().string().size(), 64u) << url;
    EXPECT_EQ(p.filename().string().find_first_not_of("0123456789abcdef"), std::string::npos) << url;
    names.push_back(p.filename());
  }
  // The request headers count towards the name: files fetched under different authorizations do
  // not share an entry, and a header with an empty value differs from no header.
  EXPECT_NE(cache.pathFor("http://h/x", {{"Authorization", "a"}}),
            cache.pathFor("http://h/x", {{"Authorization", "b"}}));
  EXPECT_NE(cache.pathFor("http://h/x", {}), cache.pathFor("http://h/x", {{"Referer", ""}}));
  cache.setDirectory("");
}

TEST(StartSequence, UserFetchFailureStillLoadsTheVideo) {
  ScriptedRest rest;
  app::VideoPlayDataSource::instance().reset();
  const auto launch = app::decodeLaunchArguments({R"(--args={"env":"stg","port":0,
        "userInfo":{"user_id":"u","access_token":"AT","refresh_token":"RT"},
        "videoFile":{"driveId":"d","fileId":"f","startSeconds":5}})"});
  // The result has two layers, and both must hold a value before **launch may be read.
  ASSERT_TRUE(launch && *launch);
  bool done = false;
  app::setNativeData(**launch, [&] { done = true; });
  EXPECT_EQ(app::Environment::envMode, app::EnvironmentMode::preview);
  ASSERT_EQ(rest.transport->sentTo("/v2/user/get"), 1u);
  // The request for the user's record already carries the launch token, so the user has to be in
  // place before that request goes out.
  EXPECT_EQ(*rest.transport->sent[0].header("authorization"), "AT") << "the launch user is current at once";
  ASSERT_TRUE(rest.transport->answer("/v2/user/get", 500, {{"code", "Internal"}}));
  ASSERT_EQ(rest.transport->sentTo("/v2/file/get"), 1u) << "the video is requested all the same";
  ASSERT_TRUE(rest.transport->answer("/v2/file/get", 200, {{"drive_id", "d"}, {"file_id", "f"}}));
  // The start goes on in steps, each asked for once the one before is answered: user, file record,
  // streams, and then the callback.
  ASSERT_TRUE(rest.transport->answer(kPreview, 200, templates("", {{"HD", "u"}})));
  EXPECT_TRUE(done);
  EXPECT_EQ(app::NativeDataCenter::instance().accessToken(), "AT");
  // The environment mode is a global that the launch arguments changed to preview, so it is set
  // back for later tests.
  app::Environment::envMode = app::EnvironmentMode::release;
  app::VideoPlayDataSource::instance().reset();
  app::VideoListStore::instance().reset();
  app::VideoListStore::instance().isLoading = false;
  app::SocketController::instance().reset();
}

TEST(StartSequence, FetchedUserKeepsTheLaunchTokens) {
  ScriptedRest rest;
  app::NativeData data;
  data.userInfo.emplace();
  data.userInfo->accessToken = "AT";
  data.userInfo->refreshToken = "RT";
  app::setNativeData(data);
  // The answer brings a token of its own on purpose: the user id is taken from it, but the tokens
  // of the launch have to win.
  ASSERT_TRUE(rest.transport->answer("/v2/user/get", 200, {{"user_id", "fetched"}, {"access_token", "other"}}));
  const auto& user = app::NativeDataCenter::instance().userInfo();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userId, "fetched");
  EXPECT_EQ(user->accessToken, "AT");
  EXPECT_EQ(user->refreshToken, "RT");
  app::VideoPlayDataSource::instance().reset();
  app::SocketController::instance().reset();
}

// The subtitle line follows a play's events: each rendered map sets it (an
// empty text is the player's clear), the player's stop clears it, and
// other events, a pause among them, leave it as it is.
TEST(SubtitleLine, FollowsThePlaysEvents) {
  using embedding::Value;
  auto& provider = app::SubtitleRenderProvider::instance();
  // Clears what an earlier test left in this singleton, before the listener starts to count.
  provider.stop();
  int notified = 0;
  const int id = provider.addListener([&] { ++notified; });
  auto render = [](embedding::ValueMap map) {
    return app::VideoStateEvent{.name = "onSubtitlesRender", .params = map};
  };
  // The rows are one running story and cannot be reordered: each starts from the text the row
  // before left, and notifies counts the calls of that step alone. An empty text is kept as "",
  // whereas a text that is missing or is no string clears the line to nullopt, with a notification
  // too.
  const struct {
    app::VideoStateEvent event;
    std::optional<std::string> text;
    int notifies;
  } steps[] = {
      {render({{"startTime", Value("0")}, {"endTime", Value("5000")}, {"text", Value("line one")}}), "line one", 1},
      {{.name = "onSubtitlesPause"}, "line one", 0},
      {{.name = "onPlayerValueUpdate", .params = {{"text", Value("not a line")}}}, "line one", 0},
      {render({{"text", Value("")}, {"startTime", Value("-1")}}), "", 1},
      {render({{"text", Value("line two")}}), "line two", 1},
      {{.name = "onSubtitlesStop"}, std::nullopt, 1},
      {render({{"text", Value("line three")}}), "line three", 1},
      {render({{"text", Value(int32_t{3})}}), std::nullopt, 1},
      {render({}), std::nullopt, 1},
  };
  int step = 0;
  for (const auto& s : steps) {
    const int before = notified;
    app::followSubtitleEvent(s.event);
    EXPECT_EQ(provider.text, s.text) << "step " << step;
    EXPECT_EQ(notified - before, s.notifies) << "step " << step;
    ++step;
  }
  // The listener refers to the local counter and must not stay behind in the singleton.
  provider.removeListener(id);
}

// A subtitle the player reports added is the one to select; a failed add,
// an add that made no track, or another event selects nothing.
TEST(SubtitleLine, SelectsTheAddedTrack) {
  using embedding::Value;
  auto added = [](Value success, embedding::ValueMap values) {
    return app::VideoStateEvent{.name = "onSubtitlesAdded",
                                .params = {{"success", std::move(success)}, {"values", Value(std::move(values))}}};
  };
  // The index is a string here, and it comes back as the same string.
  const embedding::ValueMap track2{{"subtitle_id", Value("/cache/x")}, {"subtitle_index", Value("2")}};
  // The failing rows each break one condition: a negative success with complete values, index "0",
  // which stands for no track, no index, no values at all, and complete values under another
  // event's name.
  const struct {
    app::VideoStateEvent event;
    std::optional<std::string> track;
  } cases[] = {
      {added(Value(int32_t{1}), track2), "2"},
      {added(Value(int64_t{-2}), track2), std::nullopt},
      {added(Value(int32_t{1}), {{"subtitle_index", Value("0")}}), std::nullopt},
      {added(Value(int32_t{1}), {}), std::nullopt},
      {{.name = "onSubtitlesAdded", .params = {{"success", Value(int32_t{1})}}}, std::nullopt},
      {{.name = "onSubtitlesInit", .params = {{"success", Value(int32_t{1})}, {"values", Value(track2)}}},
       std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(app::SubtitleUtil::addedTrack(c.event), c.track) << "case " << i++;
}

}  // namespace
}  // namespace appdatatest
