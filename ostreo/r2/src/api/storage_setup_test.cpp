/*
 * Runs a helper program in a new process against an empty temporary home and compares the
 * directories it prints, so settings of the test process or the user's own cache cannot affect the
 * result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ostreo/turbo/test_process.h"
#include "tests/support/media_reference.h"

namespace r2 {
namespace {

class StorageSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/storage_setup_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _home = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_home); }

    // The helper's three lines, in a process whose cache home is ours.
    std::string run(const std::string& argument) {
        // Error output is merged in, so an unexpected message also breaks the exact comparison.
        return testsupport::CommandOutput("env XDG_CACHE_HOME='" + _home + "' HOME='" + _home + "' '" +
                                          turbo::testkit::HelperProcess::pathBesideSelf("ostreo_storage_setup_helper") +
                                          "' " + argument + " 2>&1");
    }

    std::string _home;
};

TEST_F(StorageSetupTest, FirstPlayerRecordsTheDirectoriesInUse) {
    const std::string storage = _home + "/veloraCache/";
    // The lines are storage, cache and download directory; the download directory equals the
    // storage path.
    EXPECT_EQ(run("fresh"), storage + "\n" + storage + "media/\n" + storage + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(storage));
    // A second process finds the records and keeps them.
    EXPECT_EQ(run("fresh"), storage + "\n" + storage + "media/\n" + storage + "\n");
}

TEST_F(StorageSetupTest, AnOldSharedCacheFolderIsReplacedByTheDefault) {
    const std::string storage = _home + "/veloraCache/";
    // The helper recorded "/tmp/" beforehand, yet the result must match that of a fresh start.
    EXPECT_EQ(run("old"), storage + "\n" + storage + "media/\n" + storage + "\n");
}

}  // namespace
}  // namespace r2
