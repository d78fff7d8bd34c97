/*
 * Checks how a model name is taken from a hardware profile, first with literal JSON given to the
 * parser, then with a temporary folder standing in for the firmware tables. Every test installs a
 * log capture before the call, and several check the captured records because the logging is part
 * of the expected behaviour.
 */
#include "sylvane/common/host/ua/product_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::host::ua {
namespace {

TEST(ParseHardwareProfileTest, OneRecordGivesItsModel) {
  sylvane::testutil::ScopedLogCapture cap;
  auto model = ParseHardwareProfile(
      R"({"SPHardwareDataType":[{"_name":"hardware_overview","machine_model":"Mac14,2","packages":1}]})");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "Mac14,2");
  auto recs = cap.sink().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["Message"], "ProductVersion");
  EXPECT_EQ(recs[0]["Product"], "Mac14,2");
}

// A missing model is not an error: the record count decides success, and the caller has to expect
// empty text.
TEST(ParseHardwareProfileTest, RecordWithoutModelGivesEmptyText) {
  sylvane::testutil::ScopedLogCapture cap;
  auto model = ParseHardwareProfile(R"({"SPHardwareDataType":[{"_name":"x"}]})");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "");
}

// An object without the key is well formed and counts as zero records, so it gives the same error
// as an empty list and not UnmarshalFailed.
TEST(ParseHardwareProfileTest, NoneOrSeveralRecordsAreAnError) {
  for (const char* doc : {R"({"SPHardwareDataType":[{"machine_model":"a"},{"machine_model":"b"}]})",
                          R"({"SPHardwareDataType":[]})", R"({})"}) {
    // A new capture on every pass keeps the message list down to the one entry of this document.
    sylvane::testutil::ScopedLogCapture cap;
    auto model = ParseHardwareProfile(doc);
    ASSERT_FALSE(model.has_value()) << doc;
    EXPECT_EQ(model.error().Text(), "UnmarshalHardwareInfoFailed");
    EXPECT_TRUE(model.error().Is(UnmarshalHardwareInfoFailed));
    EXPECT_EQ(cap.sink().Messages(), std::vector<std::string>{"UnmarshalHardwareInfoFailed"});
  }
}

TEST(ParseHardwareProfileTest, BadJsonLogsTheOutput) {
  sylvane::testutil::ScopedLogCapture cap;
  auto model = ParseHardwareProfile("not json");
  ASSERT_FALSE(model.has_value());
  EXPECT_TRUE(model.error().Is(UnmarshalFailed));
  auto recs = cap.sink().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["Message"], "UnmarshalFailed");
  EXPECT_EQ(recs[0]["Output"], "not json");
}

class DmiDirTest : public sylvane::testutil::TempDirTest {
 protected:
  DmiDirTest() : TempDirTest("dmi", true) {}
  // The reader takes the first line of a file, so the added newline does not become part of the
  // value.
  void Put(const char* name, const char* value) { std::ofstream(dir_ / name) << value << "\n"; }
};

TEST_F(DmiDirTest, ModelFromProductName) {
  sylvane::testutil::ScopedLogCapture cap;
  Put("product_name", "Workstation 7 Gen 2");
  Put("sys_vendor", "Example Systems");
  auto model = GetProductVersionFrom(dir_);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "Workstation 7 Gen 2");
}

TEST_F(DmiDirTest, BytesThatAreNotUtf8AreReplaced) {
  sylvane::testutil::ScopedLogCapture cap;
  // Each of the two invalid bytes becomes its own U+FFFD, written as ef bf bd, so the result holds
  // two of them. The vendor text is bad as well, to show that a field other than the model can't
  // make the encoding fail.
  Put("product_name", "Model \xff\xfe 9");
  Put("sys_vendor", "\xc3");
  auto model = GetProductVersionFrom(dir_);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "Model \xef\xbf\xbd\xef\xbf\xbd 9");
}

TEST_F(DmiDirTest, MissingTablesAreAnExecFailure) {
  sylvane::testutil::ScopedLogCapture cap;
  // Without a product_name file no profile is built, so the parser is not reached and a single
  // message is logged.
  auto model = GetProductVersionFrom(dir_ / "absent");
  ASSERT_FALSE(model.has_value());
  EXPECT_TRUE(model.error().Is(ExecCmdFailed));
  EXPECT_EQ(cap.sink().Messages(), std::vector<std::string>{"ExecCmdFailed"});
}

}  // namespace
}  // namespace sylvane::host::ua
