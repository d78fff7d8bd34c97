// Signing helpers and parameter encodings (the signature values themselves
// are checked against independent references in tests/sdk).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "sylvane/sdk/morvellan-array/array.h"
#include "sylvane/sdk/morvellan-map/map.h"
#include "sylvane/sdk/morvellan-signature-util/signature.h"
#include "sylvane/sdk/morvellan-string/string.h"
#include "sylvane/sdk/openapi-util/convert_test_records.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"

namespace sylvane::sdk::openapi_util {
namespace {

Json OpenapiTestJson(std::string_view text) {
  auto j = kettu::ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

TEST(OpenapiRoa, ResourceAndHeaderBlock) {
  kettu::Request r;
  r.Method = "GET";
  r.Pathname = "/p";
  r.Query = {{"b", ""}, {"a", "1"}, {"c", std::nullopt}};
  r.Headers = {
      {"accept", "application/json"}, {"date", "D"}, {"X-Vorn-B", " spaced "}, {"x-vorn-a", "1"}, {"other", "o"}};
  EXPECT_EQ(GetStringToSign(r), "GET\napplication/json\n\n\nD\nx-vorn-a:1\nx-vorn-b: spaced \n/p?a=1&b&c");
  r.Query.clear();
  r.Headers.clear();
  EXPECT_EQ(GetStringToSign(r), "GET\n\n\n\n\n/p");
}

TEST(OpenapiRpc, StringToSignEscapesTwice) {
  StringMap params{{"a", "~*"}, {"b", "x y"}};
  EXPECT_EQ(BuildRpcStringToSign(params, "GET"), "GET&%2F&a%3D~%252A%26b%3Dx%2520y");
}

TEST(OpenapiGeneric, CanonicalRequestRules) {
  kettu::Request r;
  r.Method = "POST";
  r.Query = {{"q", "a b"}, {"e", ""}};
  r.Headers = {{"Host", " h2 "},     {"host", "h1"}, {"x-vorn-z", "z"},
               {"content-md5", "m"}, {"date", "d"},  {"Content-Type", "t"}};
  std::string signed_headers;
  EXPECT_EQ(BuildCanonicalRequest(r, "PH", &signed_headers),
            "POST\n/\ne=&q=a%20b\ncontent-type:t\nhost:h1,h2\nx-vorn-z:z\n\ncontent-type;host;x-vorn-z\nPH");
  EXPECT_EQ(signed_headers, "content-type;host;x-vorn-z");
  const std::string auth = GetAuthorization(r, "VORN3-UNKNOWN", "PH", "id", "secret");
  EXPECT_EQ(auth, "VORN3-UNKNOWN Credential=id,SignedHeaders=content-type;host;x-vorn-z,Signature=");
}

TEST(OpenapiRsa, BadKeysGiveEmptySignatures) {
  EXPECT_EQ(RsaSign("text", "not a key"), "");
  EXPECT_EQ(RsaSign("text", ""), "");
}

TEST(OpenapiTime, TimestampIsWholeSecondsUtc) {
  runtime::FakeClock clock(runtime::SysTime(std::chrono::seconds(1709622489)) + std::chrono::milliseconds(500));
  EXPECT_EQ(GetTimestamp(clock), "2024-03-05T07:08:09Z");
}

TEST(OpenapiFlatten, QueryAndForm) {
  EXPECT_EQ(Query(OpenapiTestJson(R"({"a":{"b":[1,{"c":"x"}]},"d":true,"e":null})")),
            (StringMap{{"a.b.1", "1"}, {"a.b.2.c", "x"}, {"d", "true"}}));
  EXPECT_EQ(Query(OpenapiTestJson(R"({"a":[1,2],"b":{"c":null}})")), (StringMap{{"a.1", "1"}, {"a.2", "2"}}));
  EXPECT_EQ(Query(OpenapiTestJson(R"({"a":[[1,2]]})")), (StringMap{{"a.1", "[1 2]"}}));
  EXPECT_EQ(Query(OpenapiTestJson(R"([1,2])")), StringMap{});
  EXPECT_EQ(Query(OpenapiTestJson(R"({"n":12.50,"big":123456789012345678901})")),
            (StringMap{{"big", "123456789012345678901"}, {"n", "12.50"}}));
  EXPECT_EQ(ToForm(OpenapiTestJson(R"({"b":"x y","a":[1,"&"]})")), "a.1=1&a.2=%26&b=x+y");
}

TEST(OpenapiFlatten, ListStyles) {
  const Json list = OpenapiTestJson(R"(["x","y"])");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "simple"), "x,y");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "spaceDelimited"), "x y");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "pipeDelimited"), "x|y");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "json"), R"(["x","y"])");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "repeatList"), "p.1=x&&p.2=y");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(list, "p", "Simple"), "");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(std::nullopt, "p", "simple"), "");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(OpenapiTestJson("[1,2,3]"), "p", "simple"), "1,2,3");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(OpenapiTestJson(R"([{"a":"<&>"}])"), "p", "simple"),
            R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(ArrayToStringWithSpecifiedStyle(OpenapiTestJson(R"(["<"])"), "p", "json"), R"(["\u003c"])");
  Json::Array many;
  for (int i = 1; i <= 10; ++i) many.emplace_back(i);
  const std::string rl = ArrayToStringWithSpecifiedStyle(Json(many), "p", "repeatList");
  EXPECT_TRUE(rl.starts_with("p.1=1&&p.10=10&&p.2=2")) << rl;
}

