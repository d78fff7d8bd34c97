// Substore layouts: the validity table, and the requests' headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/sub_store_ops.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

// The metric store's layout: name, labels, time, value.
SubStore MetricLayout() {
  // Both text columns sort, so the time column at index 2 is the first key outside the sort key,
  // and the double comes after it.
  SubStore s;
  s.TTL = 30;
  s.SortedKeyCount = 2;
  s.TimeIndex = 2;
  s.Keys = {{"__name__", "text"}, {"__labels__", "text"}, {"__time_nano__", "long"}, {"__value__", "double"}};
  return s;
}

// Each row changes one thing in a layout that is valid to begin with, so a false result can only
// come from that change. With four keys, TimeIndex 4 is one past the end, and SortedKeyCount 4
// leaves no key outside the sort key.
TEST(TolkSubStore, ValidityTable) {
  struct Case {
    const char* name;
    void (*change)(SubStore&);
    bool valid;
  };
  const std::vector<Case> cases = {
      {"metric layout", [](SubStore&) {}, true},
      {"TTL 0", [](SubStore& s) { s.TTL = 0; }, false},
      {"TTL 3650", [](SubStore& s) { s.TTL = 3650; }, true},
      {"TTL 3651", [](SubStore& s) { s.TTL = 3651; }, false},
      {"time inside the sort key", [](SubStore& s) { s.TimeIndex = 1; }, false},
      {"time index past the keys", [](SubStore& s) { s.TimeIndex = 4; }, false},
      {"every key sorts", [](SubStore& s) { s.SortedKeyCount = 4; }, false},
      {"no sort key", [](SubStore& s) { s.SortedKeyCount = 0; }, false},
      {"double among the sort keys", [](SubStore& s) { s.Keys[1].Type = "double"; }, false},
      {"text time column", [](SubStore& s) { s.Keys[2].Type = "text"; }, false},
      {"type spelled Long", [](SubStore& s) { s.Keys[3].Type = "Long"; }, false},
      {"key without a name", [](SubStore& s) { s.Keys[3].Name.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh layout for each row keeps one row's change out of the next.
    SubStore s = MetricLayout();
    c.change(s);
    EXPECT_EQ(IsValid(s), c.valid) << c.name;
  }
}

TEST(TolkSubStore, RequestsAndReplies) {
  tolktest::ExampleClient ec;
  const Client& c = ec.c;
  tolktest::FakeTransport t({});
  SubStore s = MetricLayout();
  ASSERT_FALSE(CreateSubStore(c, "proj", "metrics", s));
  ASSERT_FALSE(UpdateSubStoreTTL(c, "proj", "metrics", 7));
  // An object without a ttl reads as 0, not as an error.
  t.ok_body = "{}";
  EXPECT_EQ(GetSubStoreTTL(c, "proj", "metrics").value(), 0);
  // An array is no valid listing reply, so decoding must fail. The null service error below shows
  // that reads do not wrap such failures.
  t.ok_body = "[]";
  auto listed = ListSubStore(c, "proj", "metrics");
  ASSERT_FALSE(listed);
  EXPECT_EQ(AsServiceError(listed.error()), nullptr);  // the decoder's own error
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // rfind with position 0 matches only at the start, so this pins both the order of the first
  // fields and their values.
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value().rfind(R"({"ttl":30,"sortedKeyCount":2,)", 0), 0u);
  bool deflate = false;
  for (const auto& [k, v] : reqs[0].headers) deflate |= k == "Accept-Encoding" && v == "deflate";
  EXPECT_TRUE(deflate);
  // Request 1 is the TTL update: the new value travels in the query, and the body must be absent
  // or empty.
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/logstores/metrics/substores/storage/ttl?ttl=7");
  EXPECT_FALSE(reqs[1].body && !kettu::ReadAll(*reqs[1].body).value().empty());
}

}  // namespace
}  // namespace sylvane::sdk::tolk
