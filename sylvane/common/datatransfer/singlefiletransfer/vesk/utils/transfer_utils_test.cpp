#include "sylvane/common/datatransfer/singlefiletransfer/vesk/utils/transfer_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <span>
#include <string>

#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::datatransfer::vesk::utils {
namespace {

using namespace std::chrono_literals;

TEST(DownloadUrlExpireTimeTest, Table) {
  const runtime::SysTime now{std::chrono::seconds(1'600'000'000)};
  const runtime::SysTime later = now + 10min;
  struct Case {
    const char* url;
    runtime::SysTime want;
  };
  const Case cases[] = {
      {"http://127.0.0.1/o?x-pelk-expires=1700000000&sig=a", runtime::SysTime(1'700'000'000s)},
      {"http://127.0.0.1/o", later},
      {"http://127.0.0.1/o?x-pelk-expires=", later},
      {"http://127.0.0.1/o?X-Pelk-Expires=1700000000", later},
      // The last occurrence counts.
      {"http://127.0.0.1/o?x-pelk-expires=1&x-pelk-expires=1700000001", runtime::SysTime(1'700'000'001s)},
      {"http://127.0.0.1/o?x-pelk-expires=1700000002&x-pelk-expires=", runtime::SysTime(1'700'000'002s)},
      // More digits than 64 bits hold.
      {"http://127.0.0.1/o?x-pelk-expires=99999999999999999999999", later},
      // Fits 64 bits but not the clock's range: held at its end, never in the past.
      {"http://127.0.0.1/o?x-pelk-expires=9223372036854775807", runtime::SysTime::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDownloadUrlExpireTime(c.url, now), c.want) << c.url;
}

TEST(DownloadUrlFileNameTest, Table) {
  struct Case {
    const char* url;
    const char* want;  // null: fails
    bool no_name;
  };
  const Case cases[] = {
      {"http://127.0.0.1/o?response-content-disposition=attachment%3B%20filename%2A%3DUTF-8%27%27a%20b.txt", "a b.txt",
       false},
      // Double escaping decodes twice; a plus sign of the name stays a plus.
      {"http://127.0.0.1/"
       "o?response-content-disposition=attachment%3B+filename%2A%3DUTF-8%27%27%25E4%25B8%25AD%252B.txt",
       "\xE4\xB8\xAD+.txt", false},
      {"http://127.0.0.1/o?sig=x", nullptr, true},
      {"http://127.0.0.1/o", nullptr, true},
      {"http://127.0.0.1/o?response-content-disposition=attachment", nullptr, true},
      // A query value that does not decode counts as absent; a name that does
      // not decode is an error of its own.
      {"http://127.0.0.1/o?response-content-disposition=attachment%3B%20filename%2A%3DUTF-8%27%27%zz", nullptr, true},
      {"http://127.0.0.1/o?response-content-disposition=attachment%3B%20filename%2A%3DUTF-8%27%27%25zz", nullptr,
       false},
      {"http://127.0.0.1/o\n?response-content-disposition=x", nullptr, false},
  };
  for (const Case& c : cases) {
    const auto got = GetDownloadUrlFileName(c.url);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().Is(ErrNoFileName), c.no_name) << c.url;
    }
  }
}

std::string OpenSslFileSha1(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

class GetSha1Test : public testutil::TempDirTest {
 protected:
  GetSha1Test() : TempDirTest("sft_sha1", true) {}
};

TEST_F(GetSha1Test, MatchesOpenSslAcrossTheReadBuffer) {
  std::mt19937 rng(3);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{512 * 1024}, std::size_t{512 * 1024 + 1},
                           std::size_t{3 * 512 * 1024 + 77}}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = (dir_ / ("f" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary) << data;
    const auto got = GetSha1(path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, OpenSslFileSha1(data)) << size;
  }
  EXPECT_EQ(*GetSha1((dir_ / "f0").string()), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST_F(GetSha1Test, OpenAndReadErrorsAreReturned) {
  EXPECT_TRUE(fs::IsNotExistError(GetSha1((dir_ / "missing").string()).error()));
  // A folder opens but cannot be read.
  EXPECT_FALSE(GetSha1(dir_.string()).has_value());
}

// A named pipe where a file was expected fails at once instead of holding
// the caller until a writer appears; so does a transfer's open of it.
TEST_F(GetSha1Test, NamedPipesFailWithoutWaitingForAWriter) {
  const std::string fifo = (dir_ / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto hashed = std::async(std::launch::async, [&] { return GetSha1(fifo); });
  ASSERT_EQ(hashed.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // hang guard only
  EXPECT_FALSE(hashed.get().has_value());
  auto opened = std::async(std::launch::async, [&] { return localfile::LocalFile::Open(fifo, O_RDONLY); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(opened.get().has_value());
  auto written =
      std::async(std::launch::async, [&] { return localfile::LocalFile::Open(fifo, O_WRONLY | O_CREAT, 0666); });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(written.get().has_value());
  // A regular file still opens for reading and writing.
  const std::string plain = (dir_ / "plain.txt").string();
  std::ofstream(plain) << "x";
  auto file = localfile::LocalFile::Open(plain, O_RDWR);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  std::byte b{};
  EXPECT_EQ((*file)->ReadAt(std::span(&b, 1), 0).n, 1u);
}

}  // namespace
}  // namespace sylvane::datatransfer::vesk::utils
