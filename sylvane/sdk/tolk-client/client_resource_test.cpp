// Resources and their records against the scripted transport: no project
// in the host, fixed query order with empty values kept, the record
// collection of the text update, and undecodable replies.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_resource.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;

TEST(TolkResource, RequestsNameNoProject) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = R"({"items":[{"name":"r1","createTime":5}],"count":1,"total":9})";
  ListResourceResponse page;
  ASSERT_FALSE(ListResource(ex.c, "", "", 0, 10, page));
  ASSERT_EQ(page.ResourceList.size(), 1u);
  EXPECT_EQ(page.ResourceList[0].CreateTime, 5);
  EXPECT_EQ(page.Count, 1);
  EXPECT_EQ(page.Total, 9);
  ASSERT_FALSE(UpdateResourceRecordString(ex.c, "res", R"({"id":"i"})"));
  ASSERT_FALSE(DeleteResourceRecord(ex.c, "res", "a,b c"));
  ResourceRecord rec;
  rec.Id = "i/1";
  ASSERT_FALSE(UpdateResourceRecord(ex.c, "res", rec));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].url, "http://example.test/resources?type=&names=&offset=0&size=10");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://example.test/resources/res/records");
  EXPECT_EQ(RequestBody(reqs[1]), R"({"id":"i"})");
  EXPECT_EQ(reqs[2].url, "http://example.test/resources/res/records?ids=a%2Cb%20c");
  EXPECT_EQ(reqs[3].url, "http://example.test/resources/res/records/i%2F1");
  EXPECT_EQ(RequestBody(reqs[3]), R"({"id":"i/1","tag":"","value":"","createTime":0,"lastModifyTime":0})");
}

TEST(TolkResource, UndecodableRepliesAreClientErrors) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = "not json";
  Resource r;
  r.Name = "stale";
  auto err = GetResource(ex.c, "x", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
  EXPECT_EQ(AsServiceError(err)->HTTPCode, -1);
  EXPECT_EQ(r, Resource{});
  auto text = GetResourceRecordString(ex.c, "x", "y");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "not json");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
