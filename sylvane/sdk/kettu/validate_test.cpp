#include "sylvane/sdk/kettu/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/kettu/test_records.h"

namespace sylvane::sdk::kettu {
namespace {

testrec::Tagged ValidBase() {
  testrec::Tagged t;
  t.SetAction("").SetParams(StringMap{});  // required fields: present (empty is fine)
  return t;
}

std::string ValidateText(const testrec::Tagged& t) {
  auto err = Validate(&t);
  if (!err) return "ok";
  EXPECT_TRUE(err.Is(ErrValidation));
  return err.Text();
}

TEST(ValidateTest, NothingToValidate) {
  EXPECT_FALSE(Validate<testrec::Tagged>(nullptr));
  EXPECT_EQ(ValidateText(ValidBase()), "ok");
}

TEST(ValidateTest, Messages) {
  struct Case {
    const char* name;
    std::function<void(testrec::Tagged&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"require first",
       [](auto& t) {
         t.Action.reset();
         t.SetShort("toolong");
       },
       "action should be setted"},
      {"require map", [](auto& t) { t.Params.reset(); }, "params should be setted"},
      {"pattern", [](auto& t) { t.SetPattern("ab1"); }, "ab1 is not matched [a-z]+"},
      {"pattern whole text", [](auto& t) { t.SetPattern("abc"); }, "ok"},
      {"pattern skips empty", [](auto& t) { t.SetPattern(""); }, "ok"},
      {"maxLength", [](auto& t) { t.SetShort("abcd"); }, "The length of Short is 4 which is more than 3"},
      {"maxLength counts characters", [](auto& t) { t.SetShort("\xc3\xa9\xc3\xa9\xc3\xa9"); }, "ok"},
      {"minLength on empty", [](auto& t) { t.SetShort(""); }, "The length of Short is 0 which is less than 1"},
      {"maximum", [](auto& t) { t.SetSize(200); }, "The size of Size is 200.000000 which is greater than 100.000000"},
      {"minimum", [](auto& t) { t.SetSize(-6); }, "The size of Size is -6.000000 which is less than -5.000000"},
      {"float maximum", [](auto& t) { t.SetRatio(1.75f); },
       "The size of Ratio is 1.750000 which is greater than 1.500000"},
      {"maxItems",
       [](auto& t) {
         t.SetTags(TextList{"a", "b", "c"});
       },
       "The length of Tags is 3 which is more than 2"},
      {"minItems", [](auto& t) { t.SetTags(TextList{}); }, "The length of Tags is 0 which is less than 1"},
      {"pattern on elements",
       [](auto& t) {
         t.SetTags(TextList{"a", "B"});
       },
       "B is not matched [a-z]+"},
      {"nested record", [](auto& t) { t.SetNested(testrec::Inner{}.SetName("abcd")); },
       "The length of Name is 4 which is more than 3"},
      {"list element before count",
       [](auto& t) {
         t.SetInners(std::vector<std::shared_ptr<testrec::Inner>>{
             nullptr, std::make_shared<testrec::Inner>(testrec::Inner{}.SetName("abcd")),
             std::make_shared<testrec::Inner>()});
       },
       "The length of Name is 4 which is more than 3"},
      {"count after valid elements",
       [](auto& t) {
         t.SetInners(std::vector<std::shared_ptr<testrec::Inner>>{std::make_shared<testrec::Inner>(),
                                                                  std::make_shared<testrec::Inner>()});
       },
       "The length of Inners is 2 which is more than 1"},
      {"bad tag value", [](auto& t) { t.SetBadBound("x"); }, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"absent skips checks",
       [](auto& t) {
         t.Short.reset();
         t.Size.reset();
       },
       "ok"},
  };
  for (const auto& c : cases) {
    testrec::Tagged t = ValidBase();
    c.edit(t);
    EXPECT_EQ(ValidateText(t), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sylvane::sdk::kettu
