#include "sylvane/sdk/kettu/value_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu {
namespace {

class CountingBody final : public Stream {
 public:
  CountingBody(std::string bytes, bool fail) : bytes_(std::move(bytes)), fail_(fail) {}
  clienterror::Result<std::size_t> Read(std::span<char> out) override {
    ++reads;
    max_chunk = std::max(max_chunk, out.size());
    if (pos_ == bytes_.size()) {
      if (fail_) return std::unexpected(clienterror::Plain("reset by peer"));
      return std::size_t{0};
    }
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  void Close() override { ++closes; }
  int reads = 0;
  int closes = 0;
  std::size_t max_chunk = 0;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool fail_;
};

TEST(ValueHelpersTest, ConvertIntoUntypedKeepsNumberTexts) {
  Json target;
  ASSERT_FALSE(Convert(Json(Json::Object{{"n", *Json::Number("5")}, {"f", *Json::Number("12.50")}}), target));
  EXPECT_EQ(*target.Find("n")->NumberLiteral(), "5");
  EXPECT_EQ(*target.Find("f")->NumberLiteral(), "12.50");
  Json untouched("before");
  auto err = Convert(Json(Json::Array{Json(NAN)}), untouched);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrDecode));
  EXPECT_EQ(*untouched.AsString(), "before");
}

TEST(ValueHelpersTest, ReadBodyClosesExactlyOnce) {
  Response empty;
  auto body = std::make_shared<CountingBody>("", false);
  empty.Body = body;
  auto r = ReadBody(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(body->closes, 1);

  Response big;
  auto big_body = std::make_shared<CountingBody>(std::string(2000, 'x'), false);
  big.Body = big_body;
  EXPECT_EQ(ReadBody(big)->size(), 2000u);
  EXPECT_EQ(big_body->max_chunk, 512u);
  EXPECT_EQ(big_body->closes, 1);

  Response failing;
  auto bad = std::make_shared<CountingBody>("partial", true);
  failing.Body = bad;
  auto f = ReadBody(failing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "reset by peer");
  EXPECT_EQ(bad->closes, 1);
}

TEST(ValueHelpersTest, OptionalShorthands) {
  EXPECT_EQ(StringValue(std::nullopt), "");
  EXPECT_EQ(IntValue(std::optional<std::int64_t>()), 0);
  EXPECT_EQ(*String("x"), "x");
  EXPECT_EQ(*Int64(-3), -3);
  EXPECT_EQ(*Uint64(18446744073709551615u), 18446744073709551615u);
}

}  // namespace
}  // namespace sylvane::sdk::kettu
