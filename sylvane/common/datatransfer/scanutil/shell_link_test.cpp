#include "sylvane/common/datatransfer/scanutil/shell_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/testing/temp_dir.h"
#include "tests/support/fuzz_input.h"

namespace sylvane::datatransfer::scanutil {
namespace {

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Set32(std::string& out, std::size_t at, std::uint32_t v) {
  std::string b;
  Put32(b, v);
  out.replace(at, 4, b);
}
// UTF-16LE of a UTF-8 text (test inputs are valid UTF-8).
std::string Utf16(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) Put16(out, u);
  return out;
}

// Writes the bytes of a shell link as the format lays them out.
struct LnkBuilder {
  std::optional<std::string> idList;
  bool linkInfo = false;
  bool localPath = true;  // VolumeIDAndLocalBasePath
  std::string ansiBase, ansiSuffix;
  std::optional<std::u16string> unicodeBase;  // gives the 0x24 header
  bool forceNoLinkInfo = false;
  bool unicodeStrings = true;
  std::optional<std::u16string> name, relativePath, workingDir;

  std::string LinkInfo() const {
    const std::uint32_t headerSize = unicodeBase ? 0x24 : 0x1C;
    std::string volume;
    Put32(volume, 0x11);  // VolumeIDSize
    Put32(volume, 3);     // fixed drive
    Put32(volume, 0x1234abcd);
    Put32(volume, 0x10);  // label offset
    volume.push_back('\0');
    std::string body;
    const std::uint32_t volumeOff = headerSize;
    const std::uint32_t baseOff = volumeOff + static_cast<std::uint32_t>(volume.size());
    const std::uint32_t suffixOff = baseOff + static_cast<std::uint32_t>(ansiBase.size()) + 1;
    std::uint32_t next = suffixOff + static_cast<std::uint32_t>(ansiSuffix.size()) + 1;
    body += volume + ansiBase + '\0' + ansiSuffix + '\0';
    std::uint32_t baseOffW = 0, suffixOffW = 0;
    if (unicodeBase) {
      baseOffW = next;
      body += Utf16(*unicodeBase) + std::string(2, '\0');
      suffixOffW = baseOffW + static_cast<std::uint32_t>(unicodeBase->size() * 2 + 2);
      body += std::string(2, '\0');
    }
    std::string out;
    Put32(out, headerSize + static_cast<std::uint32_t>(body.size()));
    Put32(out, headerSize);
    Put32(out, localPath ? 1 : 2);
    Put32(out, localPath ? volumeOff : 0);
    Put32(out, localPath ? baseOff : 0);
    Put32(out, 0);  // no network block
    Put32(out, suffixOff);
    if (unicodeBase) {
      Put32(out, localPath ? baseOffW : 0);
      Put32(out, suffixOffW);
    }
    return out + body;
  }

