/*
 * Runs the watcher under constant file changes on a real temporary directory, five times over, and
 * checks that no thread outlives it. In each round one thread writes files and folders, a second
 * replaces the event handler, and the main thread waits for delivered events before it stops the
 * watcher. Both handlers add to the same counter.
 */
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"

namespace sylvane::watcher {
namespace {

// Stop while changes keep arriving and the handler is being replaced: the
// watcher ends cleanly and leaves no thread behind.
TEST(LocalFileWatcherConcurrency, StopUnderLoad) {
  char tmpl[] = "/tmp/watch_conc_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const auto before = ::sylvane::testutil::ThreadIds();
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> seen{0};
    auto gen = std::make_shared<StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
    auto w = std::make_unique<LocalFileWatcher>(
        runtime::Context::Background(), "", root,
        ignorematcher::NewFilterMatcherImpl(ignorematcher::NewFilterPolicy("d", "u")),
        [&](const runtime::Context&, const fsevent::EventPtr&) { seen.fetch_add(1); }, gen, log::Logger());
    ASSERT_FALSE(w->Init());
    ASSERT_FALSE(w->Start());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        std::ofstream(root + "/f" + std::to_string(i % 50)) << i;
        // A folder is asked for on each seventh write: i = 0, 7, 14, 21 and 28 give d0, d2, d4, d1
        // and d3. After that the call finds them present, in later rounds too, because the root is
        // shared.
        if (i % 7 == 0) std::filesystem::create_directories(root + "/d" + std::to_string(i % 5) + "/x");
      }
    });
    std::thread swapper([&] {
      for (int i = 0; i < 50; ++i) {
        w->RegisterEventHandler([&](const runtime::Context&, const fsevent::EventPtr&) { seen.fetch_add(1); });
      }
    });
    while (seen.load() < 20) std::this_thread::yield();
    swapper.join();
    // The writer is still running here, so Stop meets fresh records.
    ASSERT_FALSE(w->Stop());
    stop = true;
    writer.join();
    w.reset();
  }
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(before) == 0; }));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sylvane::watcher
