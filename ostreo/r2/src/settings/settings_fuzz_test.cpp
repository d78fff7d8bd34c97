// Fuzz loops over the option texts a player reads from the application:
// lenient JSON, option numbers, control commands, configuration strings,
// business-type tables and device rules. No crash or undefined behaviour,
// and the laws each reader promises.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/settings/lenient_json.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/r2/src/settings/velora_control_cmd.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/utils/device_info_checker.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

// Holds the lenient reader to two laws: the result is an object for whatever text comes in, and it
// equals the strict reader's result wherever that one accepts an object.
TEST(SettingsFuzzTest, LenientJsonAgreesWithTheStrictReaderOnObjects) {
    // The seeds cover a repeated key, the limits of 64-bit integers, a float too large for a
    // double, a root that is no object, a cut-off string, two roots in a row and no text at all.
    const std::vector<std::string> seeds = {
        R"({"control_cmd":"c1","seek_wait_time_ms":3000,"rebuffer_wait_time_ms":-5.5e3})",
        R"({"a":{"b":[1,2,{"c":null}],"d":"\u00e9\ud83d\ude00"},"a":true})",
        R"({"n":18446744073709551615,"m":-9223372036854775808,"f":1e999})",
        R"([1,2,3])",
        R"({"x":"unterminated)",
        "{}{}",
        ""};
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
        const nlohmann::json lenient = readJsonObjectLenient(in);
        ASSERT_TRUE(lenient.is_object()) << in;
        // With exceptions off, a syntax error gives a discarded value, for which is_object() is
        // false, so broken texts skip the comparison.
        const nlohmann::json strict = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
        if (strict.is_object()) {
            EXPECT_EQ(lenient, strict) << in;
        }

        auto cmd = VeloraControlCmd::parseCmd(in, [] { return int64_t{0}; });
        // rfind with position 0 can match only at the start, so this is a prefix test; it must
        // hold for unusable commands too.
        EXPECT_EQ(cmd->getStatResult().rfind("cid:", 0), 0u);
    });
}

// Uses strtoll as the reference for leadingInt, then checks the 32-bit reading against a clamp of
// the 64-bit one.
TEST(SettingsFuzzTest, OptionNumbersReadLikeTheCLibrary) {
    const std::vector<std::string> seeds = {" -42abc",
                                            "+9223372036854775807",
                                            "-9223372036854775808",
                                            "99999999999999999999999",
                                            "\t\n 7",
                                            "1.5e3x",
                                            "-.5",
                                            "0x1F",
                                            "--1",
                                            "1e999",
                                            ""};
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
        // strtoll stops at a NUL, whereas leadingInt gets the whole input. Both must still agree,
        // since a NUL is neither a blank nor a digit there.
        const std::string cut = in.substr(0, in.find('\0'));
        char* end = nullptr;
        errno = 0;
        // Base 10 is needed for the comparison: "0x1F" then reads as 0, while base 0 would give
        // 31.
        const long long c = std::strtoll(cut.c_str(), &end, 10);
        const auto mine = option_number::leadingInt(in);
        // strtoll also reads what it skipped as blanks; ours take the same set.
        if (end != cut.c_str()) {
            ASSERT_TRUE(mine.has_value()) << in;
            // This covers saturation as well: on overflow strtoll returns LLONG_MAX or LLONG_MIN,
            // the values leadingInt saturates to.
            EXPECT_EQ(*mine, c) << in;
        } else {
            // An end pointer still at the start means that strtoll converted nothing, which has to
            // match nullopt and not 0.
            EXPECT_FALSE(mine.has_value()) << in;
        }
        const int32_t narrow = option_number::leadingInt32OrZero(in);
        // The clamp has to run in 64 bits; narrowing first would wrap a value such as 2147483648
        // instead of limiting it.
        EXPECT_EQ(narrow, std::clamp<int64_t>(mine.value_or(0), INT32_MIN, INT32_MAX));
        (void)option_number::leadingDoubleOrZero(in);
    });
}

// Feeds one input to the settings parsers in turn and then runs the typed readers on the outcome.
// Most calls only have to return; the request headers are also checked for line breaks that a
// value brought in.
TEST(SettingsFuzzTest, ConfigurationStringsAndTablesNeverFail) {
    const std::vector<std::string> seeds = {
        "vl_perf_level=3:1^5:2^ 3 : 7&vl_btype_cloud=3&rw.instance.add_stat=b_type=3",
        "velora_str_v1={\"vl_cloud_seek_header\":\"X-Seek: 1\",\"vl_kt_wus\":\"99999999999\"}",
        "btype_velora_str={\"b_type\":\"3\",\"vl_cloud_kt_wus\":\"-2147483649\"}",
        "vl_cloud_playback_speed_header=X-S&rw.instance.velora_instance_id=%0d%0a&vl_cloud_sr_buf_ratio=1e40",
        "brand:Acme*,*Tab;model:X1|cpu:arm*;arch:aarch64|gpu::|;;|"};
    r2::DeviceInfo device{"AcmeTab", "X1", "14", "arm64-v8a", "gpu", "3.2", "aarch64"};
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        VeloraSettings settings;
        settings.set("rw.instance.add_stat", "b_type=3");
        settings.parseExtArg(in);
        settings.parseExtJson(in);
        settings.parseBTypeVeloraStr(in);
        // Puts the raw input in as the level table, so the table reader meets malformed entries
        // even when the parsers above found no such key in it.
        settings.set("vl_perf_level", in);
        (void)settings.getInt32("vl_kt_wus", 0);
        (void)settings.getFloat("vl_cloud_sr_buf_ratio", 1.0f);
        auto feature = settings.getBTypeFeature();
        (void)feature->getBTypePerformanceLevel();
        (void)feature->getMaxKeepTaskTimeUsWhenUnexpectedSeek();
        (void)feature->getDefaultContinueReadToleranceWhenReschedule();
        std::string headers;
        // A speed of 1.5 is far enough from 1.0 to take the speed header path as well.
        feature->addCustomRequestHeadersIfNeeded(headers, VeloraBTypeFeature::PLAY_ACTION_SEEK, 1.5f);
        // Every header line ends where it should: no line break from a value.
        std::size_t lines = 0;
        for (std::size_t p = headers.find('\n'); p != std::string::npos; p = headers.find('\n', p + 1)) ++lines;
        // Four is the most one call can append: play id, speed, extra data and action, with one
        // line feed each. A fifth would have come from inside a name or value.
        EXPECT_LE(lines, 4u) << headers;

        for (bool ignoreCase : {false, true}) (void)r2::DeviceInfoChecker::matchDeviceInfo(in, ignoreCase, device);
    });
}

}  // namespace
}  // namespace velora