  std::string Bytes() const {
    std::uint32_t flags = 0;
    if (idList) flags |= kHasLinkTargetIDList;
    if (linkInfo) flags |= kHasLinkInfo;
    if (name) flags |= kHasName;
    if (relativePath) flags |= kHasRelativePath;
    if (workingDir) flags |= kHasWorkingDir;
    if (unicodeStrings) flags |= kIsUnicode;
    if (forceNoLinkInfo) flags |= kForceNoLinkInfo;
    std::string out;
    Put32(out, 0x4C);
    out += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    Put32(out, flags);
    Put32(out, 0x20);                // archive
    out += std::string(24, '\x01');  // three file times
    Put32(out, 1234);                // file size
    Put32(out, 0);
    Put32(out, 1);  // show normal
    Put16(out, 0);
    out += std::string(10, '\0');
    if (idList) {
      Put16(out, static_cast<std::uint32_t>(idList->size()));
      out += *idList;
    }
    if (linkInfo) out += LinkInfo();
    for (const auto* s : {&name, &relativePath, &workingDir}) {
      if (!*s) continue;
      Put16(out, static_cast<std::uint32_t>((*s)->size()));
      if (unicodeStrings) {
        out += Utf16(**s);
      } else {
        for (char16_t u : **s) out.push_back(static_cast<char>(u));
      }
    }
    return out;
  }
};

LnkBuilder LocalLink(std::string base) {
  LnkBuilder b;
  b.idList =
      std::string("\x14\x00\x1f\x50\xe0\x4f\xd0\x20\xea\x3a\x69\x10\xa2\xd8\x08\x00\x2b\x30\x30\x9d\x00\x00", 22);
  b.linkInfo = true;
  b.ansiBase = std::move(base);
  return b;
}

TEST(ShellLinkTest, LocalBasePathOfTheLinkInfo) {
  const struct {
    const char* name;
    LnkBuilder link;
    std::string want;
  } cases[] = {
      {"windows drive path", LocalLink("C:\\Users\\me\\report.docx"), "C:\\Users\\me\\report.docx"},
      {"posix path", LocalLink("/home/me/notes.txt"), "/home/me/notes.txt"},
      {"single-byte text read as Latin-1", LocalLink("C:\\caf\xe9.txt"), "C:\\caf\xc3\xa9.txt"},
      {"no id list",
       [] {
         auto b = LocalLink("D:\\x");
         b.idList.reset();
         return b;
       }(),
       "D:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = ParseShellLink(c.link.Bytes());
    ASSERT_TRUE(link) << link.error().Verbose();
    EXPECT_EQ(link->LocalBasePath, c.want);
    EXPECT_EQ(link->FileSize, 1234u);
    EXPECT_EQ(link->FileAttributes, 0x20u);
  }
}

TEST(ShellLinkTest, UnicodePathIsPreferredAndConverted) {
  auto b = LocalLink("C:\\????\\?.txt");
  b.unicodeBase = u"C:\\Donn\u00e9es\\\u65e5\u672c\\\U0001F600.txt";
  auto link = ParseShellLink(b.Bytes());
  ASSERT_TRUE(link) << link.error().Verbose();
  EXPECT_EQ(link->LocalBasePath, "C:\\Donn\u00e9es\\\u65e5\u672c\\\U0001F600.txt");

  // An unpaired surrogate becomes U+FFFD instead of bad UTF-8.
  b.unicodeBase = std::u16string(u"C:\\a") + char16_t(0xD800) + u"b";
  link = ParseShellLink(b.Bytes());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->LocalBasePath,
            "C:\\a\xef\xbf\xbd"
            "b");
}

TEST(ShellLinkTest, StringDataWithRelativePath) {
  for (bool unicode : {true, false}) {
    SCOPED_TRACE(unicode);
    auto b = LocalLink("C:\\docs\\a.txt");
    b.unicodeStrings = unicode;
    b.name = u"My document";
    b.relativePath = u"..\\docs\\a.txt";
    b.workingDir = u"C:\\docs";
    auto link = ParseShellLink(b.Bytes());
    ASSERT_TRUE(link) << link.error().Verbose();
    EXPECT_EQ(link->Name, "My document");
    EXPECT_EQ(link->RelativePath, "..\\docs\\a.txt");
    EXPECT_EQ(link->WorkingDir, "C:\\docs");
    EXPECT_FALSE(link->Arguments);
    EXPECT_EQ(link->LocalBasePath, "C:\\docs\\a.txt");
  }
  // A link with a relative path only has no local target.
  LnkBuilder rel;
  rel.relativePath = u".\\sibling.txt";
  auto link = ParseShellLink(rel.Bytes());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->RelativePath, ".\\sibling.txt");
  EXPECT_EQ(link->LocalBasePath, "");
}

TEST(ShellLinkTest, NoLocalTarget) {
  auto network = LocalLink("ignored");
  network.localPath = false;
  auto forced = LocalLink("C:\\ignored");
  forced.forceNoLinkInfo = true;
  forced.relativePath = u"after";
  for (const auto& b : {network, forced}) {
    auto link = ParseShellLink(b.Bytes());
    ASSERT_TRUE(link) << link.error().Verbose();
    EXPECT_EQ(link->LocalBasePath, "");
  }
  EXPECT_EQ(ParseShellLink(forced.Bytes())->RelativePath, "after");  // the block was still stepped over
}

