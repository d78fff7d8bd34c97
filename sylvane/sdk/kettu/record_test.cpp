/*
 * Checks how records are filled by setters, printed by String(), turned into a wire body by
 * BodyOf, and read back. Decoding has two routes, ParseJson followed by Convert, and ConvertText
 * straight from the text; several tests feed both the same input and expect the same record or the
 * same error words. The printed form and the body differ on purpose: printing drops credentials
 * and empty lists, while the body keeps what the caller set. Depth tests tie writing to reading,
 * so that a body which is produced can also be parsed again.
 */
#include "sylvane/sdk/kettu/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/test_records.h"

namespace sylvane::sdk::kettu {
namespace {

// Gives a missing value and an unwritable one their own marks, neither of which is valid JSON, so
// a failed comparison shows which step failed.
std::string CompactRec(const std::optional<Json>& v) { return v ? WriteJson(*v).value_or("<unwritable>") : "<none>"; }

// An empty record still has a body, the object {}. That keeps it apart from a record that cannot
// be written, whose body is nullopt and whose text is "".
TEST(RecordTest, FreshRecordIsEmpty) {
  testrec::Kinds k;
  EXPECT_EQ(k.String(), "{}");
  EXPECT_EQ(CompactRec(BodyOf(k)), "{}");
}

TEST(RecordTest, TextFormInDeclaredOrderWithThreeBlanks) {
  testrec::Kinds k;
  // Zero values count as set: false, 0 and "" are printed, and so is an empty nested record as {}.
  // The empty list given to SetL is the exception and is missing from the expected text. The map
  // entry without a value prints as null, and the map's keys come out sorted although "z" was
  // given first.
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

// At the top level of a body an empty list or map that was set is kept as [] or {}, unlike in the
// printed text. A null pointer inside a list becomes null rather than being skipped, so the other
// elements keep their positions.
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
  // A double cannot hold this value and would round it to 9007199254740992, so the test fails if
  // the integer passes through floating point on its way out.
  k.SetI64(9007199254740993);  // above 2^53: every digit stays
  EXPECT_EQ(CompactRec(BodyOf(k)),
            R"({"b":false,"i32":0,"i64":9007199254740993,"l":[],"m":{},"rl":[{"name":"n"},null],"s":""})");
}

// BodyOf keeps empty containers for the outermost record only. The leaf's empty list vanishes when
// the leaf is nested in a body, and also when JsonOf is called on the leaf itself.
TEST(RecordTest, NestedRecordsLeaveEmptyContainersOut) {
  testrec::Tree t;
  auto leaf = std::make_shared<testrec::Tree>();
  leaf->SetItems(std::vector<std::shared_ptr<testrec::Tree>>{});
  leaf->SetName("leaf");
  t.SetItems(std::vector<std::shared_ptr<testrec::Tree>>{leaf});
  EXPECT_EQ(CompactRec(BodyOf(t)), R"({"items":[{"name":"leaf"}]})");
  EXPECT_EQ(CompactRec(JsonOf(*leaf)), R"({"name":"leaf"})");
}

// Setters given a shared_ptr keep that very object, so a change the caller makes afterwards shows
// up in the record. Code that reuses a list or a nested record across several records must expect
// this.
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
  // Setting a scalar again replaces the earlier value.
  k.SetS("a").SetS("b");
  EXPECT_EQ(k.S, "b");
}

TEST(RecordTest, BytesListsOfMapsAndAbsentElements) {
  testrec::Sparse s;
  // The length 3 is passed because the first byte is zero, and building the string from the bare
  // literal would stop there. The bytes 00 01 ff split into the six-bit groups 0, 0, 7 and 63,
  // which Base64 writes as "AAH/".
  s.SetRaw(std::string("\x00\x01\xff", 3))
      .SetMaps(JsonMapList{std::make_shared<Json::Object>(Json::Object{{"n", *Json::Number("1.50")}}), nullptr})
      .SetInners(std::vector<std::shared_ptr<testrec::Inner>>{nullptr})
      .SetNamed(std::map<std::string, std::shared_ptr<testrec::Inner>>{{"k", nullptr}})
      .SetParams(StringMap{{"p", std::nullopt}});
  // The number keeps its spelling 1.50 instead of becoming 1.5. Keys in the body are in
  // alphabetical order, while the printed text below starts with raw and maps.
  const std::string wire = R"({"inners":[null],"maps":[{"n":1.50},null],"named":{"k":null},"params":{"p":null},)"
                           R"("raw":"AAH/"})";
  EXPECT_EQ(CompactRec(BodyOf(s)), wire);
  EXPECT_EQ(s.String(),
            "{\n   \"raw\": \"AAH/\",\n   \"maps\": [\n      {\n         \"n\": 1.50\n      },\n      null\n   ],\n"
            "   \"inners\": [\n      null\n   ],\n   \"named\": {\n      \"k\": null\n   },\n"
            "   \"params\": {\n      \"p\": null\n   }\n}");
  // Read back, from a value and from text alike.
  for (const bool from_text : {false, true}) {
    SCOPED_TRACE(from_text ? "text" : "value");
    testrec::Sparse back;
    auto err = from_text ? ConvertText(wire, back) : Convert(*ParseJson(wire), back);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back.Raw, std::string("\x00\x01\xff", 3));
    // Null elements must survive the round trip as null pointers: the list still has two entries
    // and only the second is empty.
    ASSERT_EQ(back.Maps->size(), 2u);
    EXPECT_EQ(*WriteJson(Json(*back.Maps->at(0))), R"({"n":1.50})");
    EXPECT_FALSE(back.Maps->at(1));
    ASSERT_EQ(back.Inners->size(), 1u);
    EXPECT_FALSE(back.Inners->at(0));
    EXPECT_FALSE(back.Params->at("p"));
  }
  // Padding and the alphabet are checked; an element that is no map fails.
  for (const char* bad : {R"({"raw":"AAH"})", R"({"raw":"AA=/"})", R"({"raw":"A*H/"})", R"({"raw":1})",
                          R"({"maps":[1]})", R"({"maps":{}})"}) {
    // "AAH" is not a multiple of four characters long. "AA=/" has the right length, but its '=' is
    // followed by a data character, and '*' is outside the alphabet. The remaining inputs have the
    // wrong JSON type for the field or for an element.
    SCOPED_TRACE(bad);
    testrec::Sparse back;
    EXPECT_TRUE(ConvertText(bad, back).Is(ErrDecode));
    EXPECT_TRUE(Convert(*ParseJson(bad), back).Is(ErrDecode));
  }
  testrec::Sparse lengths;
  // Lengths 0 to 4 cover every remainder modulo 3, and so each amount of padding. The empty string
  // must come back as a value that is set, not as an absent one.
  for (const char* raw : {"", "f", "fo", "foo", "foob"}) {
    lengths.SetRaw(raw);
    testrec::Sparse back;
    ASSERT_FALSE(Convert(*BodyOf(lengths), back));
    EXPECT_EQ(back.Raw, raw);
  }
  // The record still holds the last input, "foob": "foo" becomes "Zm9v", and the single byte left
  // over becomes "Yg" with two padding characters.
  EXPECT_EQ(CompactRec(BodyOf(lengths)), R"({"raw":"Zm9vYg=="})");
}

