// Resource tags and the project policy against the scripted transport.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_tag.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

TEST(TolkTags, QueriesBodiesAndPolicyText) {
  tolktest::ExampleClient ec;
  const Client& c = ec.c;
  FakeTransport t({});
  t.ok_body = R"({"nextToken":"n2","tagResources":[{"resourceType":"project","resourceId":"p","tagKey":"k"}]})";
  TagPage page;
  ASSERT_FALSE(ListTagResources(c, "proj", "project", {}, {}, "", page));
  ASSERT_FALSE(ListTagResources(c, "proj", "project", {"p1"}, {ResourceFilterTag{"k", std::nullopt}}, "n1", page));
  EXPECT_EQ(page.next_token, "n2");
  ASSERT_EQ(page.tags.size(), 1u);
  EXPECT_EQ(page.tags[0].TagKey, "k");
  ResourceTags tags;
  tags.ResourceType = "project";
  tags.ResourceID = {"p"};
  tags.Tags = {ResourceTag{"k", "v"}};
  ASSERT_FALSE(TagResources(c, "proj", tags));
  ASSERT_FALSE(UnTagResources(c, "proj", ResourceUnTags{"project", {}, {"k"}}));
  t.ok_body = "not json <policy>";
  EXPECT_EQ(GetProjectPolicy(c, "proj").value(), "not json <policy>");
  ASSERT_FALSE(UpdateProjectPolicy(c, "proj", ""));

  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/tags?resourceId=null&resourceType=project&tags=null");
  EXPECT_EQ(reqs[1].url,
            "http://proj.example.test/tags?nextToken=n1&resourceId=%5B%22p1%22%5D&resourceType=project&"
            "tags=%5B%7B%22key%22%3A%22k%22%2C%22value%22%3Anull%7D%5D");
  EXPECT_EQ(kettu::ReadAll(*reqs[2].body).value(),
            R"({"resourceType":"project","resourceId":["p"],"tags":[{"key":"k","value":"v"}]})");
  EXPECT_EQ(kettu::ReadAll(*reqs[3].body).value(), R"({"resourceType":"project","resourceId":null,"tags":["k"]})");
  bool zero = false;
  for (const auto& [k, v] : reqs[5].headers) zero |= k == "X-Log-Bodyrawsize" && v == "0";
  EXPECT_TRUE(zero);
  EXPECT_EQ(reqs[5].method, "POST");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
