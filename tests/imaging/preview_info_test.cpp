// Preview information of local copies: the normal-file JSON byte for byte
// and as Python reads it, the batches of both forms, and where the texts go
// (the instance's action before the player).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/addons/preview_info_processor.h"
#include "tests/imaging/imaging_test_support.h"

namespace velora {
namespace {

using Samples = PreviewInfoProcessor::PreviewSamples;

// Sample i has id i, time i * 1000 and position i * 4096, so any entry can be traced back to its
// index. The LL factors make the products 64-bit.
Samples MakeSamples(int count) {
  Samples samples;
  for (int i = 0; i < count; ++i) samples.insert(std::make_shared<DLPreviewInfo>(i, i * 1000LL, i * 4096LL));
  return samples;
}

// Collects texts from either way out and wakes the waiting test.
class TextSink {
 public:
  void add(std::string text) {
    std::lock_guard lock(_mutex);
    _texts.push_back(std::move(text));
    _changed.notify_all();
  }
  // Returns everything collected so far, not just the n-th text. After a timeout that can be fewer
  // than n, so callers check the size before indexing. With n = 0 it returns at once and serves as
  // a snapshot.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(_mutex);
    // A hang guard only.
    _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _texts.size() >= n; });
    return _texts;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _texts;
};

// Keeps only a reference to the sink, while the action manager shares ownership of the action. The
// tests therefore clear the group's actions before their sink goes out of scope.
class PreviewAction final : public r2::IVeloraAction {
 public:
  explicit PreviewAction(TextSink& sink) : _sink(sink) {}
  int execute(void* in, void* out) override {
    // A missing key reads as an empty string here, so a wrong map shows up as a failed expectation
    // and not as an exception.
    auto& values = *static_cast<std::map<std::string, std::string>*>(in);
    EXPECT_EQ(values["type"], "download");
    EXPECT_EQ(out, nullptr);
    _sink.add(values["info"]);
    return 0;
  }

 private:
  TextSink& _sink;
};

// Stands in for the player on both sides: it supplies the samples and receives the finished texts.
// The sink must outlive it.
class FakePlayer final : public PreviewInfoProcessor::Player {
 public:
  FakePlayer(TextSink& sink, Samples samples) : _sink(sink), _samples(std::move(samples)) {}
  void getPreviewInfos(Samples& samples) override { samples = _samples; }
  void onPreviewTsDownloaded(const std::string& info) override { _sink.add(info); }

 private:
  TextSink& _sink;
  Samples _samples;
};

// Parsing runs with exceptions turned off, so broken JSON counts as 0 entries. The key named by
// `list` must be present, because a lookup in a const object cannot add it.
size_t EntriesOf(const std::string& text, const char* list) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  return json.is_discarded() ? 0 : json[list].size();
}

