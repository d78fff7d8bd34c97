// Machine groups and collection configs against the scripted transport:
// default sizes, record bodies, the group-then-config path, raw config
// texts, existence checks and the single-shot machine listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client_machine.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/tolk_test_util.h"

namespace sylvane::sdk::tolk {
namespace {

using tolktest::ExampleClient;
using tolktest::FakeTransport;
using tolktest::RequestBody;
using tolktest::RequestHeader;

TEST(TolkMachine, ListingsDefaultTheirSizes) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = R"({"machinegroups":["g1","g2"],"configs":["c1"],"count":2,"total":7})";
  LogProject p = Convert(ex.c, "proj");
  auto groups = ListMachineGroup(p, 3, 0);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->names, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(groups->total, 7);
  auto configs = ListConfig(p, 0, -1);
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->names, (std::vector<std::string>{"c1"}));
  ASSERT_TRUE(ListMachineGroup(p, 0, 20));
  ASSERT_TRUE(ListConfig(p, 0, 20));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/machinegroups?offset=3&size=500");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/configs?offset=0&size=100");
  EXPECT_EQ(reqs[2].url, "http://proj.example.test/machinegroups?offset=0&size=20");
  EXPECT_EQ(reqs[3].url, "http://proj.example.test/configs?offset=0&size=20");
}

TEST(TolkMachine, RecordBodies) {
  ExampleClient ex;
  FakeTransport t({});
  LogProject p = Convert(ex.c, "proj");
  MachineGroup bare;
  bare.Name = "g";
  ASSERT_FALSE(CreateMachineGroup(p, bare));
  MachineGroup full = bare;
  full.Name = "a/b";
  full.MachineIDList = {"10.0.0.1"};
  full.Attribute.TopicName = "t";
  full.CreateTime = 5;
  ASSERT_FALSE(UpdateMachineGroup(p, full));
  LogConfig config;
  config.Name = "c";
  config.InputDetail = {{"logPath", "/var/log"}, {"keys", {"a", 1, 2.5, nullptr}}};
  config.OutputDetail.LogStoreName = "<s>";
  ASSERT_FALSE(CreateConfig(p, config));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/machinegroups");
  EXPECT_EQ(RequestBody(reqs[0]), R"({"groupName":"g","groupType":"","machineIdentifyType":"","machineList":null,)"
                                  R"("groupAttribute":{"externalName":"","groupTopic":""}})");
  EXPECT_EQ(RequestHeader(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "http://proj.example.test/machinegroups/a%2Fb");
  EXPECT_EQ(RequestBody(reqs[1]), R"({"groupName":"a/b","groupType":"","machineIdentifyType":"",)"
                                  R"("machineList":["10.0.0.1"],"groupAttribute":{"externalName":"","groupTopic":"t"},)"
                                  R"("createTime":5})");
  EXPECT_EQ(RequestBody(reqs[2]),
            R"({"configName":"c","logSample":"","inputType":"",)"
            R"("inputDetail":{"keys":["a",1,2.5,null],"logPath":"/var/log"},"outputType":"",)"
            R"("outputDetail":{"projectName":"","logstoreName":"\u003cs\u003e","compressType":""}})");
}

TEST(TolkMachine, ApplyNamesTheGroupFirstAndSendsNoBody) {
  ExampleClient ex;
  FakeTransport t({});
  LogProject p = Convert(ex.c, "proj");
  ASSERT_FALSE(ApplyConfigToMachineGroup(p, "conf", "group"));
  ASSERT_FALSE(RemoveConfigFromMachineGroup(p, "conf", "group"));
  const auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.url, "http://proj.example.test/machinegroups/group/configs/conf");
    EXPECT_EQ(RequestBody(r), "");
    EXPECT_EQ(RequestHeader(r, "X-Log-Bodyrawsize"), "0");
  }
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[1].method, "DELETE");
}

