// The JSON convention of the log-service records (gen_records.py, option
// convention=tolk) on a sample table: omit rules, null, escapes, numbers,
// key matching and partial decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test.h"

namespace sylvane::sdk::tolk::convention_test {
namespace {

// The zero record: every field that is not omitted, empties as null.
constexpr std::string_view kZero =
    R"({"text":"","number":0,"count":0,"flag":false,"child":null,"always":{"label":""},"names":null,)"
    R"("items":null,"labels":null,"tiny":0})";

std::string ZeroWith(std::string_view from, std::string_view to) {
  std::string z(kZero);
  return z.replace(z.find(from), from.size(), to);
}

template <class Change>
Sample With(Change change) {
  Sample s;
  change(s);
  return s;
}

TEST(TolkConvention, EncodingTable) {
  struct Case {
    const char* name;
    Sample record;
    std::string want;
  };
  const Case cases[] = {
      {"zero record", Sample{}, std::string(kZero)},
      {"escapes", With([](Sample& s) { s.Text = "<a&b>\u2028\u2029\"\\\n"; }),
       ZeroWith(R"("text":"")", R"("text":"\u003ca\u0026b\u003e\u2028\u2029\"\\\n")")},
      {"small float", With([](Sample& s) { s.Number = 1e-7; }), ZeroWith(R"("number":0)", R"("number":1e-7)")},
      {"negative small float", With([](Sample& s) { s.Number = -2.5e-9; }),
       ZeroWith(R"("number":0)", R"("number":-2.5e-9)")},
      {"edge of fixed form", With([](Sample& s) { s.Number = 0.000001; }),
       ZeroWith(R"("number":0)", R"("number":0.000001)")},
      {"large float", With([](Sample& s) { s.Number = 1e21; }), ZeroWith(R"("number":0)", R"("number":1e+21)")},
      {"below 1e21", With([](Sample& s) { s.Number = 1e20; }),
       ZeroWith(R"("number":0)", R"("number":100000000000000000000)")},
      {"shortest", With([](Sample& s) { s.Number = 0.1; }), ZeroWith(R"("number":0)", R"("number":0.1)")},
      {"map keys ascending", With([](Sample& s) {
         s.Labels = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
       }),
       ZeroWith(R"("labels":null)", R"("labels":{"B":"1","a":"3","b":"2"})")},
      {"set fields", With([](Sample& s) {
         s.Note = "n";
         s.Size = -3;
         s.On = true;
         s.Spare = Inner{};
         s.Extras = {"e"};
         s.Child = Inner{"c"};
         s.Items = {Inner{"x"}, Inner{}};
         s.Tiny = 4000000000u;
       }),
       R"({"text":"","number":0,"count":0,"flag":false,"note":"n","size":-3,"on":true,)"
       R"("child":{"label":"c"},"spare":{"label":""},"always":{"label":""},"names":null,"extras":["e"],)"
       R"("items":[{"label":"x"},{"label":""}],"labels":null,"tiny":4000000000})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeTolk(c.record);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TolkConvention, ValuesJsonCannotHoldFailTheEncoding) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto got = EncodeTolk(With([bad](Sample& s) { s.Number = bad; }));
    ASSERT_FALSE(got);
    const auto* e = AsServiceError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->HTTPCode, -1);
    EXPECT_EQ(e->Code, "ClientError");
  }
}

TEST(TolkConvention, DecodingTable) {
  struct Case {
    const char* name;
    std::string body;
    bool fails;
    Sample want;
  };
  const Case cases[] = {
      {"exact and folded keys, unknown ignored", R"({"TEXT":"a","Count":3,"unknown":[1,2],"labels":{"k":"v"}})", false,
       With([](Sample& s) {
         s.Text = "a";
         s.Count = 3;
         s.Labels = {{"k", "v"}};
       })},
      {"exact key wins over a folded one", R"({"Text":"folded","text":"exact"})", false,
       With([](Sample& s) { s.Text = "exact"; })},
      {"null leaves fields empty", R"({"text":null,"child":null,"names":null,"items":null})", false, Sample{}},
      {"nested and lists", R"({"child":{"label":"c"},"items":[{"label":"x"},null],"names":["a","b"]})", false,
       With([](Sample& s) {
         s.Child = Inner{"c"};
         s.Items = {Inner{"x"}, Inner{}};
         s.Names = {"a", "b"};
       })},
      {"wrong type leaves only that field empty", R"({"count":"3","text":"kept","flag":true})", true,
       With([](Sample& s) {
         s.Text = "kept";
         s.Flag = true;
       })},
      {"integer out of range", R"({"count":4294967296,"tiny":-1,"text":"t"})", true,
       With([](Sample& s) { s.Text = "t"; })},
      {"fraction into an integer", R"({"size":1.5})", true, Sample{}},
      {"float from an integer", R"({"number":7})", false, With([](Sample& s) { s.Number = 7; })},
      {"not JSON", "{\"text\":", true, Sample{}},
      {"empty body", "", true, Sample{}},
      {"not an object", "[1]", true, Sample{}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true, Sample{}},
  };
  for (const auto& c : cases) {
    Sample got;
    auto err = DecodeTolk(c.body, got);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.Text();
    if (err) {
      const auto* e = AsServiceError(err);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Code, "ClientError") << c.name;
      EXPECT_EQ(e->HTTPCode, -1) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Numbers past what a double holds or past 2^53: only a field that reads
// one fails, by name; an integer keeps every digit and is never rounded.
TEST(TolkConvention, NumbersBeyondADoubleOrTwoToTheFiftyThree) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
    Sample want;
  };
  const Case cases[] = {
      {"1e400 under a key no record reads", R"({"text":"a","unknown":1e400,"count":2})", "", With([](Sample& s) {
         s.Text = "a";
         s.Count = 2;
       })},
      {"nested and negative, unread", R"({"other":[{"x":-2E+999}],"text":"a"})", "",
       With([](Sample& s) { s.Text = "a"; })},
      {"1e400 into a float", R"({"number":1e400,"text":"a"})",
       "json: cannot decode number 1e400 into Sample.number: value out of range",
       With([](Sample& s) { s.Text = "a"; })},
      {"1e400 into a text", R"({"text":1e400})",
       "json: cannot decode number 1e400 into Sample.text: value out of range", Sample{}},
      {"1e400 into a text list", R"({"names":["a",-1e400]})",
       "json: cannot decode number -1e400 into Sample.names: value out of range", With([](Sample& s) {
         s.Names = {"a", ""};
       })},
      {"the text 1e400 is a text", R"({"text":"1e400"})", "", With([](Sample& s) { s.Text = "1e400"; })},
      {"an underflow is zero", R"({"number":1e-400})", "", Sample{}},
      {"2^53 + 1 as an integer", R"({"size":9007199254740993})", "",
       With([](Sample& s) { s.Size = 9007199254740993; })},
      {"the smallest int64", R"({"size":-9223372036854775808})", "",
       With([](Sample& s) { s.Size = std::numeric_limits<std::int64_t>::min(); })},
      {"2^53 + 1 with a fraction", R"({"size":9007199254740993.0})", "json: cannot decode number into Sample.size",
       Sample{}},
      {"past int64", R"({"size":9223372036854775808})", "json: cannot decode number into Sample.size", Sample{}},
      {"past uint64", R"({"size":18446744073709551616})", "json: cannot decode number into Sample.size", Sample{}},
      {"still malformed", R"({"number":1e400)", "json: reply is not well-formed JSON", Sample{}},
      {"not a JSON number", R"({"number":01e999})", "json: reply is not well-formed JSON", Sample{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample got;
    auto err = DecodeTolk(c.body, got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      const auto* e = AsServiceError(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Message, c.error);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TolkConvention, FirstFailureIsTheOneReported) {
  Sample got;
  auto err = DecodeTolk(R"({"count":"x","flag":"y"})", got);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Sample.count"), std::string::npos) << err.Text();
}

TEST(TolkConvention, RoundTripKeepsEveryField) {
  Sample s = With([](Sample& r) {
    r.Text = "t<>";
    r.Number = 123.25;
    r.Count = -7;
    r.Flag = true;
    r.Note = "n";
    r.Size = 1LL << 53;
    r.Child = Inner{"c"};
    r.Always = Inner{"a"};
    r.Names = {"x", ""};
    r.Items = {Inner{"i"}};
    r.Labels = {{"k", "\u2028"}};
    r.Tiny = 9;
  });
  Sample back;
  const auto text = EncodeTolk(s).value();
  auto err = DecodeTolk(text, back);
  ASSERT_FALSE(err) << err.Text() << " in " << text;
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace sylvane::sdk::tolk::convention_test
