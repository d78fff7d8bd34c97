/*
 * Checks the lenient decoders both directly and through Convert, which fills a test record from
 * parsed JSON. The input starts as JSON source text and goes through ParseJson, so number literals
 * reach the decoders as the parser keeps them. The table test turns each result, value or failure,
 * into one string, so a single comparison covers the return types and the error wording. The
 * record tests add what the decoders alone don't show: error paths, absent fields and what remains
 * after a failure. The last test feeds random documents to both routes and looks for crashes, not
 * values. The tests share no state; each builds its own records.
 */
#include "sylvane/sdk/kettu/lenient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <variant>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/test_records.h"

namespace sylvane::sdk::kettu {
namespace {

// A parse failure is recorded with EXPECT because ASSERT needs a function returning void. The
// caller then goes on with a default Json, so one bad input can cause a second, misleading
// mismatch after the first message.
Json ParsedLenient(const std::string& text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// One row of the decode matrix: a kind, a JSON value, and either the decoded
// value's text or the failure "operation|message".
struct LenientCase {
  // Must be one of the names LenientRun compares against.
  const char* kind;
  // JSON source, so a string value carries its own quotes: "12.9" with quotes tests the text path,
  // bare 12.9 the number path.
  const char* json;
  // Compared in full, so a changed operation name or message in a decoder breaks the row.
  const char* want;
};

// Calls the Json overloads, so JsonScalar::Of is exercised along with the decoder itself.
std::string LenientRun(const std::string& kind, const Json& v) {
  auto show = [](const auto& r) -> std::string {
    if (!r) return r.error().operation + "|" + r.error().message;
    using T = std::decay_t<decltype(*r)>;
    // The branches must be if constexpr: std::to_string has no overload for a string, so a plain
    // if would not compile. The bool test has to come before the last branch, where true would
    // print as 1.
    if constexpr (std::is_same_v<T, std::string>) {
      return *r;
    } else if constexpr (std::is_same_v<T, bool>) {
      return *r ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      // Uses the Json literal because std::to_string would give 12.500000 for 12.5. The literal is
      // copied into the returned string before the temporary Json is destroyed.
      return *Json(*r).NumberLiteral();
    } else {
      return std::to_string(*r);
    }
  };
  if (kind == "text") return show(FuzzyString(v));
  if (kind == "bool") return show(FuzzyBool(v));
  if (kind == "f32") return show(FuzzyFloat32(v));
  if (kind == "f64") return show(FuzzyFloat64(v));
  // Two tables are needed because signed and unsigned kinds go to different decoders with
  // different result types.
  static const std::pair<const char*, IntKind> kSigned[] = {{"int", IntKind::kInt},
                                                            {"int8", IntKind::kInt8},
                                                            {"int16", IntKind::kInt16},
                                                            {"int32", IntKind::kInt32},
                                                            {"int64", IntKind::kInt64}};
  static const std::pair<const char*, IntKind> kUnsigned[] = {{"uint", IntKind::kUint},
                                                              {"uint8", IntKind::kUint8},
                                                              {"uint16", IntKind::kUint16},
                                                              {"uint32", IntKind::kUint32},
                                                              {"uint64", IntKind::kUint64}};
  for (auto [name, k] : kSigned) {
    if (kind == name) return show(FuzzySigned(v, k));
  }
  for (auto [name, k] : kUnsigned) {
    if (kind == name) return show(FuzzyUnsigned(v, k));
  }
  // No row expects this text, so a mistyped kind fails its row instead of passing unnoticed.
  return "unknown kind";
}

TEST(LenientTest, DecodeMatrix) {
  // Some neighbouring rows differ for a reason. For uint32, -1 fails on the minus character, while
  // -1.0 for uint16 is a readable double that is out of range. 9223372036854775807e0 fails
  // although its exact value fits int64, because the range check sees the double, which rounds to
  // 2^63. For bool, 1e2 fails because the integer parse stops at the e and leaves text over.
  const LenientCase cases[] = {
      // text
      {"text", R"("abc")", "abc"},
      {"text", "12.50", "12.50"},
      {"text", "12345678901234567890123", "12345678901234567890123"},
      {"text", "null", ""},
      {"text", "false", "false"},
      {"text", "true", "true"},
      {"text", "[1]", "fuzzyStringDecoder|not number or string or bool"},
      {"text", "{}", "fuzzyStringDecoder|not number or string or bool"},
      // bool
      {"bool", R"("TRUE")", "true"},
      {"bool", R"("True")", "true"},
      {"bool", R"("false")", "false"},
      {"bool", R"("")", "false"},
      {"bool", R"("yes")", "fuzzyBoolDecoder|unsupported bool value: yes"},
      {"bool", R"("YES")", "fuzzyBoolDecoder|unsupported bool value: yes"},
      {"bool", "2", "true"},
      {"bool", "0", "false"},
      {"bool", "-0", "false"},
      {"bool", "1.5", "fuzzyBoolDecoder|get value from json.number failed"},
      {"bool", "1e2", "fuzzyBoolDecoder|get value from json.number failed"},
      {"bool", "99999999999999999999", "fuzzyBoolDecoder|get value from json.number failed"},
      {"bool", "null", "false"},
      {"bool", "true", "true"},
      {"bool", "[]", "fuzzyBoolDecoder|not number or string or nil"},
      // floats
      {"f64", "12.5", "12.5"},
      {"f64", R"("12.5")", "12.5"},
      {"f64", R"("")", "0"},
      {"f64", "null", "0"},
      {"f64", "true", "1"},
      {"f64", "false", "0"},
      {"f64", R"(" 7")", "7"},
      {"f64", R"("1e400")", "readFloat64SlowPath|strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"f64", R"("1e-400")", "0"},
      {"f64", R"("abc")", "readNumberAsString|invalid number"},
      {"f64", R"("1.2.3")", "readFloat64SlowPath|strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"f64", "{}", "nullableFuzzyFloat64Decoder|not number or string"},
      {"f32", "0.1", "0.1"},
      {"f32", R"("2.5")", "2.5"},
      {"f32", "[1]", "nullableFuzzyFloat32Decoder|not number or string"},
      {"f32", "1e39", "readFloat32SlowPath|strconv.ParseFloat: value out of range"},
      // integers: the Part's cases
      {"int64", R"("123")", "123"},
      {"int64", R"("12.9")", "12"},
      {"int64", R"("-0.5")", "0"},
      {"int64", R"("")", "0"},
      {"int64", "null", "0"},
      {"int64", "true", "1"},
      {"int64", "false", "0"},
      {"int64", "[1]", "fuzzyIntegerDecoder|not number or string"},
      {"int64", "{}", "fuzzyIntegerDecoder|not number or string"},
      {"uint8", "300.0", "fuzzy decode uint8|exceed range"},
      {"uint8", R"("300.0")", "fuzzy decode uint8|exceed range"},
      {"uint8", "255.0", "255"},
      {"uint8", "256", "ReadUint8|overflow: 256"},
      {"int8", "-128.0", "-128"},
      {"int8", "-128.5", "fuzzy decode int8|exceed range"},
      {"int8", "-129.0", "fuzzy decode int8|exceed range"},
      {"int8", "127.0", "127"},
      {"int8", "-129", "ReadInt8|overflow: -129"},
      {"int16", "32766.9", "32766"},
      {"int16", "32767.5", "fuzzy decode int16|exceed range"},
      {"int16", "32768.0", "fuzzy decode int16|exceed range"},
      {"uint16", "65535.0", "65535"},
      {"uint16", "-1.0", "fuzzy decode uint16|exceed range"},
      {"int32", "2147483647.0", "2147483647"},
      {"int32", "2147483648.0", "fuzzy decode int32|exceed range"},
      {"int32", "-2147483648", "-2147483648"},
      {"int32", "2147483648", "ReadInt32|overflow: 2147483648"},
      {"uint32", "4294967295.0", "4294967295"},
      {"uint32", "4294967296.0", "fuzzy decode uint32|exceed range"},
      {"uint32", "-1", "readUint32|unexpected character: -"},
      // 64-bit bounds: 2^63 and 2^64 themselves do not fit.
      {"int64", "9223372036854775808.0", "fuzzy decode int64|exceed range"},
      {"int", "9223372036854775808.0", "fuzzy decode int|exceed range"},
      {"int64", "-9223372036854775808.0", "-9223372036854775808"},
      {"int64", "9223372036854774784.0", "9223372036854774784"},
      {"uint64", "18446744073709551616.0", "fuzzy decode uint64|exceed range"},
      {"uint", "18446744073709551616.0", "fuzzy decode uint|exceed range"},
      {"uint64", "18446744073709549568.0", "18446744073709549568"},
      {"int64", "1e300", "fuzzy decode int64|exceed range"},
      {"int64", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808", "ReadInt64|overflow: 9223372036854775808"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint64", "18446744073709551616", "readUint64|overflow"},
      // Past 2^53 a double rounds: the integer part comes from the digits.
      {"int64", "9007199254740993.0", "9007199254740993"},
      {"int64", R"("9007199254740993.9")", "9007199254740993"},
      {"int64", "-9007199254740993.5", "-9007199254740993"},
      {"int64", "9.007199254740993e15", "9007199254740993"},
      {"int64", "90071992547409930e-1", "9007199254740993"},
      {"uint64", "12345678901234567891.0", "12345678901234567891"},
      {"int", "9223372036854775807e0", "fuzzy decode int|exceed range"},
      // An exponent goes the float way: 1e3 is a thousand.
      {"int64", "1e3", "1000"},
      {"int64", R"("2.5E2")", "250"},
      {"int64", R"("abc")", "readUint64|unexpected character: a"},
      {"int64", R"(" 42")", "42"},
      {"int64", R"("+5")", "readUint64|unexpected character: +"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the message names the row, since
    // the table has no row numbers.
    EXPECT_EQ(LenientRun(c.kind, ParsedLenient(c.json)), c.want) << c.kind << " <- " << c.json;
  }
}

// Decoding records: failures name the field and keep the operation and
// message; JSON null leaves a field absent; keys match exactly.
TEST(LenientTest, RecordDecodingUsesTheDecoders) {
  testrec::Kinds k;
  auto err = Convert(ParsedLenient(R"({"s": 12.50, "b": "TRUE", "i32": "7", "i64": 12.9, "f32": "0.5",
                                      "f64": null, "l": [1, "x", null, true], "n": ["3", 4.7, null],
                                      "m": {"a": 1, "b": null}, "S": "wrong case", "unknown": [1]})"),
                     k);
  ASSERT_FALSE(err) << err.Text();
  // The trailing zero survives because a number becomes text by its literal. The key "S" matches
  // no field, so it doesn't overwrite this value.
  EXPECT_EQ(k.S, "12.50");
  EXPECT_EQ(k.B, true);
  EXPECT_EQ(k.I32, 7);
  EXPECT_EQ(k.I64, 12);
  EXPECT_EQ(k.F32, 0.5f);
  // FuzzyFloat64 itself would give 0 for null; the record leaves the field absent instead.
  EXPECT_FALSE(k.F64.has_value());
  // Inside a list there is no absent state, so null becomes the element type's empty value: ""
  // here and 0 in the next list.
  EXPECT_EQ(*k.L, (TextList{"1", "x", "", "true"}));
  EXPECT_EQ(*k.N, (Int64List{3, 4, 0}));
  ASSERT_EQ(k.M->size(), 2u);
  EXPECT_EQ(k.M->at("a"), "1");
  // A null map value keeps its key but holds no value, unlike a null list element.
  EXPECT_FALSE(k.M->at("b").has_value());

  testrec::Kinds bad;
  // The dot sends "300.5e30" down the double route, where 3.005e32 is far above 2^63 and fails the
  // range check.
  err = Convert(ParsedLenient(R"({"rl": [{"size": 1}, {"size": "300.5e30"}]})"), bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrDecode));
  // The path uses the record's field names, not the JSON keys rl and size, and list indexes count
  // from zero.
  EXPECT_EQ(err.Text(), "RL[1].Size: fuzzy decode int64: exceed range");
  ASSERT_TRUE(bad.RL);
  EXPECT_EQ(bad.RL->at(0)->Size, 1);  // what came before the failure stays

  testrec::Kinds wrong;
  err = Convert(ParsedLenient(R"({"r": [1]})"), wrong);
  ASSERT_TRUE(err);
  // A value of the wrong shape is refused at its opening character, before any element reaches a
  // lenient decoder. The map case below gets one step further: its value [1] reaches FuzzyString,
  // and the path names the map key.
  EXPECT_EQ(err.Text(), "R: readObjectStart: expect { or n, but found [");
  err = Convert(ParsedLenient(R"({"l": "x"})"), wrong);
  EXPECT_EQ(err.Text(), "L: ReadArray: expect [ or n, but found \"");
  err = Convert(ParsedLenient(R"({"m": {"k": [1]}})"), wrong);
  EXPECT_EQ(err.Text(), "M[k]: fuzzyStringDecoder: not number or string or bool");
}

TEST(LenientTest, NullLeavesFieldsAbsent) {
  testrec::Kinds k;
  // These three fields are filled first, so the test shows that null clears an existing value and
  // isn't merely skipped.
  k.SetS("set").SetR(testrec::Inner{}).SetL(TextList{"a"});
  ASSERT_FALSE(Convert(ParsedLenient(R"({"s": null, "r": null, "l": null, "j": null, "rm": null})"), k));
  EXPECT_FALSE(k.S.has_value());
  EXPECT_FALSE(k.R);
  EXPECT_FALSE(k.L);
  EXPECT_FALSE(k.J.has_value());
  EXPECT_FALSE(k.RM);
}

TEST(LenientTest, GenericValuesKeepNumberTexts) {
  testrec::Kinds k;
  // The 24-digit number fits neither a 64-bit integer nor a double exactly, and 1.50 would lose
  // its zero, so both show that the literal is kept.
  ASSERT_FALSE(Convert(ParsedLenient(R"({"j": {"n": 5, "big": 123456789012345678901234}, "jm": {"x": 1.50}})"), k));
  EXPECT_EQ(*k.J->Find("n")->NumberLiteral(), "5");
  EXPECT_EQ(*k.J->Find("big")->NumberLiteral(), "123456789012345678901234");
  EXPECT_EQ(*k.JM->at("x").NumberLiteral(), "1.50");
}

// Random JSON through the decoders: nothing may crash or overflow (this runs
// under UBSan in CI). Seeds are printed so a failure can be replayed.
TEST(LenientTest, RandomJsonNeverMisbehaves) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // n must not be zero, since it is the divisor.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Each atom must be valid JSON by itself, because the loop asserts that the document parses.
  // Malformed numbers such as 1.2.3 or 0x10 are therefore quoted. Many entries sit on or just past
  // an integer bound; 1e-400 and 1e99999 take the underflow and overflow branches of the double
  // reader.
  static const char* kAtoms[] = {"0",
                                 "-0",
                                 "1",
                                 "-1",
                                 "0.5",
                                 "-0.5",
                                 "1e3",
                                 "1E-3",
                                 "9223372036854775807",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "18446744073709551615",
                                 "18446744073709551616",
                                 "9223372036854775808.0",
                                 "18446744073709551616.0",
                                 "-9223372036854775808.0",
                                 "1e308",
                                 "\"1e309\"",
                                 "\"-1e309\"",
                                 "4.9e-324",
                                 "1e-400",
                                 "255.0",
                                 "256.0",
                                 "-128.0",
                                 "-129.0",
                                 "true",
                                 "false",
                                 "null",
                                 "\"\"",
                                 "\"TRUE\"",
                                 "\"yes\"",
                                 "\"12.9\"",
                                 "\" 7\"",
                                 "\"--1\"",
                                 "\"1.2.3\"",
                                 "\"+5\"",
                                 "\"1e99999\"",
                                 "\"0x10\"",
                                 "\"-\"",
                                 "\".5\"",
                                 "\"5.\"",
                                 "\"e5\"",
                                 "[]",
                                 "{}"};
  // Names that the record tests use as keys make random members land in real fields, often with a
  // value of the wrong shape.
  static const char* kKeys[] = {"s", "b", "i32", "i64", "f32", "f64", "l",    "n",
                                "m", "j", "jm",  "r",   "rl",  "rm",  "name", "size"};
  // A std::function is used so the generator can call itself by name.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 3 an atom is forced, which ends the recursion. Otherwise two draws in four give
    // an atom, one a list and one an object.
    const std::size_t kind = depth > 3 ? 0 : pick(4);
    if (kind <= 1) return kAtoms[pick(std::size(kAtoms))];
    if (kind == 2) {
      std::string out = "[";
      for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + gen(depth + 1);
      return out + "]";
    }
    std::string out = "{";
    // Keys are drawn independently, so an object may be empty or repeat a key.
    for (std::size_t i = 0, n = pick(6); i < n; ++i) {
      out += (i ? ",\"" : "\"") + std::string(kKeys[pick(std::size(kKeys))]) + "\":" + gen(depth + 1);
    }
    return out + "}";
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = gen(0);
    auto v = ParseJson(text);
    ASSERT_TRUE(v.has_value()) << text;
    // A new record each round keeps earlier values out. Convert may stop partway, so StringOf
    // below also has to print partly filled records.
    testrec::Kinds k;
    (void)Convert(*v, k);
    // About half the rounds produce a bare atom here; the others pass a list or object and take
    // the decoders' failure branch.
    for (IntKind ik : {IntKind::kInt, IntKind::kInt8, IntKind::kInt16, IntKind::kInt32, IntKind::kInt64}) {
      (void)FuzzySigned(*v, ik);
    }
    for (IntKind ik : {IntKind::kUint, IntKind::kUint8, IntKind::kUint16, IntKind::kUint32, IntKind::kUint64}) {
      (void)FuzzyUnsigned(*v, ik);
    }
    (void)FuzzyFloat32(*v);
    (void)FuzzyBool(*v);
    (void)StringOf(k);
  }
}

}  // namespace
}  // namespace sylvane::sdk::kettu
