#include "ostreo/r2/src/download/dns_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> drain(DNSRecord& record, const std::string& url) {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
        std::string address = record.getBackRecord(url);
        if (address.empty()) break;
        out.push_back(address);
    }
    return out;
}

TEST(DNSRecordTest, AddressesComeOutOnceInTextOrderForUrlsOfTheHost) {
    DNSRecord record;
    EXPECT_TRUE(record.addBackRecord("cdn.test=10.0.0.9,10.0.0.10,9.9.9.9"));
    EXPECT_EQ(record.getBackRecord("https://other.test/v.mp4"), "");
    EXPECT_EQ(drain(record, "https://cdn.test/v.mp4"), (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "9.9.9.9"}));
    EXPECT_EQ(record.getBackRecord("https://cdn.test/v.mp4"), "");

    // The same text arms every address again.
    record.addBackRecord("cdn.test=10.0.0.9,10.0.0.10,9.9.9.9");
    EXPECT_EQ(drain(record, "https://cdn.test/v.mp4").size(), 3u);
}

TEST(DNSRecordTest, EmptyHostServesAnyUrlAndTextWithoutEqualsChangesNothing) {
    DNSRecord record;
    record.addBackRecord("=1.1.1.1,2.2.2.2,");
    EXPECT_TRUE(record.addBackRecord("3.3.3.3"));
    EXPECT_EQ(drain(record, "http://any.test/"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));

    // A new host replaces the old one; handed-out addresses stay handed out.
    record.addBackRecord("b.test=4.4.4.4");
    EXPECT_EQ(record.getBackRecord("http://any.test/"), "");
    EXPECT_EQ(drain(record, "http://b.test/"), (std::vector<std::string>{"4.4.4.4"}));
}

}  // namespace