TEST(OpenapiFlatten, ParseToMapKeepsObjectsOnly) {
  EXPECT_TRUE(ParseToMap(OpenapiTestJson(R"({"a":123456789012345678901})")));
  EXPECT_EQ(ParseToMap(OpenapiTestJson(R"({"a":123456789012345678901})"))->Find("a")->DefaultText(),
            "123456789012345678901");
  EXPECT_FALSE(ParseToMap(OpenapiTestJson("[1]")));
  EXPECT_FALSE(ParseToMap(std::nullopt));
}

std::string OpenapiTestBody(const convrec::Target& t) {
  auto body = kettu::BodyOf(t);
  return body ? WriteJson(*body).value_or("<unwritable>") : "<unwritable>";
}

TEST(OpenapiConvert, CopiesByKey) {
  struct Row {
    const char* name;
    std::function<void(convrec::Source&)> source;
    std::function<void(convrec::Target&)> target;
    const char* want;  // the target's body afterwards
  };
  using kettu::Int64List;
  using kettu::TextList;
  const Row rows[] = {
      {"set fields copied",
       [](auto& s) {
         s.Name = "n";
         s.Size = 7;
         s.Ratio = 0.5;
         s.Nested = std::make_shared<convrec::Inner>();
         s.Nested->Name = "a";
       },
       [](auto&) {}, R"({"name":"n","nested":{"name":"a"},"ratio":0.5,"size":7})"},
      {"absent source fields clear the target's", [](auto&) {},
       [](auto& t) {
         t.Name = "old";
         t.Size = 1;
         t.Nested = std::make_shared<convrec::Inner>();
         t.Numbers = std::make_shared<Int64List>(Int64List{1});
         t.Flag = true;
       },
       R"({"flag":true})"},
      {"a list into a text field leaves it while other keys apply",
       [](auto& s) {
         s.Ids = std::make_shared<TextList>(TextList{"a", "b"});
         s.Name = "n";
       },
       [](auto& t) { t.Ids = "old"; }, R"({"ids":"old","name":"n"})"},
      {"an empty list is still a list", [](auto& s) { s.Ids = std::make_shared<TextList>(); },
       [](auto& t) { t.Ids = "old"; }, R"({"ids":"old"})"},
      {"a list failing part-way leaves the old list",
       [](auto& s) {
         s.Numbers = std::make_shared<TextList>(TextList{"1", "x"});
         s.Size = 3;
       },
       [](auto& t) { t.Numbers = std::make_shared<Int64List>(Int64List{9}); }, R"({"numbers":[9],"size":3})"},
      {"numbers held as text decode leniently",
       [](auto& s) {
         s.Numbers = std::make_shared<TextList>(TextList{"1", "22"});
       },
       [](auto&) {}, R"({"numbers":[1,22]})"},
      {"unknown keys ignored",
       [](auto& s) {
         s.Unknown = "u";
         s.Name = "n";
       },
       [](auto& t) { t.Flag = false; }, R"({"flag":false,"name":"n"})"},
      {"a stream is left out", [](auto& s) { s.Body = kettu::StreamOf("bytes"); }, [](auto& t) { t.Body = "keep"; },
       R"({"body":"keep"})"},
      {"a nested record is merged into the target's",
       [](auto& s) {
         s.Nested = std::make_shared<convrec::Inner>();
         s.Nested->Name = "a";
       },
       [](auto& t) {
         t.Nested = std::make_shared<convrec::Inner>();
         t.Nested->Size = 5;
       },
       R"({"nested":{"name":"a","size":5}})"},
      {"an unwritable source changes nothing",
       [](auto& s) {
         s.Name = "n";
         s.Ratio = std::numeric_limits<double>::quiet_NaN();
       },
       [](auto& t) { t.Name = "old"; }, R"({"name":"old"})"},
  };
  for (const Row& row : rows) {
    convrec::Source src;
    convrec::Target dst;
    row.source(src);
    row.target(dst);
    Convert(src, dst);
    EXPECT_EQ(OpenapiTestBody(dst), row.want) << row.name;
  }
}

