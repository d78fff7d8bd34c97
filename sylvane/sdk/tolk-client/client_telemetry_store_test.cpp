// Event and metric stores against the scripted transport: the fixed event
// index, the 3 s pause of a new metric store on the fake clock, the
// substore's validity rule and the steps a failure leaves done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client_telemetry_store.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using namespace std::chrono_literals;
using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;

TEST(TolkTelemetryStore, EventIndexIsFixed) {
  const auto index = nlohmann::json::parse(EventStoreIndex());
  EXPECT_EQ(index["max_text_len"], 16384);
  EXPECT_EQ(index["ttl"], 7);
  EXPECT_EQ(index["log_reduce"], false);
  EXPECT_EQ(index["line"]["chn"], true);
  ASSERT_EQ(index["line"]["token"].size(), 22u);
  EXPECT_EQ(index["line"]["token"][19], "\n");
  ASSERT_EQ(index["keys"].size(), 12u);
  for (const auto& [field, key] : index["keys"].items()) {
    const bool has_colon = std::find(key["token"].begin(), key["token"].end(), ":") != key["token"].end();
    EXPECT_EQ(has_colon, field != "source") << field;
    EXPECT_EQ(key["token"].size(), field == "source" ? 21u : 22u) << field;
    EXPECT_EQ(key["doc_value"], true);
    EXPECT_EQ(key["type"], field == "data" ? "json" : "text") << field;
  }
  EXPECT_EQ(index["keys"]["data"]["max_depth"], -1);
  EXPECT_TRUE(index["keys"]["data"]["json_keys"].empty());
  // Members in their order: the text itself, not just its parse.
  EXPECT_TRUE(EventStoreIndex().starts_with(R"({"max_text_len":16384,"ttl":7,"log_reduce":false,"line":{)"));
}

TEST(TolkTelemetryStore, EventStoreStopsAtAFailedStep) {
  ExampleClient ex;
  LogStore store;
  store.Name = "events";
  {
    FakeTransport t({});
    ASSERT_FALSE(CreateEventStore(ex.c, "proj", store));
    ASSERT_EQ(t.requests().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(RequestBody(t.requests()[0]))["telemetryType"], "Event");
    EXPECT_EQ(t.requests()[1].url, "http://proj.example.test/logstores/events/index");
    EXPECT_EQ(RequestBody(t.requests()[1]), EventStoreIndex());
  }
  {
    FakeTransport t({403});
    store.TelemetryType.clear();
    ASSERT_TRUE(CreateEventStore(ex.c, "proj", store));
    EXPECT_EQ(t.requests().size(), 1u);  // no index request
    EXPECT_EQ(store.TelemetryType, "Event");
  }
}

struct MetricCase {
  std::int64_t ttl;
  bool valid;
};

TEST(TolkTelemetryStore, MetricStoreWaitsThreeSecondsThenAddsItsSubstore) {
  for (const MetricCase& c : {MetricCase{3650, true}, MetricCase{3651, false}, MetricCase{0, false}}) {
    ExampleClient ex;
    auto clock = std::make_shared<runtime::FakeClock>();
    ex.c.clock = clock;
    FakeTransport t({});
    LogStore store;
    store.Name = "metrics";
    store.TTL = c.ttl;
    clienterror::Error err;
    const auto started = clock->SteadyNow();
    std::thread worker([&] { err = CreateMetricStore(ex.c, "proj", store); });
    ASSERT_TRUE(clock->WaitForPending(1, 10s));  // hang guard only
    EXPECT_EQ(t.requests().size(), 1u);          // the log store, then the pause
    clock->Advance(3s);
    worker.join();
    EXPECT_EQ(clock->SteadyNow() - started, 3s);
    EXPECT_EQ(store.TelemetryType, "Metrics");
    const auto reqs = t.requests();
    if (c.valid) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].url, "http://proj.example.test/logstores/metrics/substores");
      const auto sub = nlohmann::json::parse(RequestBody(reqs[1]));
      EXPECT_EQ(sub["name"], "prom");
      EXPECT_EQ(sub["ttl"], c.ttl);
      EXPECT_EQ(sub["keys"][2], (nlohmann::json{{"name", "__time_nano__"}, {"type", "long"}}));
    } else {
      ASSERT_TRUE(err) << c.ttl;
      EXPECT_EQ(err.Text(), "metric store invalid");
      EXPECT_EQ(reqs.size(), 1u) << c.ttl;
    }
  }
}

TEST(TolkTelemetryStore, MetricUpdateCarriesTheTtlToItsSubstore) {
  ExampleClient ex;
  FakeTransport t({});
  LogStore store;
  store.Name = "metrics";
  store.TTL = 90;
  ASSERT_FALSE(UpdateMetricStore(ex.c, "proj", store));
  ASSERT_EQ(t.requests().size(), 2u);
  EXPECT_EQ(t.requests()[1].method, "PUT");
  EXPECT_EQ(t.requests()[1].url, "http://proj.example.test/logstores/metrics/substores/storage/ttl?ttl=90");
  auto names = ListEventStore(ex.c, "proj", 0, 5);
  ASSERT_TRUE(names);
  EXPECT_EQ(t.requests()[2].url, "http://proj.example.test/logstores?offset=0&size=5&telemetryType=Event");
}

}  // namespace
}  // namespace sylvane::sdk::tolk
