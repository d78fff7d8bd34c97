#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/front/request_router.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"

namespace net::qo {
namespace {

// The settings thread changes the module type while range tasks create
// requests and ask about features: the module is read and swapped safely and
// stays the network module.
TEST(NetManagerAdapterConcurrencyTest, ModuleTypeChangesMeetRequestCreation) {
    std::atomic<bool> wrongType{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) NetManagerAdapter::SetNetModuleType(static_cast<NetModuleType>(i % 5));
                NetManagerAdapter& adapter = NetManagerAdapter::Instance();
                if (adapter.GetNetModuleType() != NetModuleType::kFFmpeg) wrongType.store(true);
                adapter.IsFeatureSupported(NetFeatureType::kRawGzipBody);
                auto request = CreateRequestFrom(UrlOrigin::kFromRemote, "http://127.0.0.1:9/a");
                if (request) request->DestroyRequest();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrongType.load());
}

}  // namespace
}  // namespace net::qo
