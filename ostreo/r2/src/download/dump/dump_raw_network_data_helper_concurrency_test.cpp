#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"
#include "ostreo/turbo/test_support.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

// The manager's thread keeps handing chunks over while another thread stops
// the dump and the owner destroys it: no write may touch a closed descriptor
// or a freed helper.
TEST(DumpRawNetworkDataHelperConcurrencyTest, StopAndDestroyWhileChunksArrive) {
    char tmpl[] = "/tmp/ostreo_dump_conc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    for (int round = 0; round < 5; ++round) {
        auto helper =
            std::make_unique<DumpRawNetworkDataHelper>(100, dir, [] { return int64_t{1800000000} * 1000000; });
        std::atomic<int> posted{0};
        std::atomic<bool> quit{false};
        std::thread manager([&] {
            const std::string bytes(1024, 'd');
            for (int64_t i = 0; !quit.load(); ++i) {
                helper->dumpRawDataAsync(std::to_string(i % 3), reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size()), (i / 3) * 1024);
                posted.fetch_add(1);
            }
        });
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return posted.load() > 200; }));
        std::thread stopper([&] { helper->stop(); });
        stopper.join();
        quit.store(true);
        manager.join();
        helper.reset();
    }
    // Something was written before the stops.
    EXPECT_FALSE(fs::is_empty(dir));
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace dl
