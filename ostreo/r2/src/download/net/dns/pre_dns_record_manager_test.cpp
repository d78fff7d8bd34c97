/*
 * Feeds texts to the process-wide manager one after another and checks what each host then
 * answers.
 */
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PreDnsCase {
    const char* text;
    std::vector<std::pair<const char*, const char*>> lookups;  // host -> expected record
};

TEST(PreDnsRecordManagerTest, ParseTable) {
    // The rows cover skipped entries, a repeated host, an empty host name, exact letter case and a
    // second "=", which stays part of the record.
    const PreDnsCase cases[] = {
        {"a.test=1.1.1.1,2.2.2.2|b.test=", {{"a.test", "1.1.1.1,2.2.2.2"}, {"b.test", ""}}},
        {"a.test=1.1.1.1|a.test=3.3.3.3", {{"a.test", "3.3.3.3"}}},
        {"=9.9.9.9", {{"", "9.9.9.9"}}},
        {"junk|c.test=4.4.4.4|d.test", {{"c.test", "4.4.4.4"}, {"junk", ""}, {"d.test", ""}}},
        {"A.test=1.1.1.1", {{"a.test", ""}, {"A.test", "1.1.1.1"}}},
        {"e.test=5.5.5.5=x", {{"e.test", "5.5.5.5=x"}}},
        // Each parse replaces everything, an empty text included.
        {"", {{"a.test", ""}, {"c.test", ""}}},
    };
    auto& manager = PreDnsRecordManager::getInstance();
    // The rows share one manager, so their order matters: each row is checked against its own
    // text, after the previous row's map was replaced.
    for (const auto& c : cases) {
        manager.parsePreDnsRecord(c.text);
        for (const auto& [host, record] : c.lookups) {
            EXPECT_EQ(manager.getPreDnsRecord(host), record) << c.text << " / " << host;
        }
    }
}

}  // namespace