TEST(RecordTest, UnwritableNumbers) {
  testrec::Kinds k;
  k.SetF32(std::nanf(""));
  // JSON has no spelling for NaN or infinity. The whole record then prints as "", which cannot be
  // mistaken for the "{}" of an empty record, and it makes no difference whether the number sits
  // in a typed field or inside free JSON.
  EXPECT_EQ(k.String(), "");
  EXPECT_FALSE(BodyOf(k).has_value());
  testrec::Kinds outer;
  outer.SetJ(Json(INFINITY));
  EXPECT_EQ(outer.String(), "");
}

TEST(RecordTest, TextFormHidesSecretsAndCredentialHeaders) {
  testrec::Secrets s;
  // The header names mix upper and lower case, so the filter cannot rely on one spelling. A hidden
  // header is dropped together with its name, and a URL keeps its address but loses the whole
  // query, including the harmless x=1.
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
  // The innermost record was read with an empty list, which is left out again on writing, so the
  // output is not the input text with its keys reordered.
  EXPECT_EQ(CompactRec(JsonOf(t)), R"({"items":[{"items":[{"name":"c"}],"name":"b"}],"name":"a"})");
}

// A tree of records far deeper than a reader takes has no body and no
// text form, and costs no stack frame per level to find that out.
TEST(RecordTest, TreeDeeperThanTheBoundHasNoBodyAndNoText) {
  auto chain = [](int depth) {
    auto root = std::make_shared<testrec::Tree>();
    testrec::Tree* at = root.get();
    for (int i = 1; i < depth; ++i) {
      auto next = std::make_shared<testrec::Tree>();
      // The plain pointer is taken before the move, which leaves next empty. The parent's list
      // owns the new record from then on, so the pointer stays valid while the chain grows.
      testrec::Tree* raw = next.get();
      at->SetItems(std::vector<std::shared_ptr<testrec::Tree>>{std::move(next)});
      at = raw;
    }
    at->SetName("leaf");
    return root;
  };
  // Dropped from the top, one level at a time.
  auto drop = [](std::shared_ptr<testrec::Tree> t) {
    while (t) {
      // The child is held here before the parent lets go of its list. Without that, releasing the
      // root would destroy the chain recursively, one nested destructor call per level, and 10000
      // levels could exhaust the stack.
      std::shared_ptr<testrec::Tree> next = t->Items && !t->Items->empty() ? (*t->Items)[0] : nullptr;
      t->Items.reset();
      t = std::move(next);
    }
  };
  auto deep = chain(10000);
  EXPECT_FALSE(BodyOf(*deep).has_value());
  EXPECT_FALSE(JsonOf(*deep).has_value());
  EXPECT_EQ(deep->String(), "");
  drop(std::move(deep));
  // Shallow enough that its text reads back: written in full.
  auto fits = chain(300);
  // Each further record adds a list and an object, so 300 records make 300 objects and 299 lists:
  // 599 nested containers, well under the reader's limit of 1000.
  auto body = BodyOf(*fits);
  ASSERT_TRUE(body.has_value());
  auto text = WriteJson(*body);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(ParseJson(*text).has_value());
  EXPECT_NE(fits->String(), "");
  drop(std::move(fits));
}

