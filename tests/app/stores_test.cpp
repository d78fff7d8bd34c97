// The window's small stores: each setter notifies only when its value
// changes (the fit switch and the subtitle updates on every call), and the
// two persisted ones write their preference.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/lib/providers/stores.h"
#include "app/lib/utils/preferences.h"

namespace apptest {
namespace {

// Calls the setters of several stores and checks how many notifications a call sends and what
// reaches the preferences. The count helper listens to a store around one call, while the writer
// installed in SetUp copies saved values into a map, so both effects can be checked after the same
// call. Some stores are process-wide instances that keep their values from test to test, so a test
// sets a known starting value or works from the one it finds.
class StoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        app::Preferences::instance().clear();
        app::Preferences::instance().setWriter(
            [this](const std::string& key, const std::optional<app::Json>& value) { written[key] = value; });
        // Emptied last, so that a test starts with no recorded write whatever the two calls above
        // did.
        written.clear();
    }
    void TearDown() override {
        // The writer captures this fixture, which dies after the test while Preferences lives on,
        // so it is detached here.
        app::Preferences::instance().setWriter(nullptr);
        app::Preferences::instance().clear();
    }
    // Counts the notifications of a store while it lives.
    int count(app::ChangeNotifier& store, const std::function<void()>& act) {
        int n = 0;
        // The listener refers to the local n, so it must be removed before the return; a store
        // that outlives this call could otherwise write to a dead variable.
        const int id = store.addListener([&n] { ++n; });
        act();
        store.removeListener(id);
        return n;
    }

    std::map<std::string, std::optional<app::Json>> written;
};

TEST_F(StoresTest, SettersNotifyOnChangeOnly) {
    app::VideoSpeedStore speed;
    EXPECT_EQ(count(speed, [&] { speed.setVideoPlaySpeed(1.5); }), 1);
    EXPECT_EQ(count(speed, [&] { speed.setVideoPlaySpeed(1.5); }), 0);
    EXPECT_EQ(speed.videoPlaySpeed, 1.5);

    auto& volume = app::VideoVolumeStore::instance();
    // Sets a known value outside the count, since the shared store may hold another one; the next
    // call is then surely a repeat.
    volume.setVolumeNum(0.25);
    EXPECT_EQ(count(volume, [&] { volume.setVolumeNum(0.25); }), 0);
    EXPECT_EQ(count(volume, [&] { volume.setVolumeNum(0.75); }), 1);
    EXPECT_EQ(volume.volumeNum, 0.75);

    app::VideoGuideStore guide;
    EXPECT_EQ(count(guide, [&] { guide.setShowSuperHDGuide(false); }), 0);
    EXPECT_EQ(count(guide, [&] { guide.setShowSuperHDGuide(true); }), 1);
    EXPECT_TRUE(guide.showSuperHDGuide);

    auto& cursor = app::MouseCursorStore::instance();
    const bool shown = cursor.showCursor;
    EXPECT_EQ(count(cursor, [&] { cursor.setShowCursor(shown); }), 0);
    EXPECT_EQ(count(cursor, [&] { cursor.setShowCursor(!shown); }), 1);
    EXPECT_EQ(cursor.showCursor, !shown);
    cursor.setShowCursor(shown);
    EXPECT_TRUE(written.empty()) << "none of these is persisted";
}

// The subtitle provider's size and offset updates notify on every call and
// leave the shown text alone.
TEST_F(StoresTest, SubtitleSizeAndOffsetUpdatesNotifyAndKeepTheText) {
    auto& subtitles = app::SubtitleRenderProvider::instance();
    subtitles.render(app::Json{{"text", "a line"}});
    EXPECT_EQ(count(subtitles, [&] { subtitles.updateTextSize(30); }), 1);
    EXPECT_EQ(count(subtitles, [&] { subtitles.updateTextSize(30); }), 1);
    EXPECT_EQ(count(subtitles, [&] { subtitles.updateAdjustTimeMs(-500); }), 1);
    EXPECT_EQ(subtitles.textSize, 30);
    EXPECT_EQ(subtitles.adjustTimeMs, -500);
    EXPECT_EQ(subtitles.text, std::optional<std::string>("a line"));
    subtitles.stop();
    // Sent after stop, these two updates also show that they do not bring the cleared text back.
    subtitles.updateTextSize(24);
    subtitles.updateAdjustTimeMs(0);
    EXPECT_FALSE(subtitles.text.has_value());
}

TEST_F(StoresTest, FitSwitchNotifiesAndSavesEveryTime) {
    auto& size = app::VideoSizeStore::instance();
    EXPECT_EQ(count(size, [&] { size.setFitVideoScale(true); }), 1);
    EXPECT_EQ(count(size, [&] { size.setFitVideoScale(true); }), 1);
    EXPECT_TRUE(size.fitVideoScale);
    // Stops here if nothing was saved, as operator[] below would insert an empty entry.
    ASSERT_TRUE(written.contains(app::preference_keys::kFitVideoScale));
    EXPECT_EQ(written[app::preference_keys::kFitVideoScale], app::Json(true));
    size.setFitVideoScale(false);
    EXPECT_EQ(written[app::preference_keys::kFitVideoScale], app::Json(false));
    EXPECT_EQ(app::Preferences::instance().getBool(app::preference_keys::kFitVideoScale), false);
}

TEST_F(StoresTest, PlayListTypeIsSavedOnChangeWithoutNotifying) {
    auto& layout = app::VideoLayoutStore::instance();
    const app::PlayListType before = layout.currentPlayListType;
    EXPECT_EQ(count(layout, [&] { layout.setCurrentPlayListType(before); }), 0);
    EXPECT_TRUE(written.empty()) << "an unchanged mode is not saved";
    // Picks a mode that differs from the one found: onlyCurrent gives sequence, any other gives
    // onlyCurrent.
    const app::PlayListType other =
        before == app::PlayListType::onlyCurrent ? app::PlayListType::sequence : app::PlayListType::onlyCurrent;
    EXPECT_EQ(count(layout, [&] { layout.setCurrentPlayListType(other); }), 0);
    EXPECT_EQ(layout.currentPlayListType, other);
    EXPECT_EQ(app::Preferences::instance().getInt(app::preference_keys::kPlayListType), static_cast<int64_t>(other));
    layout.setCurrentPlayListType(before);
}

}  // namespace
}  // namespace apptest
