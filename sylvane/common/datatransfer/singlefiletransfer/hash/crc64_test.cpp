/*
 * Checks the CRC-64 functions against a known check value, against the xz command and against each
 * other. The xz tests write a file, have xz compress it with its own CRC-64 and compare the block
 * check it lists with the value computed here. The combine tests cut data into adjacent runs and
 * expect the joined value to equal that of the whole. Random tests put their seed into the failure
 * trace so that a failing run can be repeated. An xz program must be on the path.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::datatransfer::hash {
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Each draw gives eight bytes, lowest first, and the inner bound cuts the last draw short: 63
// bytes take eight draws, the last giving seven. The same seed gives the same bytes.
std::vector<std::byte> RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<std::byte>(v >> (8 * j));
  }
  return out;
}

// Random bytes repeating with a period: the largest size stays a cheap input
// for xz (random data costs it seconds per MiB), which finds the repeats
// within its window. The period is odd, so it never lines up with the
// folding widths of the CRC code.
std::vector<std::byte> PeriodicRandomBytes(std::size_t n, std::size_t period, std::uint64_t seed) {
  const std::vector<std::byte> unit = RandomBytes(period, seed);
  std::vector<std::byte> out(n);
  // The last copy is shortened to what is left, so n need not be a multiple of the period.
  for (std::size_t off = 0; off < n; off += period) {
    std::copy_n(unit.begin(), std::min(period, n - off), out.begin() + static_cast<std::ptrdiff_t>(off));
  }
  return out;
}

// Collects what the command writes to standard output. A pipe that cannot be opened gives an empty
// string, and the exit status is not looked at, so a failed command shows up only through its
// missing output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The block check of a single-block .xz file, as xz itself reports it; ""
// for a file without blocks.
std::string XzCrc64(const std::filesystem::path& file) {
  const std::filesystem::path xz = file.string() + ".xz";
  // One thread keeps xz from splitting the input into several blocks, each with a check of its
  // own; the value of a single block covers the whole file.
  RunCommand("xz -0 -C crc64 -T1 -k -f -c '" + file.string() + "' > '" + xz.string() + "'");
  std::istringstream lines(RunCommand("xz --robot -lvv '" + xz.string() + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("block\t")) continue;
    std::istringstream fields(line);
    std::string f;
    // Reads up to eleven tab-separated fields, counting the word "block" as the first, and leaves
    // the last one read in f: the check value in the listing of xz.
    for (int i = 0; i <= 10 && std::getline(fields, f, '\t'); ++i) {
    }
    return f;
  }
  return "";
}

// Pads to 16 lower-case digits, the form xz prints, so a value with leading zeros still compares
// equal as text. The 17th byte holds the terminator.
std::string Hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(Crc64Test, CheckValueOfTheStandardInput) {
  EXPECT_EQ(Hex(Crc64Update(0, Bytes("123456789"))), "995dc9bbdf1939fa");
  EXPECT_EQ(Crc64Update(0, {}), 0U);
  // Fed in pieces, the value is that of the whole.
  EXPECT_EQ(Crc64Update(Crc64Update(0, Bytes("1234")), Bytes("56789")), Crc64Update(0, Bytes("123456789")));
}

class Crc64XzTest : public testutil::TempDirTest {
 protected:
  Crc64XzTest() : TempDirTest("crc64_xz", true) {}
};

TEST_F(Crc64XzTest, EqualsXzOnRandomFiles) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The sizes cover no data, a single byte, a short run, one full read plus 7 bytes, 16 full reads
  // plus 17 bytes, and an exact multiple of the read size. Only the last exceeds 16 MiB and takes
  // the periodic data.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{512 * 1024 + 7},
                           std::size_t{8 * 1024 * 1024 + 17}, std::size_t{64} * 1024 * 1024}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::vector<std::byte> data = size > 16 * 1024 * 1024 ? PeriodicRandomBytes(size, 128 * 1024 + 7, seed + size)
                                                                : RandomBytes(size, seed + size);
    const std::filesystem::path file = dir_ / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // As the part readers compute it: 512 KiB reads chained.
    std::uint64_t crc = 0;
    for (std::size_t off = 0; off < size; off += 512 * 1024) {
      crc = Crc64Update(crc, std::span(data).subspan(off, std::min<std::size_t>(512 * 1024, size - off)));
    }
    EXPECT_EQ(crc, Crc64Update(0, data));
    const std::string want = XzCrc64(file);
    // An empty file has no block in its .xz form, so there is no check to compare; the CRC of
    // nothing is 0.
    if (size == 0) {
      EXPECT_EQ(want, "");
      EXPECT_EQ(crc, 0U);
    } else {
      EXPECT_EQ(Hex(crc), want);
    }
    std::filesystem::remove(file);
  }
}

// An empty second run leaves the first value alone, whatever is passed as its CRC.
TEST(Crc64CombineTest, LengthZeroKeepsTheFirstValue) {
  EXPECT_EQ(CRC64Combine(0x1234, 0xFFFF, 0), 0x1234U);
  EXPECT_EQ(CRC64Combine(0, 0xDEAD, 0), 0U);
}

TEST(Crc64CombineTest, JoinsAdjacentRuns) {
  EXPECT_EQ(CRC64Combine(Crc64Update(0, Bytes("abc")), Crc64Update(0, Bytes("def")), 3),
            Crc64Update(0, Bytes("abcdef")));
  // Zero is the CRC of an empty run, so joining onto it gives the second value unchanged. The
  // split test below relies on this for its first part.
  EXPECT_EQ(CRC64Combine(0, Crc64Update(0, Bytes("x")), 1), Crc64Update(0, Bytes("x")));
}

TEST(Crc64CombineTest, EqualsWholeOnRandomSplits) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::byte> data = RandomBytes(3 * 1024 * 1024 + 11, seed);
  const std::uint64_t whole = Crc64Update(0, data);
  for (int round = 0; round < 20; ++round) {
    // Cut into 1 to 12 parts at random points, as a download's parts are.
    std::vector<std::size_t> cuts = {0, data.size()};
    // Between 0 and 11 extra cuts. They may coincide or fall on either end, which makes empty
    // parts that the join has to pass over.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) cuts.push_back(rng() % (data.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    std::uint64_t combined = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const auto part = std::span(data).subspan(cuts[i], cuts[i + 1] - cuts[i]);
      // The length is that of the part being appended, not of what has been joined so far.
      combined = CRC64Combine(combined, Crc64Update(0, part), part.size());
    }
    EXPECT_EQ(combined, whole) << "round " << round;
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::hash