TEST(TolkMachine, ConfigTextsGoAndComeUnchanged) {
  ExampleClient ex;
  FakeTransport t({});
  t.ok_body = R"({"configName":"c", "inputDetail":{"n":1}})";
  LogProject p = Convert(ex.c, "proj");
  ASSERT_FALSE(UpdateConfigString(p, "c", "{not json"));
  ASSERT_FALSE(CreateConfigString(p, "[]"));
  auto text = GetConfigString(p, "c");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, t.ok_body);
  auto config = GetConfig(p, "c");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Name, "c");
  EXPECT_EQ(config->InputDetail, nlohmann::json({{"n", 1}}));
  const auto reqs = t.requests();
  EXPECT_EQ(reqs[0].url, "http://proj.example.test/configs/c");
  EXPECT_EQ(RequestBody(reqs[0]), "{not json");
  EXPECT_EQ(RequestHeader(reqs[0], "X-Log-Bodyrawsize"), "9");
  EXPECT_EQ(RequestBody(reqs[1]), "[]");
}

TEST(TolkMachine, ReadsDecodeTheirRepliesOrFail) {
  ExampleClient ex;
  LogProject p = Convert(ex.c, "proj");
  {
    FakeTransport t({});
    t.ok_body = R"({"groupName":"g","machineList":["m"],"groupAttribute":{"groupTopic":"t"},"createTime":9})";
    auto g = GetMachineGroup(p, "g");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->MachineIDList, (std::vector<std::string>{"m"}));
    EXPECT_EQ(g->Attribute.TopicName, "t");
    EXPECT_EQ(g->CreateTime, 9u);
  }
  {
    FakeTransport t({});
    t.ok_body = R"({"configName":["not text"]})";
    auto c = GetConfig(p, "c");
    ASSERT_FALSE(c);
    EXPECT_EQ(AsServiceError(c.error())->Code, "ClientError");
  }
  {
    FakeTransport t({});
    t.ok_body = R"({"count":1,"machinegroups":["g"],"configs":["c"]})";
    auto groups = GetAppliedMachineGroups(p, "c");
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (std::vector<std::string>{"g"}));
    auto configs = GetAppliedConfigs(p, "g");
    ASSERT_TRUE(configs);
    EXPECT_EQ(*configs, (std::vector<std::string>{"c"}));
    EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/configs/c/machinegroups");
    EXPECT_EQ(t.requests()[1].url, "http://proj.example.test/machinegroups/g/configs");
  }
}

TEST(TolkMachine, ExistenceChecksKnowTheirOwnNotFoundCode) {
  ExampleClient ex;
  LogProject p = Convert(ex.c, "proj");
  struct Case {
    const char* code;
    bool group_found, config_found;  // false: a not-found answer
  };
  for (const Case& c : {Case{"MachineGroupNotExist", false, true}, Case{"ConfigNotExist", true, false}}) {
    FakeTransport t({404, 404});
    t.error_body = std::string(R"({"errorCode":")") + c.code + R"(","errorMessage":"none"})";
    auto group = CheckMachineGroupExist(p, "x");
    auto config = CheckConfigExist(p, "x");
    EXPECT_EQ(group.has_value(), !c.group_found) << c.code;
    EXPECT_EQ(config.has_value(), !c.config_found) << c.code;
    if (group) {
      EXPECT_FALSE(*group);
    } else {
      EXPECT_EQ(AsServiceError(group.error())->Code, c.code);
    }
    if (config) {
      EXPECT_FALSE(*config);
    }
  }
}

TEST(TolkMachine, MachineListingsGoOnceAndReadTheirKeys) {
  ExampleClient ex;
  {
    FakeTransport t({});
    t.ok_body = R"({"total":2,"machines":[{"ip":"10.0.0.1","machine-uniqueid":"u1","userdefined-id":"d1",)"
                R"("lastHeartbeatTime":1700000000},{"IP":"10.0.0.2"}]})";
    auto list = ListMachinesV2(ex.c, "proj", "g", 0, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Total, 2);
    ASSERT_EQ(list->Machines.size(), 2u);
    EXPECT_EQ(list->Machines[0].IP, "10.0.0.1");
    EXPECT_EQ(list->Machines[0].UniqueID, "u1");
    EXPECT_EQ(list->Machines[0].UserdefinedID, "d1");
    EXPECT_EQ(list->Machines[0].LastHeartBeatTime, 1700000000);
    EXPECT_EQ(list->Machines[1].IP, "10.0.0.2");
    EXPECT_EQ(t.requests()[0].url, "http://proj.example.test/machinegroups/g/machines?offset=0&size=0");
  }
  {
    FakeTransport t({503});
    auto list = ListMachines(ex.c, "proj", "g");
    ASSERT_FALSE(list);
    EXPECT_EQ(AsServiceError(list.error())->HTTPCode, 503);
    EXPECT_EQ(t.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
