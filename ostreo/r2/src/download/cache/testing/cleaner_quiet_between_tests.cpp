// Linked into the test executables that run downloaders: every downloader
// open and close schedules a clean ten seconds on, which would otherwise run
// during a later test, on that test's cache folder.

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"

namespace {

class CleanerQuietBetweenTests : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& /*info*/) override { DLDiskCacheCleaner::dropScheduledCleans(); }
    void OnTestEnd(const ::testing::TestInfo& /*info*/) override { DLDiskCacheCleaner::dropScheduledCleans(); }
};

const bool kCleanerQuietBetweenTests = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanerQuietBetweenTests);
    return true;
}();

}  // namespace
