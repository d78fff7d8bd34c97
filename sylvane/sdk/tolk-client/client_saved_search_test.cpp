// Saved searches over the management convention, against the scripted
// transport: paths, headers, bodies and partial decoding.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

struct SearchClient {
  Client c;
  SearchClient() {
    c.Endpoint = "http://example.test";
    c.AccessKeyID = "id";
    c.AccessKeySecret = "secret";
  }
};

std::optional<std::string> SearchHeader(const kettu::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(TolkSavedSearch, PathsHeadersAndBodies) {
  SearchClient sc;
  const Client& c = sc.c;
  FakeTransport t({});
  SavedSearch s{"err/s", "level:error", "app", "", "Errors <all>"};
  ASSERT_FALSE(CreateSavedSearch(c, "proj", s));
  ASSERT_FALSE(UpdateSavedSearch(c, "proj", s));
  ASSERT_FALSE(DeleteSavedSearch(c, "proj", "a b"));
  SavedSearchList list;
  ASSERT_FALSE(ListSavedSearch(c, "proj", "", 0, 100, list));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/savedsearches");
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value(),
            R"({"savedsearchName":"err/s","searchQuery":"level:error","logstore":"app","topic":"",)"
            R"("displayName":"Errors \u003call\u003e"})");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/savedsearches/err%2Fs");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/savedsearches/a%20b");
  EXPECT_EQ(SearchHeader(reqs[2], "Content-Type"), "application/json");
  EXPECT_EQ(SearchHeader(reqs[2], "X-Log-Bodyrawsize"), "0");
  EXPECT_EQ(reqs[3].url, "http://proj.example.test/savedsearches");
  EXPECT_EQ(SearchHeader(reqs[3], "Savedsearchname"), "");
  EXPECT_EQ(SearchHeader(reqs[3], "Offset"), "0");
  EXPECT_EQ(SearchHeader(reqs[3], "Size"), "100");
}

TEST(TolkSavedSearch, ListsAndPartialDecoding) {
  SearchClient sc;
  const Client& c = sc.c;
  FakeTransport t({});
  t.ok_body = R"({"total":9,"count":2,"savedsearches":["a","b"],)"
              R"("savedsearchItems":[{"savedsearchName":"a","displayName":"A"}],)"
              R"("SEARCHQUERY":"q","logstore":5,"topic":"t"})";
  SavedSearchList list;
  ASSERT_FALSE(ListSavedSearchV2(c, "proj", "x", 1, 2, list));
  EXPECT_EQ(list.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].DisplayName, "A");
  EXPECT_EQ(list.total, 9);
  EXPECT_EQ(list.count, 2);
  SavedSearchList v1;
  ASSERT_FALSE(ListSavedSearch(c, "proj", "x", 1, 2, v1));
  EXPECT_TRUE(v1.items.empty());
  SavedSearch got;
  const auto err = GetSavedSearch(c, "proj", "a", got);
  ASSERT_TRUE(err);  // "logstore" is a number
  EXPECT_EQ(got.SearchQuery, "q");
  EXPECT_EQ(got.Topic, "t");
  EXPECT_EQ(got.Logstore, "");
}

TEST(TolkSavedSearch, EmptyBodyAndServiceErrors) {
  SearchClient sc;
  const Client& c = sc.c;
  {
    FakeTransport t({});
    t.ok_body = "";
    SavedSearch got;
    const auto err = GetSavedSearch(c, "proj", "a", got);
    ASSERT_NE(AsServiceError(err), nullptr);
    EXPECT_EQ(AsServiceError(err)->HTTPCode, -1);
    EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
  }
  {
    FakeTransport t({404});
    t.error_body = R"({"errorCode":"SavedSearchNotExist","errorMessage":"none"})";
    const auto err = DeleteSavedSearch(c, "proj", "a");
    ASSERT_NE(AsServiceError(err), nullptr);
    EXPECT_EQ(AsServiceError(err)->Code, "SavedSearchNotExist");
    EXPECT_EQ(AsServiceError(err)->RequestID, "rid-7");
    EXPECT_EQ(t.requests().size(), 1u);  // the management path sends once
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
