#include "ostreo/r2/src/utils/device_info_checker.h"

#include <gtest/gtest.h>

namespace r2 {
namespace {

DeviceInfo device(std::string brand, std::string model, std::string cpu = "X1 Pro") {
    DeviceInfo d;
    d.brand = std::move(brand);
    d.model = std::move(model);
    d.osVersion = "14.2";
    d.cpu = std::move(cpu);
    d.arch = "x86_64";
    return d;  // gpu and gl version empty, as on our target
}

struct RuleCase {
    const char* rule;
    const char* model;
    bool ignoreCase;
    bool expected;
};

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, Matches) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(DeviceInfoChecker::matchDeviceInfo(c.rule, c.ignoreCase, device("Apple", c.model)), c.expected)
        << "rule «" << c.rule << "» model «" << c.model << "»";
}

INSTANTIATE_TEST_SUITE_P(
    DeviceRules, RuleTable,
    ::testing::Values(RuleCase{"", "m", false, false}, RuleCase{"|", "m", false, false},
                      RuleCase{"||", "m", false, false}, RuleCase{";", "m", false, false},
                      RuleCase{"brand:Apple", "m", false, true}, RuleCase{"brand:apple", "m", false, false},
                      RuleCase{"brand:apple", "m", true, true}, RuleCase{"brand:Apple;cpu:X*", "m", false, true},
                      RuleCase{"brand:Apple;cpu:Y*", "m", false, false},
                      RuleCase{"brand:Other|cpu:X*", "m", false, true}, RuleCase{"foo:bar", "m", false, true},
                      RuleCase{"Brand:Other", "m", false, true}, RuleCase{"brand:Other;foo:bar", "m", false, false},
                      RuleCase{"brand:Apple;gpu:*", "m", false, false}, RuleCase{"model:ab*", "ab", false, true},
                      RuleCase{"model:ab*", "abc", false, true}, RuleCase{"model:ab*", "a", false, false},
                      RuleCase{"model:*bc", "bc", false, true}, RuleCase{"model:*bc", "abc", false, true},
                      RuleCase{"model:a*c", "ac", false, true}, RuleCase{"model:a*c", "abbc", false, true},
                      RuleCase{"model:a*c", "a", false, false}, RuleCase{"model:a*c", "c", false, false},
                      RuleCase{"model:*", "anything", false, true}, RuleCase{"model:a*b*", "ab*", false, true},
                      RuleCase{"model:a*b*", "axb*", false, true}, RuleCase{"model:a*b*", "abx", false, false},
                      RuleCase{"model:x,y", "y", false, true}, RuleCase{"model:x,,y", "y", false, true},
                      RuleCase{"model:x,y", "z", false, false}, RuleCase{"model:*,*", "a,b", false, true},
                      RuleCase{"brand: Apple", "m", false, false}, RuleCase{"brand:Apple:model:M*", "M1", false, true},
                      RuleCase{"brand:Apple:model:M*", "X1", false, false},
                      RuleCase{"brand:Apple:model", "X1", false, true}, RuleCase{"brand", "m", false, false},
                      RuleCase{"brand:", "m", false, false}, RuleCase{":Apple", "m", false, false},
                      RuleCase{"os_ver:14*", "m", false, true}, RuleCase{"arch:X86_64", "m", true, true},
                      RuleCase{"gl_version:*", "m", false, false}));

TEST(CompoundSettingTest, GrammarKeepsEmptyGroupsAndDropsDanglingKey) {
    CompoundSetting s("brand:Apple:model|;|cpu:a;arch:b");
    ASSERT_EQ(s.groups.size(), 3u);
    ASSERT_EQ(s.groups[0].pairs.size(), 1u);
    EXPECT_EQ(s.groups[0].pairs[0].key, "brand");
    EXPECT_EQ(s.groups[0].pairs[0].value, "Apple");
    EXPECT_TRUE(s.groups[1].pairs.empty());
    ASSERT_EQ(s.groups[2].pairs.size(), 2u);
    EXPECT_EQ(s.groups[2].pairs[1].key, "arch");
}

TEST(DeviceInfoCheckerTest, CurrentDeviceUsesInstalledSource) {
    DeviceInfoChecker::setDeviceInfoSource([] { return device("Acme", "Z9"); });
    EXPECT_TRUE(DeviceInfoChecker::matchCurrentDeviceInfo("brand:acme;model:z*", true));
    EXPECT_FALSE(DeviceInfoChecker::matchCurrentDeviceInfo("brand:Apple", true));
    DeviceInfoChecker::setDeviceInfoSource(nullptr);
    EXPECT_FALSE(currentDeviceInfo().arch.empty());
    EXPECT_TRUE(DeviceInfoChecker::matchCurrentDeviceInfo("arch:" + currentDeviceInfo().arch, false));
}

}  // namespace
}  // namespace r2