// `depth` nested lists around an empty one, built by moving: copying a
// value recurses, which is what the record must not do for the caller.
Json NestedLists(int depth) {
  // The innermost list is part of the count: depth 1 gives [] and depth 3 gives [[[]]].
  Json at(Json::Array{});
  for (int i = 1; i < depth; ++i) {
    Json::Array outer;
    outer.push_back(std::move(at));
    at = Json(std::move(outer));
  }
  return at;
}

// A caller's free JSON value (any, {any}, [{any}]) is measured before it
// is copied: the deepest that a reader still takes as part of the body is
// written whole, one level more is refused by name, and one far deeper
// costs no stack frame per level, neither to refuse nor to destroy.
TEST(RecordTest, FreeJsonDeeperThanAReaderTakesIsRefusedByName) {
  struct Case {
    const char* name;
    const char* field;
    int containers_around;  // the body's object, a map's object, a list's
    std::function<void(testrec::Kinds&, testrec::Sparse&, Json)> set;
    // Chooses which of the two records the body is made from; set receives both and fills just
    // one.
    bool sparse;
  };
  const Case cases[] = {
      {"any", "J", 1, [](testrec::Kinds& k, testrec::Sparse&, Json v) { k.SetJ(std::move(v)); }, false},
      {"{any}", "JM", 2,
       [](testrec::Kinds& k, testrec::Sparse&, Json v) {
         Json::Object m;
         // The shallow member sorts before the deep one, so measuring the first member alone would
         // miss the depth. The null list element in the next case serves the same purpose.
         m.emplace("a", Json(1));
         m.emplace("deep", std::move(v));
         k.SetJM(std::move(m));
       },
       false},
      {"[{any}]", "Maps", 3,
       [](testrec::Kinds&, testrec::Sparse& s, Json v) {
         Json::Object m;
         m.emplace("deep", std::move(v));
         std::vector<std::shared_ptr<Json::Object>> list;
         list.push_back(nullptr);
         list.push_back(std::make_shared<Json::Object>(std::move(m)));
         s.SetMaps(std::move(list));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body_of = [&](int depth) {
      // New records for each depth, destroyed on return, so the run with 100000 levels also
      // exercises their destruction.
      testrec::Kinds k;
      testrec::Sparse s;
      c.set(k, s, NestedLists(depth));
      return c.sparse ? RecordBodyOrError(RecordInfoOf<testrec::Sparse>(), &s)
                      : RecordBodyOrError(RecordInfoOf<testrec::Kinds>(), &k);
    };
    // For {any} this is 1000 - 2 = 998 lists, which together with the map and the body's object
    // reach exactly 1000 levels.
    const int fits = kMaxJsonDepth - c.containers_around;
    auto whole = body_of(fits);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    auto text = WriteJson(*whole);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(ParseJson(*text).has_value());
    const std::string refused =
        std::string("the request cannot be written: ") + c.field + " nests deeper than 1000 levels";
    for (int depth : {fits + 1, 100000}) {
      auto over = body_of(depth);
      ASSERT_FALSE(over.has_value()) << depth;
      EXPECT_TRUE(over.error().Is(ErrBadRequest));
      EXPECT_EQ(over.error().Text(), refused);
    }
  }
  // The other cause keeps its own words.
  testrec::Kinds nan;
  nan.SetJM(Json::Object{{"n", Json(std::nan(""))}});
  auto body = RecordBodyOrError(RecordInfoOf<testrec::Kinds>(), &nan);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "the request cannot be written: JM holds a number that is not finite");
}

}  // namespace
}  // namespace sylvane::sdk::kettu

