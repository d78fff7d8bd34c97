// Dashboards and charts against the scripted transport: the chart body with
// its numbers, the list headers and counters, and reads.
#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/tolk-client/client_dashboard.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::FakeTransport;

TEST(TolkDashboard, ChartBodiesListsAndReads) {
  tolktest::ExampleClient ec;
  const Client& c = ec.c;
  FakeTransport t({});
  Chart chart;
  chart.Title = "errors";
  chart.Search.Logstore = "app";
  chart.Display.XPosition = 2;
  chart.Display.Width = 0.5;
  chart.Display.Height = 1e-7;
  ASSERT_FALSE(UpdateChart(c, "proj", "ops/1", chart));
  t.ok_body = R"({"dashboards":["a","b"],"total":9,"count":2,"dashboardItems":[{"dashboardName":"a"}]})";
  DashboardPage page;
  ASSERT_FALSE(ListDashboardV2(c, "proj", "", 0, 50, page));
  EXPECT_EQ(page.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.count, 2);
  EXPECT_EQ(page.total, 9);
  ASSERT_EQ(page.items.size(), 1u);
  ASSERT_FALSE(ListDashboard(c, "proj", "", 0, 50, page));
  EXPECT_TRUE(page.items.empty());  // read by the V2 form only
  t.ok_body = R"({"dashboardName":"ops","charts":[{"title":"t","display":{"width":3}}],"displayName":"Ops"})";
  Dashboard d;
  ASSERT_FALSE(GetDashboard(c, "proj", "ops", d));
  ASSERT_EQ(d.ChartList.size(), 1u);
  EXPECT_EQ(d.ChartList[0].Display.Width, 3);

  const auto reqs = t.requests();
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/dashboards/ops%2F1/charts");
  EXPECT_EQ(kettu::ReadAll(*reqs[0].body).value(),
            R"({"title":"errors","type":"","search":{"logstore":"app","topic":"","query":"","start":"","end":""},)"
            R"("display":{"xPos":2,"yPos":0,"width":0.5,"height":1e-7,"displayName":""}})");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/dashboards");  // no query string
  EXPECT_EQ(tolktest::RequestHeader(reqs[1], "Dashboardname"), "");
  EXPECT_EQ(tolktest::RequestHeader(reqs[1], "Size"), "50");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
