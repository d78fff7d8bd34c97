/*
 * Drives the JSON reader and writer through their public functions and compares the results as
 * exact text. In most tests a literal goes through ParseJson into a Json value, which is then read
 * by accessor or turned back into text with WriteJson. The depth tests build their values in code
 * instead, because ParseJson refuses anything nested deeper than kMaxJsonDepth. The tests share no
 * values, so they can run in any order.
 */
#include "sylvane/sdk/kettu/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu {
namespace {

// A refused write comes back as a marker that is not JSON, so a comparison fails with a readable
// text instead of dereferencing an empty optional.
std::string Compact(const Json& v, bool html = false) {
  auto out = WriteJson(v, {.escape_html = html, .indent = 0});
  return out ? *out : "<unwritable>";
}

// Passing through a double would lose each of these: 12.50 would become 12.5, and the 23-digit
// integer exceeds both 64 bits and a double's precision.
TEST(JsonTest, NumbersKeepTheirLiteralText) {
  auto v = ParseJson(R"({"a": 12.50, "b": 12345678901234567890123, "c": -0.0, "d": 1E+2})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v->Find("a")->NumberLiteral(), "12.50");
  EXPECT_EQ(*v->Find("b")->NumberLiteral(), "12345678901234567890123");
  EXPECT_EQ(Compact(*v), R"({"a":12.50,"b":12345678901234567890123,"c":-0.0,"d":1E+2})");
}

// Keys go in as b, B, a and come out as B (0x42), a (0x61), b (0x62), so the order is neither
// insertion order nor case-blind.
TEST(JsonTest, WriterSortsKeysByByteValueAndIndentsByThree) {
  Json::Object o;
  o["b"] = Json(Json::Array{Json(1), Json("x"), Json(Json::Object{})});
  o["B"] = Json(true);
  o["a"] = Json(Json::Object{{"z", Json()}, {"y", Json(Json::Array{})}});
  EXPECT_EQ(Compact(Json(o)), R"({"B":true,"a":{"y":[],"z":null},"b":[1,"x",{}]})");
  EXPECT_EQ(*WriteJson(Json(o), {.indent = 3}),
            "{\n"
            "   \"B\": true,\n"
            "   \"a\": {\n"
            "      \"y\": [],\n"
            "      \"z\": null\n"
            "   },\n"
            "   \"b\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      {}\n"
            "   ]\n"
            "}");
}

// Escaping belongs to the write, not to the value: the same Json gives both texts.
TEST(JsonTest, HtmlEscapingIsASwitch) {
  Json v(Json::Object{{"k", Json("a<b>&c")}});
  EXPECT_EQ(Compact(v, false), R"({"k":"a<b>&c"})");
  EXPECT_EQ(Compact(v, true), R"({"k":"a\u003cb\u003e\u0026c"})");
}

TEST(JsonTest, StringEscapes) {
  // The bytes e2 80 a8 are U+2028, and ff cannot occur in UTF-8. The blanks after the hex escapes
  // matter: a C++ hex escape takes every hex digit that follows it.
  const std::string raw = "q\"\\\n\r\t\x01 \xe2\x80\xa8 \xff ok\xc3\xa9";
  std::string out;
  AppendJsonQuoted(out, raw, false);
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\r\\t\\u0001 \\u2028 \\ufffd ok\xc3\xa9\"");
}

TEST(JsonTest, StringsRoundTripIncludingEscapesAndNul) {
  auto v = ParseJson(R"(["\u00e9\ud83d\ude00", "a\u0000b", "\/"])");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto& arr = *v->AsArray();
  EXPECT_EQ(*arr[0].AsString(), "\xc3\xa9\xf0\x9f\x98\x80");
  // The length is given because a plain literal would end at the NUL and compare as "a".
  EXPECT_EQ(*arr[1].AsString(), std::string("a\0b", 3));
  EXPECT_EQ(*arr[2].AsString(), "/");
}

// 1e21 is the first magnitude past plain notation and 0.000001 the last one inside it. 0.1f has to
// use the float overload; widened to a double, its shortest text would be 0.10000000149011612.
TEST(JsonTest, FloatTextLikeTheServiceWritesIt) {
  EXPECT_EQ(Compact(Json(1.5)), "1.5");
  EXPECT_EQ(Compact(Json(100.0)), "100");
  EXPECT_EQ(Compact(Json(1e21)), "1e+21");
  EXPECT_EQ(Compact(Json(1e-7)), "1e-7");
  EXPECT_EQ(Compact(Json(0.000001)), "0.000001");
  EXPECT_EQ(Compact(Json(0.1f)), "0.1");
  EXPECT_EQ(Compact(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Compact(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonTest, NonFiniteNumbersAreUnwritable) {
  EXPECT_FALSE(WriteJson(Json(std::nan(""))).has_value());
  // One unwritable element fails the whole write, so no partial text is returned.
  EXPECT_FALSE(WriteJson(Json(Json::Array{Json(1), Json(INFINITY)})).has_value());
  EXPECT_FALSE(WriteJson(Json(-INFINITY), {.indent = 3}).has_value());
}

TEST(JsonTest, ParseErrorsAreDecodeErrors) {
  for (const char* bad : {"", "<html>503</html>", "{\"a\":1,}", "[1 2]", "1 2", "{\"a\"}", "nul", "01", "1.", "\"abc",
                          "{\"a\":1}x", "[NaN]"}) {
    auto v = ParseJson(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(v.error().Is(ErrDecode)) << bad;
  }
  // The explicit length carries the bytes after the NUL; cut at the NUL, the text would be a valid
  // "{}".
  auto nul = ParseJson(std::string_view("{}\0{}", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().Is(ErrDecode));
}

TEST(JsonTest, LoneSurrogatesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json;  // the text inside the quotes
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(a\ud800b)", "a" + fffd + "b"},
      {R"(\udc00)", fffd},
      {R"(\uDBFF\u0041)", fffd + "A"},
      {R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a whole pair stays
      {R"(\\ud800)", "\\ud800"},                // an escaped backslash, no escape
      {R"(x\ud800)", "x" + fffd},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(std::string("\"") + c.json + "\"");
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().Text();
    EXPECT_EQ(*v->AsString(), c.want) << c.json;
  }
}

// Three texts are mended but two fields are reported, because the path leaves list positions out
// and both names become items[].name. The capture has to exist before the parse that logs.
TEST(JsonTest, LoneSurrogateKeepsThePageAndLogsTheFieldOnce) {
  testutil::ScopedLogCapture capture;
  auto v = ParseJson(R"({"items":[{"name":"a\ud800"},{"name":"\udfff"},{"name":"ok"}],"next_marker":"m\ud801"})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto& items = *v->Find("items")->AsArray();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].Find("name")->AsString(), "a\xEF\xBF\xBD");
  EXPECT_EQ(*items[2].Find("name")->AsString(), "ok");
  std::vector<std::string> fields;
  for (const auto& r : capture.sink().Records()) {
    EXPECT_EQ(r.value("Message", ""), "JsonLoneSurrogateReplaced");
    fields.push_back(r.value("Field", ""));
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"items[].name", "next_marker"}));
}

TEST(JsonTest, DepthIsBounded) {
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto v = ParseJson(deep);
  ASSERT_FALSE(v.has_value());
  // The brackets balance, so the refusal must come from the depth check, not from a syntax error.
  EXPECT_NE(v.error().Text().find("depth"), std::string::npos);
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok).has_value());
}

// The writer takes what the reader takes and no deeper, and stops
// descending past the bound instead of recursing once per level.
TEST(JsonTest, WriterDepthIsTheReadersBound) {
  Json at_bound;
  // Braces build the vector from an initializer list, which copies its element, so each round
  // copies the whole value so far. That recursion is bounded here by kMaxJsonDepth.
  for (int i = 0; i < kMaxJsonDepth; ++i) at_bound = Json(Json::Array{std::move(at_bound)});
  auto text = WriteJson(at_bound);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(ParseJson(*text).has_value());
  Json over(Json::Object{{"k", std::move(at_bound)}});
  EXPECT_FALSE(WriteJson(over).has_value());
  EXPECT_FALSE(WriteJson(over, {.indent = 3}).has_value());
}

// A value built by moving values into each other can be of any depth:
// measuring and destroying it cost no stack frame per level.
TEST(JsonTest, AnyDepthIsMeasuredAndDestroyedWithABoundedStack) {
  // Each level is moved into the next with emplace, since a copy would recurse once per level and
  // 200000 levels could exhaust the stack. The scalar "a" gives every object a sibling beside the
  // nested member.
  auto nested = [](int depth) {
    Json at;
    for (int i = 0; i < depth; ++i) {
      Json::Object o;
      o.emplace("a", Json(1));
      o.emplace("k", std::move(at));
      at = Json(std::move(o));
    }
    return at;
  };
  EXPECT_EQ(JsonDepth(Json(1), 10), 0u);
  // The deepest path is object, array, object, empty array, which makes 4; the branch under "c"
  // reaches 2.
  EXPECT_EQ(JsonDepth(*ParseJson(R"({"a":[1,{"b":[]}],"c":{}})"), 10), 4u);
  EXPECT_EQ(JsonDepth(nested(1000), 1000), 1000u);
  {
    Json deep = nested(200000);
    EXPECT_EQ(JsonDepth(deep, 1000), 1001u);  // stops past the limit
    Json replaced = nested(3);
    replaced = std::move(deep);  // the old value and, at scope end, the deep one
  }
  // Breadth does not add to depth: one array around 100000 values of depth 2 gives 3.
  Json wide(Json::Array(100000, nested(2)));
  EXPECT_EQ(JsonDepth(wide, 1000), 3u);
}

// A number beyond a double's range is JSON: it keeps its literal, wherever
// it stands; a malformed one stays an error.
TEST(JsonTest, NumbersBeyondADoubleKeepTheirLiteral) {
  // 401 digits without an exponent also exceed a double's range, so size cannot be judged by
  // looking for an "e".
  const std::string huge = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::string compact;  // "" when refused
  };
  // Digits inside strings must stay untouched, even after an escaped quote. The last two cases
  // pair a huge number with a syntax error, which must still be refused.
  const Case cases[] = {
      {R"({"x":1e400,"y":[-2.5E+999,3]})", R"({"x":1e400,"y":[-2.5E+999,3]})"},
      {huge, huge},
      {R"(["1e400",1e400,"\"1e999",12])", R"(["1e400",1e400,"\"1e999",12])"},
      {R"({"x":1e300})", R"({"x":1e300})"},
      {R"({"x":01e400})", ""},
      {R"({"x":1e400,})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJson(c.text);
    if (c.compact.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(v.error().Is(ErrDecode));
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(Compact(*v), c.compact);
  }
}

TEST(JsonTest, LaterDuplicateKeyWins) {
  auto v = ParseJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Compact(*v), R"({"a":2})");
}

// Unlike ParseJson, Number takes no surrounding white space, so "1 " is refused.
TEST(JsonTest, NumberLiteralValidation) {
  for (const char* good : {"0", "-0", "1.5", "1e5", "1E-5", "-12.50e+3", "12345678901234567890123"}) {
    EXPECT_TRUE(Json::Number(good).has_value()) << good;
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "NaN", "Inf", "0x10", "1 "}) {
    EXPECT_FALSE(Json::Number(bad).has_value()) << bad;
  }
}

TEST(JsonTest, DefaultTextForms) {
  auto v = ParseJson(R"({"s":"x y","n":12.50,"b":false,"z":null,"l":[1,"a",[2]],"o":{"k":1,"j":"v"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("s")->DefaultText(), "x y");
  EXPECT_EQ(v->Find("n")->DefaultText(), "12.50");
  EXPECT_EQ(v->Find("b")->DefaultText(), "false");
  EXPECT_EQ(v->Find("z")->DefaultText(), "<nil>");
  EXPECT_EQ(v->Find("l")->DefaultText(), "[1 a [2]]");
  // The members were given as k, j; the text lists them in the object's sorted order.
  EXPECT_EQ(v->Find("o")->DefaultText(), "map[j:v k:1]");
}

// Numbers compare by literal text, so -1.25e-3 must survive character for character, as must
// 18446744073709551616, one more than the largest 64-bit unsigned integer.
TEST(JsonTest, WriteThenParseIsIdentity) {
  const char* text =
      R"({"a":[true,false,null,0,-1.25e-3,"\u003c"],"b":{"c":{"d":[]}},"e":"\u2028","f":18446744073709551616})";
  auto v = ParseJson(text);
  ASSERT_TRUE(v.has_value());
  auto again = ParseJson(*WriteJson(*v, {.indent = 3}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*v, *again);
}

}  // namespace
}  // namespace sylvane::sdk::kettu
