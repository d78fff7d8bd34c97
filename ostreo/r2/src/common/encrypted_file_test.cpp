#include "ostreo/r2/src/common/encrypted_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fuzz_input.h"
#include "ostreo/turbo/test_support.h"

namespace {

namespace fs = std::filesystem;

class EncryptedFileTest : public ::testing::Test {
protected:
    EncryptedFileTest() {
        char tmpl[] = "/tmp/encrypted_file_test.XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/index";
    }
    ~EncryptedFileTest() override {
        EncryptedFile::setScrambleKey(EncryptedFile::defaultScrambleKey());
        fs::remove_all(dir);
    }

    std::string readRaw() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void writeRaw(const std::string& bytes) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bool save(std::string content) {
        return EncryptedFile::saveContentToFile(content.data(), int(content.size()), path.c_str());
    }
    int load(std::string& content, int capacity = 1024) {
        std::vector<char> buffer(capacity > 0 ? capacity : 1, '#');
        int length = capacity;
        int result = EncryptedFile::loadContentFromFile(buffer.data(), length, path.c_str());
        if (result == 0) {
            content.assign(buffer.data(), length);
            zeroAfterContent = buffer[length] == '\0';
        }
        return result;
    }

    std::string dir;
    std::string path;
    bool zeroAfterContent = false;
};

const std::string kHeader("VELORA \x01", 8);

TEST_F(EncryptedFileTest, KeyJoinsTenAndEightCharacters) {
    EXPECT_EQ(EncryptedFile::INDEX_FILE_KEY_PART2.size(), 10u);
    EXPECT_EQ(EncryptedFile::INDEX_FILE_KEY_PART1.size(), 8u);
    EXPECT_EQ(EncryptedFile::defaultScrambleKey(),
              std::string(EncryptedFile::INDEX_FILE_KEY_PART2) + std::string(EncryptedFile::INDEX_FILE_KEY_PART1));
    EXPECT_EQ(EncryptedFile::scrambleKey(), EncryptedFile::defaultScrambleKey());
}

TEST_F(EncryptedFileTest, SavedFileIsHeaderAndContentXoredWithKey) {
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";  // longer than the key
    std::string buffer = content;
    ASSERT_TRUE(EncryptedFile::saveContentToFile(buffer.data(), int(buffer.size()), path.c_str()));
    const std::string raw = readRaw();
    ASSERT_EQ(raw.size(), 8 + content.size());
    EXPECT_EQ(raw.substr(0, 8), kHeader);
    const std::string key = EncryptedFile::defaultScrambleKey();
    for (size_t i = 0; i < content.size(); ++i) {
        EXPECT_EQ(raw[8 + i], char(content[i] ^ key[i % 18])) << i;
    }
    EXPECT_EQ(buffer, raw.substr(8));  // scrambled in place

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EncryptedFileTest, RoundTripLeavesAZeroAfterTheContent) {
    ASSERT_TRUE(save(std::string("a\0b", 3)));
    std::string content;
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_EQ(content, std::string("a\0b", 3));
    EXPECT_TRUE(zeroAfterContent);
}

TEST_F(EncryptedFileTest, OverwriteReplacesTheWholeFileAndLeavesNoTemporary) {
    ASSERT_TRUE(save(std::string(500, 'L')));
    ASSERT_TRUE(save("short"));
    std::string content;
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_EQ(content, "short");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"index"});
}

TEST_F(EncryptedFileTest, UnwritableDirectoryFailsAndLeavesOldFile) {
    ASSERT_TRUE(save("old"));
    turbo::testkit::LogCapture log;
    EXPECT_FALSE(EncryptedFile::saveContentToFile(nullptr, 0, (dir + "/missing/index").c_str()));
    EXPECT_EQ(log.count("/missing/index fail, error:"), 1u);
    std::string content;
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_EQ(content, "old");
}

