/*
 * Checks both forms of ParseXml by comparing compact JSON texts, in which object keys come out
 * sorted. The cases cover attributes, repeated elements, broken or absent bodies, and decoding
 * into a record type.
 */
#include "sylvane/sdk/kettu-xml/xml.h"

#include <gtest/gtest.h>

#include "sylvane/sdk/kettu-xml/xml_test_records.h"

namespace sylvane::sdk::kettu_xml {
namespace {

std::string XmlCompact(const Json& v) { return *kettu::WriteJson(v); }

TEST(XmlTest, ErrorBodyWithoutTarget) {
  auto v = ParseXml(std::string(R"(<?xml version="1.0"?><Error><Code>NoSuchKey</Code><Message>gone</Message>)"
                                R"(<HostId a="1">h</HostId><Item>1</Item><Item>2</Item></Error>)"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->AsObject()->size(), 1u);
  EXPECT_EQ(XmlCompact(*v),
            R"({"Error":{"Code":"NoSuchKey","HostId":{"#text":"h","-a":"1"},"Item":["1","2"],"Message":"gone"}})");
}

TEST(XmlTest, UnreadableXml) {
  EXPECT_FALSE(ParseXml(std::string("<Error><Code>x</Error>")).has_value());
  EXPECT_FALSE(ParseXml(std::nullopt).has_value());
  EXPECT_FALSE(ParseXml(std::string("not xml")).has_value());
}

TEST(XmlTest, WithTargetRecord) {
  // The null pointer serves only to choose the record type; the template never reads through it.
  const xmltest::ErrorHolder* target = nullptr;
  // The text 404 comes back as a number because it passed through the record's field, and Other is
  // dropped for want of one.
  auto m = ParseXml(std::string("<Error><Code>C</Code><StatusCode>404</StatusCode><Other>x</Other></Error>"), target);
  EXPECT_EQ(XmlCompact(Json(m)), R"({"Error":{"Code":"C","StatusCode":404}})");
  auto none = ParseXml(std::string("<Other/>"), target);
  EXPECT_EQ(XmlCompact(Json(none)), R"({"Other":null})");
  // The hand scan still finds the root's name and its field here, so it is the full parse that
  // fails and empties the map.
  auto bad = ParseXml(std::string("<Error><Code>C</Error>"), target);
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace sylvane::sdk::kettu_xml