TEST(OpenapiConvert, LaterFieldOfTheSameKeyWins) {
  convrec::Twice first_only;
  first_only.First = "a";
  convrec::Target t;
  t.Name = "old";
  Convert(first_only, t);
  EXPECT_FALSE(t.Name.has_value());

  convrec::Twice second_only;
  second_only.Second = "b";
  Convert(second_only, t);
  EXPECT_EQ(t.Name, "b");
}

TEST(OpenapiBase64, RoundTripAndStrictness) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Decode("YWI="), "ab");
  EXPECT_EQ(Base64Decode("YWJj"), "abc");
  EXPECT_FALSE(Base64Decode("YW=I"));
  EXPECT_FALSE(Base64Decode("YWI"));
  EXPECT_FALSE(Base64Decode("YW-_"));
}

TEST(MorvellanHelpers, SortKeysSplitReplaceContains) {
  using morvellan_string::Contains;
  using morvellan_string::Replace;
  using morvellan_string::Split;
  EXPECT_EQ(morvellan_array::AscSort(std::vector<std::optional<std::string>>{"b", std::nullopt, "a"}),
            (std::vector<std::string>{"", "a", "b"}));
  EXPECT_FALSE(morvellan_array::AscSort(std::nullopt));
  EXPECT_FALSE(morvellan_map::KeySet(kettu::StringMap{}));
  EXPECT_EQ(morvellan_map::KeySet(kettu::StringMap{{"k", std::nullopt}})->size(), 1u);
  EXPECT_EQ(Split("", ";"), std::vector<std::string>{""});
  EXPECT_EQ(Split("a;b;c", ";"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a;b;c", ";", 2), (std::vector<std::string>{"a", "b;c"}));
  EXPECT_EQ(Split("a;b", ";", 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("ab", ""), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Replace("aaa", "a", "b", 0), "aaa");
  EXPECT_EQ(Replace("aaa", "a", "b", 2), "bba");
  EXPECT_EQ(Replace("aaa", "a", "b"), "bbb");
  EXPECT_EQ(Replace("aaaa", "aa", "b", -1), "bb");
  EXPECT_EQ(Replace("abc", "", "-"), "-a-b-c-");
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_TRUE(Contains("abc", "bc"));
  EXPECT_FALSE(Contains("abc", "cb"));
  EXPECT_EQ(morvellan_signature_util::HmacSHA1Sign("", "").size(), 20u);
}

}  // namespace
}  // namespace sylvane::sdk::openapi_util