TEST_F(EncryptedFileTest, LoadFailures) {
    struct Case {
        std::string raw;  // empty: no file
        int capacity;
        int expected;
        const char* line;
    };
    const std::string good = kHeader + "xyz";
    std::string badHeader = good;
    badHeader[7] = 2;
    for (const Case& c :
         {Case{"", 1024, EncryptedFile::kLoadOpenFailed, nullptr},
          Case{kHeader, 1024, EncryptedFile::kLoadTooSmall, "index file is too too small, 8, buf_len is 1024"},
          Case{good, 10, EncryptedFile::kLoadTooLarge, "index file is too large , 11, buf_len is 10"},
          Case{good, 8, EncryptedFile::kLoadTooLarge, nullptr},  // oversize tested first
          Case{good, -1, EncryptedFile::kLoadTooLarge, nullptr},
          Case{badHeader, 1024, EncryptedFile::kLoadBadHeader, "failed to recognize index file"},
          Case{good, 11, EncryptedFile::kLoadOk, nullptr}}) {
        fs::remove(path);
        if (!c.raw.empty()) writeRaw(c.raw);
        turbo::testkit::LogCapture log;
        std::string content;
        EXPECT_EQ(load(content, c.capacity), c.expected) << c.raw.size() << "/" << c.capacity;
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << c.line;
        }
    }
}

// Damaged, cut and oversized files against every kind of buffer: a result
// code, never a read past the buffer; what loads is the file's content.
TEST_F(EncryptedFileTest, FuzzedFilesAndCapacities) {
    std::string plain = "cache_dir=/data/c/;download_dir=/data/d/";
    std::string sealed = plain;
    EncryptedFile::scramble(sealed.data(), sealed.size(), EncryptedFile::scrambleKey());
    const std::vector<std::string> seeds = {kHeader + sealed, kHeader, kHeader + "x", "VELORA", std::string(64, '\0')};
    int round = 0;
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& raw) {
        writeRaw(raw);
        const int size = static_cast<int>(raw.size());
        for (const int capacity : {size - 1, size, size + 1, 0, -1, round++ % 97}) {
            std::string content;
            const int result = load(content, capacity);
            if (result != EncryptedFile::kLoadOk) continue;
            ASSERT_TRUE(raw.starts_with(kHeader));
            ASSERT_LT(raw.size(), static_cast<std::size_t>(capacity) + 1);
            std::string expected = raw.substr(kHeader.size());
            EncryptedFile::scramble(expected.data(), expected.size(), EncryptedFile::scrambleKey());
            EXPECT_EQ(content, expected);
            EXPECT_TRUE(zeroAfterContent);
        }
    });
}

// A FIFO in the file's place would block the open for reading until some
// writer came: it is refused at once.
TEST_F(EncryptedFileTest, LoadRefusesAFifoWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string content;
    auto done = std::async(std::launch::async, [&] { return load(content); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        int other = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // frees the stuck reader
        if (other >= 0) ::close(other);
        done.wait();
        FAIL() << "the load waited on the FIFO";
    }
    EXPECT_EQ(done.get(), EncryptedFile::kLoadOpenFailed);
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load(content), EncryptedFile::kLoadOpenFailed) << "nor a directory";
}

// Temporary names never repeat: leftovers of a killed save by a process that
// had this pid do not make later saves fail.
TEST_F(EncryptedFileTest, SaveIsNotBlockedByLeftoverTemporaries) {
    const std::string prefix = path + ".tmp." + std::to_string(::getpid()) + ".";
    for (int n = 0; n < 1000; ++n) std::ofstream(prefix + std::to_string(n)) << "stale";
    ASSERT_TRUE(save("fresh"));
    std::string content;
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_EQ(content, "fresh");
}

TEST_F(EncryptedFileTest, KeyIsASetting) {
    EXPECT_FALSE(EncryptedFile::setScrambleKey(""));
    EXPECT_EQ(EncryptedFile::scrambleKey(), EncryptedFile::defaultScrambleKey());

    ASSERT_TRUE(save("payload"));
    ASSERT_TRUE(EncryptedFile::setScrambleKey("other key"));
    std::string content;
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_NE(content, "payload");

    ASSERT_TRUE(save("payload"));
    EXPECT_EQ(readRaw()[8], char('p' ^ 'o'));
    ASSERT_EQ(load(content), EncryptedFile::kLoadOk);
    EXPECT_EQ(content, "payload");
}

}  // namespace
