#include "sylvane/app/factory/service/sync_mapping_service_adapter.h"

#include <gtest/gtest.h>

namespace sylvane::app::factory {
namespace {

TEST(HistoryOrderTest, OnlyTableColumnsWithOptionalDirections) {
  struct Case {
    const char* text;
    std::optional<std::vector<HistoryOrderTerm>> want;
  };
  const std::vector<Case> cases = {
      {"id desc", std::vector<HistoryOrderTerm>{{"id", true}}},
      {"end_time", std::vector<HistoryOrderTerm>{{"end_time", false}}},
      {" file_name  asc ", std::vector<HistoryOrderTerm>{{"file_name", false}}},
      {"end_time desc, id", std::vector<HistoryOrderTerm>{{"end_time", true}, {"id", false}}},
      {"", std::nullopt},
      {"id desc,", std::nullopt},
      {"ID desc", std::nullopt},
      {"id DESC", std::nullopt},
      {"id; drop table history_entries", std::nullopt},
      {"id desc extra", std::nullopt},
      {"nosuch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHistoryOrder(c.text), c.want) << c.text;
}

TEST(HistoryOrderTest, TheStoreGetsTextMadeOfTableColumnsOnly) {
  auto text = HistoryOrderText({{"end_time", false}, {"id", true}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "end_time asc, id desc");
  std::string outside = "id; drop table x";
  EXPECT_FALSE(HistoryOrderText({{outside, false}}));
  EXPECT_EQ(HistoryOrderText({}).value_or("x"), "");
}

}  // namespace
}  // namespace sylvane::app::factory
