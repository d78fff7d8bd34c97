/*
 * Pins the statistics key table: its size, its spelling rules, its split by level and the lookup
 * map built from it. One macro list is expanded here into rows and by VeloraStat into sLevelMap,
 * so the tests compare two views of the same source. The totals are literal numbers: adding,
 * dropping or re-levelling a key means changing them here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora {
namespace {

struct KeyRow {
    const char* name;
    std::string_view text;
    int level;
};

// #name keeps the identifier as text, so a row can be checked both by its constant's name and by
// its key string.
constexpr KeyRow kRows[] = {
#define VELORA_STAT_ROW(name, text, level) {#name, text, level},
    VELORA_STAT_KEYS(VELORA_STAT_ROW)
#undef VELORA_STAT_ROW
};

TEST(StatKeysTest, TableHas538UniqueKeysSplitByLevel) {
    std::set<std::string_view> texts;
    std::set<std::string_view> names;
    std::map<int, int> perLevel;
    for (const auto& row : kRows) {
        texts.insert(row.text);
        names.insert(row.name);
        ++perLevel[row.level];
    }
    EXPECT_EQ(std::size(kRows), 538u);
    EXPECT_EQ(texts.size(), 538u);
    EXPECT_EQ(names.size(), 538u);
    // Levels are single bits, and the three groups add up to the whole table: 55 + 453 + 30 = 538.
    EXPECT_EQ(perLevel, (std::map<int, int>{{1, 55}, {2, 453}, {4, 30}}));
}

TEST(StatKeysTest, TextsFollowTheNamingConventions) {
    int a = 0, an = 0, other = 0;
    size_t longest = 0;
    int over21 = 0;
    for (const auto& row : kRows) {
        EXPECT_EQ(std::string_view(row.name).substr(0, 9), "STAT_KEY_") << row.name;
        for (char c : row.text) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.text;
        }
        // "an_" has an n where "a_" needs its underscore, so no key fits both tests and their
        // order does not matter; 176 + 356 + 6 = 538.
        if (row.text.starts_with("an_")) {
            ++an;
        } else if (row.text.starts_with("a_")) {
            ++a;
        } else {
            ++other;
        }
        longest = std::max(longest, row.text.size());
        over21 += row.text.size() > 21 ? 1 : 0;
        EXPECT_GE(row.text.size(), 3u);
    }
    EXPECT_EQ(a, 176);
    EXPECT_EQ(an, 356);
    EXPECT_EQ(other, 6);
    EXPECT_EQ(longest, 26u);
    EXPECT_EQ(over21, 1);
}

// A repeated text would overwrite the earlier entry, so the full size shows that no two rows
// collapsed into one.
TEST(StatKeysTest, LevelMapHoldsEveryKeyOnce) {
    EXPECT_EQ(sLevelMap.size(), 538u);
    EXPECT_EQ(VeloraStat::createLevelMap(), sLevelMap);
}

TEST(StatKeysTest, SpotValues) {
    const std::map<std::string, int> expected = {
        {"an_t0", 1},      {"a_url", 2},    {"a_ori_url", 4}, {"an_seek_in_buffering_count", 2},
        {"an_ft_dur_", 2}, {"an_rerr_", 2}, {"a_l", 1},       {"ev_ac", 1},
        {"a_be14", 2},     {"a_sbe13", 2},  {"a_bs0", 2},     {"a_sbe14", 2},
        {"b_type", 1},
    };
    for (const auto& [text, level] : expected) {
        auto it = sLevelMap.find(text);
        ASSERT_NE(it, sLevelMap.end()) << text;
        EXPECT_EQ(it->second, level) << text;
    }
    EXPECT_EQ(VeloraStat::STAT_KEY_SUBTITLE_TRACK_PLAYED, "an_st_exists");
    EXPECT_EQ(VeloraStat::STAT_KEY_AUDIO_SELECT_COUNT, "an_vsc");
    EXPECT_EQ(VeloraStat::STAT_KEY_INIT_CACHED_BYTES, "a_file_bytes");
    EXPECT_EQ(VeloraStat::STAT_KEY_CMD_CONTROL_RESULT, "edge_cmd_ext_infos");
    EXPECT_EQ(VeloraStat::STAT_KEY_BUFFER_START_PREPARING, "a_bs0");
    EXPECT_EQ(VeloraStat::STAT_KEY_SEEK_BUFFER_END_FAST_BUFFER, "a_sbe14");
}

// Lookup is by whole text, never by prefix: an_rerr_ is a key, yet an_rerr_12 is not found.
TEST(StatKeysTest, TextsOutsideTheMapAreAbsent) {
    for (const char* text :
         {"tp", "ss", "ps", "a_version", "an_ft_dur_hdr", "a_be15", "a_sbe7", "a_sbe9", "an_rerr_12"}) {
        EXPECT_FALSE(sLevelMap.contains(std::string(text))) << text;
    }
}

TEST(StatKeysTest, EventTrackFieldsShareTheTypeText) {
    EXPECT_EQ(VeloraStat::EVENT_STAT_FIELD_KEY_SEEK_TYPE, VeloraStat::EVENT_STAT_FIELD_KEY_BUFFER_TYPE);
    EXPECT_EQ(VeloraStat::EVENT_STAT_FIELD_KEY_SEEK_TYPE, "tp");
}

// A key passes when its level shares a bit with the mask. With mask 6, an_t0 gives 1 & 6 = 0 and
// is refused, while a_url gives 2 & 6 = 2 and passes.
TEST(StatKeysTest, MaskSelectsLevels) {
    struct Case {
        int mask;
        bool t0, url, oriUrl;
    };
    for (const Case& c : {Case{1, true, false, false}, Case{6, false, true, true}, Case{7, true, true, true},
                          Case{8, false, false, false}, Case{3, true, true, false}}) {
        VeloraStat stat(c.mask);
        EXPECT_EQ(stat.checkLevel("an_t0"), c.t0) << c.mask;
        EXPECT_EQ(stat.checkLevel("a_url"), c.url) << c.mask;
        EXPECT_EQ(stat.checkLevel("a_ori_url"), c.oriUrl) << c.mask;
    }
}

}  // namespace
}  // namespace velora
