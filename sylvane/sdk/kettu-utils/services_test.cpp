#include "sylvane/sdk/kettu-utils/services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sylvane/sdk/kettu-utils/runtime_options.h"
#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu_utils {
namespace {

// A memory stream that counts its closes and can fail after its bytes.
class ProbeStream final : public kettu::Stream {
 public:
  ProbeStream(std::string bytes, bool fail) : bytes_(std::move(bytes)), fail_(fail) {}
  clienterror::Result<std::size_t> Read(std::span<char> out) override {
    if (pos_ == bytes_.size()) {
      if (fail_) return std::unexpected(clienterror::Plain("connection reset"));
      return std::size_t{0};
    }
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  void Close() override { ++closes; }
  int closes = 0;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool fail_;
};

TEST(ServicesTest, ToJSONStringVersions) {
  Json map(Json::Object{{"k", Json("a<b")}, {"a", Json(1)}});
  EXPECT_EQ(*ToJSONString(map), R"({"a":1,"k":"a<b"})");
  EXPECT_EQ(*v1::ToJSONString(map), R"({"a":1,"k":"a\u003cb"})");
  EXPECT_EQ(*ToJSONString(std::optional<Json>()), "null");
  EXPECT_EQ(ToJSONString(std::string_view("plain <text>")), "plain <text>");
  auto shared = std::make_shared<std::string>("x");
  EXPECT_EQ(ToJSONString(shared).get(), shared.get());
  EXPECT_EQ(v1::ToJSONString(shared).get(), shared.get());
  EXPECT_FALSE(ToJSONString(Json(Json::Array{Json(NAN)})).has_value());
  ProbeStream s("raw", false);
  EXPECT_EQ(*ToJSONString(s), "raw");
  ProbeStream broken("raw", true);
  EXPECT_FALSE(ToJSONString(broken).has_value());
}

TEST(ServicesTest, StreamReaders) {
  ProbeStream empty("", false);
  auto none = ReadAsJSON(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(empty.closes, 0);

  ProbeStream big(R"({"n": 12345678901234567890})", false);
  auto v = ReadAsJSON(big);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*(*v)->Find("n")->NumberLiteral(), "12345678901234567890");
  EXPECT_EQ(big.closes, 1);

  ProbeStream html("<html>503</html>", false);
  auto bad = ReadAsJSON(html);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kettu::ErrDecode));

  ProbeStream failing("part", true);
  auto failed = ReadAsString(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "connection reset");
  EXPECT_EQ(failing.closes, 0);

  ProbeStream ok("bytes", false);
  EXPECT_EQ(*ReadAsBytes(ok), "bytes");
  EXPECT_EQ(ok.closes, 1);
}

TEST(ServicesTest, UnsetAndAssertions) {
  EXPECT_TRUE(IsUnset(nullptr));
  EXPECT_TRUE(IsUnset(std::shared_ptr<std::string>()));
  EXPECT_TRUE(IsUnset(std::shared_ptr<StringMap>()));
  EXPECT_FALSE(IsUnset(std::make_shared<std::string>("")));
  EXPECT_TRUE(IsUnset(std::optional<std::string>()));
  EXPECT_FALSE(IsUnset(std::optional<std::string>("")));

  auto map = AssertAsMap(Json(Json::Object{{"a", Json(1)}}));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 1u);
  auto not_map = AssertAsMap(Json("some text"));
  ASSERT_FALSE(not_map.has_value());
  EXPECT_EQ(not_map.error().Text().rfind("some text", 0), 0u);
  auto list = AssertAsMap(Json(Json::Array{Json(1), Json("a")}));
  EXPECT_EQ(list.error().Text(), "[1 a] is not a map[string]interface{}");
  EXPECT_FALSE(AssertAsBytes(Json("x")).has_value());
}

TEST(ServicesTest, FormString) {
  Json::Object m{{"b", Json(2)}, {"a", Json("x y")}, {"c", Json()}, {"d", Json("é&=")}};
  EXPECT_EQ(ToFormString(&m), "a=x+y&b=2&c=%3Cnil%3E&d=%C3%A9%26%3D");
  EXPECT_EQ(ToFormString(static_cast<const Json::Object*>(nullptr)), "");
  StringMap sm{{"z", "1"}, {"y", std::nullopt}};
  EXPECT_EQ(ToFormString(&sm), "y=%3Cnil%3E&z=1");
}

TEST(ServicesTest, StatusClasses) {
  EXPECT_TRUE(Is4xx(404));
  EXPECT_FALSE(Is4xx(500));
  EXPECT_TRUE(Is5xx(599));
  EXPECT_FALSE(Is5xx(600));
  EXPECT_FALSE(Is4xx(std::nullopt));
}

TEST(ServicesTest, UserAgentNamesLinux) {
  const std::string& ua = DefaultUserAgent();
  EXPECT_EQ(ua.rfind("CorvaneCloud (linux; ", 0), 0u) << ua;
  EXPECT_NE(ua.find(") gcc/"), std::string::npos);
  EXPECT_EQ(ua.substr(ua.size() - 21), " Core/0.01 KettuDSL/1");
  EXPECT_EQ(GetUserAgent(std::nullopt), ua);
  EXPECT_EQ(GetUserAgent(std::string()), ua);
  EXPECT_EQ(GetUserAgent(std::string("App/1.0")), ua + " App/1.0");
}

TEST(ServicesTest, RuntimeOptionsTextForm) {
  RuntimeOptions o;
  o.SetReadTimeout(20000);
  EXPECT_EQ(o.String(),
            "{\n"
            "   \"autoretry\": null,\n"
            "   \"ignoreSSL\": null,\n"
            "   \"maxAttempts\": null,\n"
            "   \"backoffPolicy\": null,\n"
            "   \"backoffPeriod\": null,\n"
            "   \"readTimeout\": 20000,\n"
            "   \"connectTimeout\": null,\n"
            "   \"localAddr\": null,\n"
            "   \"httpProxy\": null,\n"
            "   \"httpsProxy\": null,\n"
            "   \"noProxy\": null,\n"
            "   \"maxIdleConns\": null,\n"
            "   \"socks5Proxy\": null,\n"
            "   \"socks5NetWork\": null,\n"
            "   \"keepAlive\": null\n"
            "}");
  EXPECT_EQ(o.GoString(), o.String());
  auto headers = std::make_shared<StringMap>(StringMap{{"x-a", "1"}, {"Authorization", "Bearer t"}});
  o.SetKey("PRIVATE").SetCa("CA").SetExtendsParameters(ExtendsParameters{}.SetHeaders(headers));
  const std::string text = o.String();
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  EXPECT_NE(text.find("\"ca\": \"CA\""), std::string::npos);
  EXPECT_NE(text.find("\"x-a\": \"1\""), std::string::npos);
  headers->emplace("x-b", "2");  // the setter kept the caller's map
  EXPECT_EQ(o.ExtendsParameters->Headers->count("x-b"), 1u);
}

}  // namespace
}  // namespace sylvane::sdk::kettu_utils