TEST(PreviewInfoTest, TheNormalFormIsWrittenByteForByte) {
  Samples samples;
  // Inserted as 2 then 1 but expected as 1 then 2: the set's order decides the output, not the
  // order of insertion.
  samples.insert(std::make_shared<DLPreviewInfo>(2, 2000, 8192));
  samples.insert(std::make_shared<DLPreviewInfo>(1, 1000, 4096));
  std::ostringstream out;
  PreviewInfoProcessor::generatePreviewInfo(out, "/data/a \"b\".mp4", samples);
  // The id and time are strings while pos is a bare number, entries are separated by a comma and a
  // line break, and the quotes in the path are escaped.
  EXPECT_EQ(out.str(),
            "{\"path\":\"/data/a \\\"b\\\".mp4\",\"infos\":[{\"id\":\"1\",\"time\":\"1000\",\"pos\":4096},\n"
            "{\"id\":\"2\",\"time\":\"2000\",\"pos\":8192}]}");

  // A second parser confirms that the text is valid JSON. Python prints strings in quotes and
  // numbers without, so the types are checked as well as the values.
  imagingtest::ScratchDir dir;
  std::ofstream(dir.file("info.json")) << out.str();
  const std::string python =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(d[\"path\"], [(i[\"id\"], i[\"time\"], i[\"pos\"]) for i in d[\"infos\"]])' '" +
      dir.file("info.json") + "'";
  EXPECT_EQ(testsupport::CommandOutput(python), "/data/a \"b\".mp4 [('1', '1000', 4096), ('2', '2000', 8192)]\n");

  // Without samples the object is still complete, with an empty list.
  std::ostringstream none;
  PreviewInfoProcessor::generatePreviewInfo(none, "/x", Samples());
  EXPECT_EQ(none.str(), "{\"path\":\"/x\",\"infos\":[]}");
}

TEST(PreviewInfoTest, TwoHundredFiftySamplesGoOutAs101And101And48) {
  TextSink sink;
  FakePlayer player(sink, MakeSamples(250));
  // No action is registered for this group, so the texts go to the player.
  auto processor = std::make_shared<PreviewInfoProcessor>("preview-normal-no-action");
  processor->setMediaPlayer(&player);
  ASSERT_TRUE(processor->generateLocalPreviewInfoAndNotifyAsync("/local/file.mp4", false));
  const auto texts = sink.waitFor(3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(EntriesOf(texts[0], "infos"), 101u);
  EXPECT_EQ(EntriesOf(texts[1], "infos"), 101u);
  EXPECT_EQ(EntriesOf(texts[2], "infos"), 48u);
  // The first two texts hold samples 0 to 201, so entry 47 of the third is sample 202 + 47 = 249,
  // with time 249000.
  EXPECT_EQ(nlohmann::json::parse(texts[2])["infos"][47]["time"], "249000");
  // Only once per processor.
  EXPECT_FALSE(processor->generateLocalPreviewInfoAndNotifyAsync("/local/file.mp4", false));
  // The processor was given a bare pointer to a player on this stack, so it is detached before the
  // player is destroyed.
  processor->setMediaPlayer(nullptr);
}

TEST(PreviewInfoTest, ARegisteredActionTakesTheTextsInsteadOfThePlayer) {
  TextSink actionTexts;
  TextSink playerTexts;
  const std::string group = "preview-with-action";
  r2::VeloraActionManager::getInstance().setAction(group, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW,
                                                   std::make_shared<PreviewAction>(actionTexts));
  FakePlayer player(playerTexts, MakeSamples(3));
  auto processor = std::make_shared<PreviewInfoProcessor>(group);
  processor->setMediaPlayer(&player);
  ASSERT_TRUE(processor->generateLocalNormalPreviewInfoAndNotifyAsync("/local/f.mp4"));
  const auto texts = actionTexts.waitFor(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(EntriesOf(texts[0], "infos"), 3u);
  // A text handed over directly takes the same way out as the generated ones and becomes the
  // action's second.
  processor->notifyPreviewInfoDownloaded("direct");
  EXPECT_EQ(actionTexts.waitFor(2).back(), "direct");
  processor->setMediaPlayer(nullptr);
  // Read only after both texts have reached the action, so a copy sent to the player as well would
  // have had its chance to appear.
  EXPECT_TRUE(playerTexts.waitFor(0).empty());
  r2::VeloraActionManager::getInstance().clearActions(group);
}

TEST(PreviewInfoTest, ALocalPlaylistOf250SegmentsGoesOutAs100And100And50) {
  imagingtest::ScratchDir dir;
  {
    // The inner block closes the stream, so the whole playlist is on disk before the processor
    // opens it.
    std::ofstream playlist(dir.file("index.m3u8"));
    playlist << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 250; ++i) playlist << "#EXTINF:2.000,\nseg" << i << ".ts\n";
    playlist << "#EXT-X-ENDLIST\n";
  }
  TextSink sink;
  const std::string group = "preview-hls";
  r2::VeloraActionManager::getInstance().setAction(group, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW,
                                                   std::make_shared<PreviewAction>(sink));
  auto processor = std::make_shared<PreviewInfoProcessor>(group);
  // `true` selects the playlist form. No player is set: the segments come from the file and the
  // texts go to the action.
  ASSERT_TRUE(processor->generateLocalPreviewInfoAndNotifyAsync(dir.file("index.m3u8"), true));
  const auto texts = sink.waitFor(3);
  ASSERT_EQ(texts.size(), 3u);
  // Playlist batches hold 100 entries, one fewer than the 101 of the normal form, so 250 segments
  // leave 50 for the last.
  EXPECT_EQ(EntriesOf(texts[0], "ts"), 100u);
  EXPECT_EQ(EntriesOf(texts[1], "ts"), 100u);
  EXPECT_EQ(EntriesOf(texts[2], "ts"), 50u);
  // Entry 49 after two batches of 100 is segment 249. At 2 s each it starts at 249 * 2000 = 498000
  // ms and ends 2000 ms later.
  const auto last = nlohmann::json::parse(texts[2])["ts"][49];
  EXPECT_EQ(last["no"], 249);
  EXPECT_EQ(last["name"], "seg249.ts");
  EXPECT_EQ(last["start"], 498000);
  EXPECT_EQ(last["end"], 500000);
  // The folder keeps its trailing slash, so joining it with a segment's name gives the full path.
  EXPECT_EQ(nlohmann::json::parse(texts[0])["dir"], dir.path() + "/");
  r2::VeloraActionManager::getInstance().clearActions(group);
}

}  // namespace
}  // namespace velora
