// The future runner's continuations: what one lets escape reaches the
// uncaught-error listeners and the loop goes on with the next.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/core/future.h"
#include "app/lib/monitor/error_hooks.h"
#include "plugins/embedding/main_thread.h"

namespace apptest {
namespace {

std::vector<std::vector<std::string>>& heard() {
    static std::vector<std::vector<std::string>> messages;
    return messages;
}

TEST(FutureRunner, AnEscapedExceptionIsReportedAndTheNextContinuationRuns) {
    static const bool listening = [] {
        app::high_available::addUncaughtErrorListener(
            [](const std::vector<std::string>& message) { heard().push_back(message); });
        return true;
    }();
    ASSERT_TRUE(listening);
    heard().clear();
    auto main = std::make_shared<embedding::ManualMainThread>();
    app::Completer<int> done(main);
    int seen = 0;
    done.future().then([](const app::Outcome<int>&) { throw std::runtime_error("continuation failed"); });
    done.future().then([&seen](const app::Outcome<int>& r) { seen = *r; });
    done.complete(7);
    EXPECT_NO_THROW(main->runPending());
    EXPECT_EQ(seen, 7);
    ASSERT_EQ(heard().size(), 1u);
    ASSERT_EQ(heard()[0].size(), 2u);
    EXPECT_NE(heard()[0][0].find("continuation failed"), std::string::npos) << heard()[0][0];
}

}  // namespace
}  // namespace apptest
