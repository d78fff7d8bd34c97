#include "sylvane/sdk/kettu/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sylvane/sdk/kettu/test_records.h"

namespace sylvane::sdk::kettu {
namespace {

std::string CompactRec(const std::optional<Json>& v) { return v ? WriteJson(*v).value_or("<unwritable>") : "<none>"; }

TEST(RecordTest, FreshRecordIsEmpty) {
  testrec::Kinds k;
  EXPECT_EQ(k.String(), "{}");
  EXPECT_EQ(CompactRec(BodyOf(k)), "{}");
}

TEST(RecordTest, TextFormInDeclaredOrderWithThreeBlanks) {
  testrec::Kinds k;
  k.SetS("")
      .SetB(false)
      .SetI64(0)
      .SetL(TextList{})
      .SetM(StringMap{{"z", "1"}, {"a", std::nullopt}})
      .SetR(testrec::Inner{})
      .SetN(Int64List{1, 2})
      .SetF64(2.5);
  EXPECT_EQ(k.String(),
            "{\n"
            "   \"b\": false,\n"
            "   \"f64\": 2.5,\n"
            "   \"i64\": 0,\n"
            "   \"m\": {\n"
            "      \"a\": null,\n"
            "      \"z\": \"1\"\n"
            "   },\n"
            "   \"n\": [\n"
            "      1,\n"
            "      2\n"
            "   ],\n"
            "   \"r\": {},\n"
            "   \"s\": \"\"\n"
            "}");
}

TEST(RecordTest, BodyHoldsExactlyTheSetFields) {
  testrec::Kinds k;
  auto nested = std::make_shared<testrec::Inner>();
  nested->SetName("n");
  k.SetS("")
      .SetB(false)
      .SetI32(0)
      .SetL(TextList{})
      .SetM(StringMap{})
      .SetRL(std::vector<std::shared_ptr<testrec::Inner>>{nested, nullptr});
  k.SetI64(9007199254740993);  // above 2^53: every digit stays
  EXPECT_EQ(CompactRec(BodyOf(k)),
            R"({"b":false,"i32":0,"i64":9007199254740993,"l":[],"m":{},"rl":[{"name":"n"},null],"s":""})");
}

TEST(RecordTest, NestedRecordsLeaveEmptyContainersOut) {
  testrec::Tree t;
  auto leaf = std::make_shared<testrec::Tree>();
  leaf->SetItems(std::vector<std::shared_ptr<testrec::Tree>>{});
  leaf->SetName("leaf");
  t.SetItems(std::vector<std::shared_ptr<testrec::Tree>>{leaf});
  EXPECT_EQ(CompactRec(BodyOf(t)), R"({"items":[{"name":"leaf"}]})");
  EXPECT_EQ(CompactRec(JsonOf(*leaf)), R"({"name":"leaf"})");
}

TEST(RecordTest, SettersShareListsMapsAndRecords) {
  auto list = std::make_shared<TextList>();
  testrec::Kinds k;
  k.SetL(list);
  list->push_back("later");
  EXPECT_EQ(k.L->at(0), "later");
  auto inner = std::make_shared<testrec::Inner>();
  k.SetR(inner);
  inner->SetName("x");
  EXPECT_EQ(*k.R->Name, "x");
  k.SetS("a").SetS("b");
  EXPECT_EQ(k.S, "b");
}

TEST(RecordTest, UnwritableNumbers) {
  testrec::Kinds k;
  k.SetF32(std::nanf(""));
  EXPECT_EQ(k.String(), "");
  EXPECT_FALSE(BodyOf(k).has_value());
  testrec::Kinds outer;
  outer.SetJ(Json(INFINITY));
  EXPECT_EQ(outer.String(), "");
}

TEST(RecordTest, TextFormHidesSecretsAndCredentialHeaders) {
  testrec::Secrets s;
  s.SetSecret("hunter2")
      .SetVisible("v")
      .SetUrl("https://h/p?Signature=abc&x=1")
      .SetHeaders(StringMap{{"Authorization", "Bearer t"},
                            {"x-vorn-bearer-token", "t"},
                            {"X-Vorn-Security-Token", "s"},
                            {"x-share-token", "st"},
                            {"accept", "application/json"}});
  const std::string text = s.String();
  EXPECT_EQ(text,
            "{\n"
            "   \"headers\": {\n"
            "      \"accept\": \"application/json\"\n"
            "   },\n"
            "   \"opt\": null,\n"
            "   \"url\": \"https://h/p?\\u003chidden\\u003e\",\n"
            "   \"visible\": \"v\"\n"
            "}");
  // The wire form keeps everything.
  EXPECT_EQ(CompactRec(BodyOf(s)).find("hunter2") != std::string::npos, true);
  EXPECT_NE(CompactRec(BodyOf(s)).find("Signature=abc"), std::string::npos);
}

TEST(RecordTest, DeepTreeRoundTrip) {
  auto text = R"({"name":"a","items":[{"name":"b","items":[{"name":"c","items":[]}]}]})";
  testrec::Tree t;
  ASSERT_FALSE(Convert(*ParseJson(text), t));
  EXPECT_EQ(CompactRec(JsonOf(t)), R"({"items":[{"items":[{"name":"c"}],"name":"b"}],"name":"a"})");
}

}  // namespace
}  // namespace sylvane::sdk::kettu