TEST(ShellLinkTest, EveryCutIsAnError) {
  auto b = LocalLink("C:\\Users\\me\\report.docx");
  b.unicodeBase = u"C:\\Users\\me\\report.docx";
  b.name = u"n";
  b.relativePath = u"..\\r";
  const std::string full = b.Bytes();
  ASSERT_TRUE(ParseShellLink(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    // Copied so that AddressSanitizer sees the end of the input.
    const std::string cut = full.substr(0, n);
    auto link = ParseShellLink(cut);
    ASSERT_FALSE(link) << n;
    EXPECT_TRUE(link.error().Is(ErrShellLinkInvalid));
  }
}

TEST(ShellLinkTest, DamagedFieldsAreErrors) {
  const std::string good = LocalLink("C:\\a.txt").Bytes();
  const std::size_t info = 0x4C + 2 + 22;  // the link-info block
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto with = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    Set32(b, at, v);
    return b;
  };
  std::string clsid = good;
  clsid[10] ^= 1;
  std::string unterminated = good;
  unterminated.resize(unterminated.size() - 1);  // the suffix's NUL
  Set32(unterminated, info, static_cast<std::uint32_t>(unterminated.size() - info));
  const Case cases[] = {
      {"header size", with(0, 0x4D)},
      {"class id", clsid},
      {"id list longer than the file",
       [&] {
         std::string b = good;
         b[0x4C] = '\xff';
         b[0x4C + 1] = '\xff';
         return b;
       }()},
      {"link info longer than the file", with(info, 0x7fffffff)},
      {"link info smaller than a header", with(info, 8)},
      {"link info header larger than the block", with(info + 4, 0x1000)},
      {"base path offset past the block", with(info + 16, 0x1000)},
      {"base path offset inside the header", with(info + 16, 4)},
      {"suffix offset past the block", with(info + 24, 0xffffffff)},
      {"string not terminated", unterminated},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = ParseShellLink(c.bytes);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().Is(ErrShellLinkInvalid));
  }
}

TEST(ShellLinkTest, MutatedLinksNeverReadPastTheirEnd) {
  auto uni = LocalLink("C:\\x\\y.txt");
  uni.unicodeBase = u"C:\\x\\\u00fc.txt";
  uni.name = u"name";
  uni.relativePath = u"..\\y.txt";
  auto ansi = LocalLink("C:\\plain.txt");
  ansi.unicodeStrings = false;
  ansi.workingDir = u"C:\\";
  const std::vector<std::string> seeds = {uni.Bytes(), ansi.Bytes(), LnkBuilder{}.Bytes()};
  std::size_t parsed = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& input) {
    const std::string copy = input;  // exact size for AddressSanitizer
    auto link = ParseShellLink(copy);
    if (link) {
      ++parsed;
      EXPECT_LE(link->LocalBasePath.size(), copy.size() * 2);
    } else {
      EXPECT_TRUE(link.error().Is(ErrShellLinkInvalid));
    }
  });
  EXPECT_GE(parsed, seeds.size());
}

class ShellLinkFileTest : public testutil::TempDirTest {
 protected:
  ShellLinkFileTest() : TempDirTest("shelllink", true) {}
};

TEST_F(ShellLinkFileTest, ReadsLinkFilesAndRefusesOtherThings) {
  const auto path = dir_ / "doc.lnk";
  std::ofstream(path, std::ios::binary) << LocalLink("C:\\doc.txt").Bytes();
  auto link = ReadShellLinkFile(path.string());
  ASSERT_TRUE(link) << link.error().Verbose();
  EXPECT_EQ(link->LocalBasePath, "C:\\doc.txt");

  const auto text = dir_ / "text.lnk";
  std::ofstream(text) << "not a link\n";
  const auto big = dir_ / "big.lnk";
  std::ofstream(big, std::ios::binary) << LocalLink("C:\\doc.txt").Bytes() << std::string(kMaxShellLinkFileSize, 'x');
  std::filesystem::create_directory(dir_ / "folder.lnk");
  for (const auto& p : {text, big, dir_ / "folder.lnk", dir_ / "absent.lnk"}) {
    SCOPED_TRACE(p.string());
    auto r = ReadShellLinkFile(p.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrShellLinkInvalid));
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::scanutil
