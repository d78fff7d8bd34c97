// Saved searches over the management convention, against the scripted
// transport: paths, headers, bodies and partial decoding.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_alert.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

using SearchClient = tolktest::ExampleClient;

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

TEST(TolkAlert, RecordFreeFormsPathsAndBodies) {
  SearchClient sc;
  const Client& c = sc.c;
  FakeTransport t({});
  t.ok_body = R"({"name":"a1","type":"Alert"})";
  ASSERT_FALSE(CreateAlertString(c, "proj", R"({"name":"a1"})"));
  ASSERT_FALSE(UpdateAlertString(c, "proj", "a/1", R"({"x":1})"));
  ASSERT_FALSE(DeleteAlert(c, "proj", "a 1"));
  ASSERT_FALSE(EnableAlert(c, "proj", "a1"));
  ASSERT_FALSE(DisableAlert(c, "proj", "a1"));
  auto text = GetAlertString(c, "proj", "a1");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"a1","type":"Alert"})");
  ASSERT_FALSE(PublishAlertEvent(c, "proj", "raw-bytes"));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/jobs");
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value(), R"({"name":"a1"})");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/jobs/a%2F1");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/jobs/a%201");
  EXPECT_EQ(reqs[3].url, "http://proj.example.test/jobs/a1?action=enable");
  EXPECT_EQ(reqs[4].url, "http://proj.example.test/jobs/a1?action=disable");
  EXPECT_EQ(reqs[4].method, "PUT");
  EXPECT_EQ(reqs[6].url, "http://proj.example.test/event/alerthub?type=raw");
}

TEST(TolkAlert, ListQueryKeepsItsFixedOrder) {
  EXPECT_EQ(ListAlertPath("", "", 0, 100), "/jobs?jobName=&jobType=Alert&offset=0&size=100");
  EXPECT_EQ(ListAlertPath("my alert&x", "prov-1", 10, 5),
            "/jobs?jobName=my+alert%26x&jobType=Alert&offset=10&resourceProvider=prov-1&size=5");
}

TEST(TolkAlert, RecordFormsSendEightSortedMembers) {
  SearchClient sc;
  FakeTransport t({});
  Alert bare;
  bare.Name = "a/1";
  bare.CreateTime = 1700000000;
  bare.LastModifiedTime = 1700000001;
  ASSERT_FALSE(CreateAlert(sc.c, "proj", bare));
  Alert full = bare;
  full.DisplayName = "<cpu>";
  full.Configuration.emplace();
  full.Configuration->Condition = "c > 1";
  Notification note;
  note.Type = "Email";
  note.Content = "x";
  note.EmailList = {"o@p"};
  full.Configuration->NotificationList = {note};
  full.Configuration->SinkBrask = SinkBraskConfiguration{true};
  full.Schedule.emplace();
  full.Schedule->Type = "FixedRate";
  full.Schedule->Interval = "5m";
  ASSERT_FALSE(UpdateAlert(sc.c, "proj", full));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/jobs");
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value(),
            R"({"configuration":null,"description":"","displayName":"","name":"a/1","schedule":null,)"
            R"("state":"","status":"","type":"Alert"})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/jobs/a%2F1");
  EXPECT_EQ(kettu::ReadAll(*reqs[1].body).value(),
            R"({"configuration":{"condition":"c \u003e 1","notificationList":[{"type":"Email","content":"x",)"
            R"("emailList":["o@p"]}],"notifyThreshold":0,"throttling":"","version":"","type":"",)"
            R"("templateConfiguration":null,"dashboard":"","threshold":0,"noDataFire":false,"noDataSeverity":0,)"
            R"("sendResolved":false,"queryList":null,"annotations":null,"labels":null,)"
            R"("severityConfigurations":null,"joinConfigurations":null,"groupConfiguration":{"type":"",)"
            R"("fields":null},"policyConfiguration":{"useDefault":false,"repeatInterval":"","alertPolicyId":"",)"
            R"("actionPolicyId":""},"autoAnnotation":false,"sinkEventStore":null,"sinkBrask":{"enabled":true},)"
            R"("sinkAlerthub":null},"description":"","displayName":"\u003ccpu\u003e","name":"a/1",)"
            R"("schedule":{"type":"FixedRate","interval":"5m","cronExpression":"","delay":0,"dayOfWeek":0,"hour":0,)"
            R"("runImmediately":false},"state":"","status":"","type":"Alert"})");
}

TEST(TolkAlert, ReadsDecodeAllNineKeys) {
  SearchClient sc;
  FakeTransport t({});
  t.ok_body = R"({"name":"a1","DisplayName":"A","state":"Enabled","type":"Alert","createTime":5,)"
              R"("lastModifiedTime":6,"configuration":{"condition":"x","severityConfigurations":[{"severity":8,)"
              R"("evalCondition":{"condition":"y"}}]},"schedule":{"type":"Cron","hour":3}})";
  Alert got;
  ASSERT_FALSE(GetAlert(sc.c, "proj", "a 1", got));
  EXPECT_EQ(t.requests().back().url, "http://proj.example.test/jobs/a%201");
  EXPECT_EQ(got.Name, "a1");
  EXPECT_EQ(got.DisplayName, "A");
  EXPECT_EQ(got.State, "Enabled");
  EXPECT_EQ(got.CreateTime, 5);
  EXPECT_EQ(got.LastModifiedTime, 6);
  ASSERT_TRUE(got.Configuration);
  ASSERT_EQ(got.Configuration->SeverityConfigurations.size(), 1u);
  EXPECT_EQ(got.Configuration->SeverityConfigurations[0].Severity, 8);
  EXPECT_EQ(got.Configuration->SeverityConfigurations[0].EvalCondition.Condition, "y");
  ASSERT_TRUE(got.Schedule);
  EXPECT_EQ(got.Schedule->Hour, 3);

  t.ok_body = R"({"total":9,"count":2,"results":[{"name":"a"},{"name":"b","createTime":"bad"}]})";
  AlertPage page;
  const auto err = ListAlert(sc.c, "proj", "", "", 0, 2, page);
  EXPECT_EQ(t.requests().back().url, "http://proj.example.test/jobs?jobName=&jobType=Alert&offset=0&size=2");
  ASSERT_TRUE(err);  // the wrong-typed time, while the rest decodes
  ASSERT_NE(AsServiceError(err), nullptr);
  EXPECT_EQ(AsServiceError(err)->Code, "ClientError");
  EXPECT_EQ(page.total, 9);
  EXPECT_EQ(page.count, 2);
  ASSERT_EQ(page.alerts.size(), 2u);
  EXPECT_EQ(page.alerts[1].Name, "b");

  FakeTransport refused({404});
  refused.error_body = R"({"errorCode":"JobNotExist","errorMessage":"no"})";
  const auto miss = GetAlert(sc.c, "proj", "gone", got);
  ASSERT_NE(AsServiceError(miss), nullptr);
  EXPECT_EQ(AsServiceError(miss)->HTTPCode, 404);
  EXPECT_EQ(AsServiceError(miss)->RequestID, "rid-7");
  EXPECT_EQ(got, Alert{});
}

}  // namespace
}  // namespace sylvane::sdk::tolk