namespace sylvane::sdk::kettu {
namespace {

// Decoding a text straight into a record gives what reading it into a JSON
// value and converting that gives: the same record, or the same error.
TEST(RecordTest, TextDecodingMatchesValueDecoding) {
  // The list does not say which texts decode; the test only demands that both routes agree. Some
  // entries hold a bad field as well as broken syntax further on, such as the one ending in
  // "garbage". Parsing first reports the syntax error there, so the direct route must not stop at
  // the field and report that instead. Repeated keys are included because both routes must resolve
  // them alike.
  const std::vector<std::string> texts = {
      R"({"b":"TRUE","f32":"1.5","f64":2,"i32":"7","i64":12.9,"s":12.50,"l":["x",1,null,true],"n":["3",4.0]})",
      R"({"j":{"a":[1,{"b":null}],"c":"d"},"jm":{"k":[true]},"m":{"a":"1","b":null,"c":2},"r":{"name":"n","size":"3"}})",
      R"({"rl":[{"name":"a"},null,{"size":1}],"rm":{"x":{"name":"y"},"z":null},"unknown":{"deep":[[[]]]},"s":"t"})",
      R"({"j":5,"s":null,"r":null,"rl":null,"m":null,"l":null})",
      R"({"s":"first","s":"second","r":{"name":"a"},"r":{"size":2}})",
      R"({"i64":1e300})",
      R"({"s":"a","unknown":1e400,"rl":[{"name":"b","x":-2E+999}],"j":[1e400]})",
      R"({"f64":1e400,"s":"after"})",
      R"({"i64":1e400})",
      R"({"s":"1e400","x":1e400,})",
      R"({"i32":"2147483648"})",
      R"({"b":"yes"})",
      R"({"l":[["x"]]})",
      R"({"n":[1,"a"]})",
      R"({"m":{"k":[1]}})",
      R"({"r":[]})",
      R"({"rl":{}})",
      R"({"rl":[{"size":{}}]})",
      R"({"rm":{"k":{"size":"x"}}})",
      R"({"jm":[1]})",
      R"({"s":{}})",
      R"([1])",
      "null",
      R"("text")",
      R"({"i64":"x"} garbage)",
      R"({"b":"yes","s":)",
      R"({"s":"a\ud800"})",
      "",
      " ",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    testrec::Kinds via_value;
    clienterror::Error value_err;
    if (auto parsed = ParseJson(text)) {
      value_err = Convert(*parsed, via_value);
    } else {
      value_err = parsed.error();
    }
    testrec::Kinds via_text;
    clienterror::Error text_err = ConvertText(text, via_text);
    EXPECT_EQ(static_cast<bool>(text_err), static_cast<bool>(value_err));
    if (value_err && text_err) {
      EXPECT_EQ(text_err.Text(), value_err.Text());
    }
    EXPECT_TRUE(!text_err || text_err.Is(ErrDecode));
    // Records are compared after success only; what a failed decode leaves behind in the record is
    // not checked.
    if (!value_err) {
      EXPECT_EQ(via_text.String(), via_value.String());
    }
  }
}

// A number beyond a double's range fails only the field that reads it as
// a number; under a key no field reads, or in free JSON, it costs nothing.
TEST(RecordTest, ANumberBeyondADoubleFailsOnlyTheFieldThatReadsIt) {
  testrec::Kinds k;
  ASSERT_FALSE(ConvertText(R"({"s":"a","unknown":1e400,"rl":[{"name":"b","x":-2E+999}],"j":[1e400]})", k));
  EXPECT_EQ(k.S, "a");
  ASSERT_TRUE(k.RL && k.RL->size() == 1u);
  EXPECT_EQ((*k.RL)[0]->Name, "b");
  ASSERT_TRUE(k.J);
  // Free JSON keeps the number as it was spelled, so it can be written back although no double
  // could hold it.
  EXPECT_EQ(WriteJson(*k.J), "[1e400]");
  testrec::Kinds f;
  clienterror::Error err = ConvertText(R"({"f64":1e400})", f);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrDecode));
  EXPECT_NE(err.Text().find("F64"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("value out of range"), std::string::npos) << err.Text();
}

TEST(RecordTest, TextDecodingReadsLoneSurrogatesAndLogsEachFieldOnce) {
  // Must exist before decoding starts, since the log entries checked at the end are written during
  // ConvertText.
  testutil::ScopedLogCapture capture;
  testrec::Kinds k;
  ASSERT_FALSE(ConvertText(R"({"rl":[{"name":"a\ud800"},{"name":"\udc00"}],"s":"\ud800","m":{"k":"\udbff"}})", k));
  ASSERT_TRUE(k.RL);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands in for each lone
  // surrogate.
  EXPECT_EQ((*k.RL)[0]->Name, "a\xEF\xBF\xBD");
  EXPECT_EQ((*k.RL)[1]->Name, "\xEF\xBF\xBD");
  EXPECT_EQ(k.S, "\xEF\xBF\xBD");
  EXPECT_EQ(k.M->at("k"), "\xEF\xBF\xBD");
  std::vector<std::string> fields;
  for (const auto& r : capture.sink().Records()) fields.push_back(r.value("Field", ""));
  // Two list elements had a bad name, yet RL[].Name is logged once, because the path leaves out
  // the index. The order is M, RL, S and not the order of the text, which has rl, s, m.
  EXPECT_EQ(fields, (std::vector<std::string>{"M[k]", "RL[].Name", "S"}));
}

TEST(RecordTest, TextDecodingIntoAFieldNamesItInErrors) {
  const RecordInfo& info = RecordInfoOf<testrec::Kinds>();
  const FieldInfo* rl = nullptr;
  for (const auto& f : info.fields) {
    // Looked up by the wire key in lower case; the errors below name the member instead, as RL.
    if (std::string_view(f.key) == "rl") rl = &f;
  }
  ASSERT_NE(rl, nullptr);
  testrec::Kinds k;
  ASSERT_FALSE(FieldDecodeText(*rl, R"([{"name":"a"},{"size":"7"}])", &k));
  ASSERT_TRUE(k.RL);
  ASSERT_EQ(k.RL->size(), 2u);
  EXPECT_EQ(*(*k.RL)[1]->Size, 7);
  ASSERT_FALSE(FieldDecodeText(*rl, "", &k));  // nothing said: nothing changed
  EXPECT_EQ(k.RL->size(), 2u);
  auto err = FieldDecodeText(*rl, R"([{"size":"x"}])", &k);
  ASSERT_TRUE(err);
  // Unlike the log path, the error path carries the element's index. The earlier decode shows that
  // the string "7" is accepted for the same field, so it is the content that fails here, not the
  // quotes.
  EXPECT_EQ(err.Text(), "RL[0].Size: readUint64: unexpected character: x");
  EXPECT_TRUE(FieldDecodeText(*rl, R"({"a":1})", &k).Text().starts_with("RL: ReadArray: expect [ or n, but found {"));
}

}  // namespace
}  // namespace sylvane::sdk::kettu

namespace sylvane::sdk::kettu {
namespace {

// Malformed and over-deep texts fail with the same words whichever way they
// are read, and with the offsets the reader has always named.
TEST(RecordTest, SyntaxErrorsKeepTheirWordsAndOffsets) {
  // The enclosing object counts as a level: 1 + 1000 lists is one too many, while 1 + 999 is
  // exactly the limit and decodes.
  const std::string deep = "{\"j\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  const std::string fits = "{\"j\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  struct Case {
    std::string text;
    const char* error;  // "" when it decodes
  };
  // Offsets count from zero and point at the character where reading stopped. In the first text
  // the comma is at 8 and the brace at 9, where a name was due. In {"i64":01} the 0 is already a
  // complete number, so the complaint is about the 1 at offset 8. An unclosed string is reported
  // at the end of the text.
  const Case cases[] = {
      {R"({"s":"a",})", "invalid JSON at offset 9: Missing a name for object member."},
      {R"({"s":"a" "b":1})", "invalid JSON at offset 9: Missing a comma or '}' after an object member."},
      {R"({"l":[1 2]})", "invalid JSON at offset 8: Missing a comma or ']' after an array element."},
      {R"({"s"})", "invalid JSON at offset 4: Missing a colon after a name of object member."},
      {R"({"i64":01})", "invalid JSON at offset 8: Missing a comma or '}' after an object member."},
      {R"({"f64":1.})", "invalid JSON at offset 9: Miss fraction part in number."},
      {R"({"s":"abc)", "invalid JSON at offset 9: Missing a closing quotation mark in string."},
      {R"({"s":"\x"})", "invalid JSON at offset 6: Invalid escape character in string."},
      {R"({"j":[NaN]})", "invalid JSON at offset 6: Invalid value."},
      {R"({"s":"a"}x)", "invalid JSON at offset 9: The document root must not be followed by other values."},
      {R"(<html>503</html>)", "invalid JSON at offset 0: Invalid value."},
      {deep, "invalid JSON: exceeded max depth of 1000"},
      {fits, ""},
  };
  for (const auto& c : cases) {
    // Cut short because the depth cases are about two thousand characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    testrec::Kinds via_text;
    const clienterror::Error text_err = ConvertText(c.text, via_text);
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(text_err ? text_err.Text() : "", c.error);
    EXPECT_EQ(parsed ? "" : parsed.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace sylvane::sdk::kettu
