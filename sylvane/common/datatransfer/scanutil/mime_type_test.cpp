/*
 * Checks extension parsing on plain strings and content detection on real files in a temporary
 * directory. Expected MIME types come from running the `file` tool on the same path, so the tests
 * follow the installed magic database instead of fixed strings.
 */
#include "sylvane/common/datatransfer/scanutil/mime_type.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sylvane/common/testing/temp_dir.h"
#include "tests/support/command_output.h"

namespace sylvane::datatransfer::scanutil {
namespace {

class MimeTypeTest : public testutil::TempDirTest {
 protected:
  MimeTypeTest() : TempDirTest("mimetype", true) {}
  // Parent folders are created first, so a name such as "sub.d/inner" works. The stream is a
  // temporary and closes at the end of its statement, so the bytes are on disk before the path is
  // returned.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string FileSays(const std::string& path) {
    std::string out = testsupport::CommandOutput("file --mime-type -b '" + path + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST(FileExtensionTest, ExtensionIsTakenFromTheLastElementAsWritten) {
  struct Case {
    const char* path;
    const char* ext;
    const char* type;
  };
  // The extension is kept as written and only the type is trimmed: "name.\t" has the extension
  // ".\t" but an empty type.
  const Case cases[] = {
      {"/a/photo.JPG", ".JPG", "JPG"},
      {"/a/archive.tar.gz", ".gz", "gz"},
      {"/a/report. pdf ", ". pdf ", "pdf"},
      {"/a/.bashrc", ".bashrc", "bashrc"},
      {"/a/README", "", ""},
      {"/a.d/README", "", ""},
      {"/a/name.", ".", ""},
      {"/a/name.\t", ".\t", ""},
      {"plain.txt", ".txt", "txt"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileExtension(c.path), c.ext);
    EXPECT_EQ(ContentTypeFromExtension(c.path), c.type);
  }
}

TEST_F(MimeTypeTest, ContentTypesAgreeWithTheFileTool) {
  // The lengths are given because these bytes contain NULs; without them the string would end at
  // the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33);
  const std::string gzip("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20);
  const std::string zip("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  // No file name here has an extension, so DetectContentType has to fall back to the content. The
  // dot in "sub.d/inner" is in the folder's name and must not count.
  const std::pair<const char*, std::string> files[] = {
      {"text", "just some words\nand another line\n"},
      {"script", "#!/bin/sh\necho hello\n"},
      {"page", "<!DOCTYPE html>\n<html><head><title>t</title></head><body></body></html>\n"},
      {"image", png},
      {"doc", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"},
      {"packed", gzip},
      {"archive", zip},
      {"empty", ""},
      {"binary", std::string("\x00\x01\x02\x03\xfe\xff\x10\x80", 8)},
      {"sub.d/inner", "words in a folder with a dotted name\n"},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = Write(name, bytes);
    const std::string want = FileSays(path);
    // An empty answer would mean that the tool did not run, which should not look like a wrong
    // MIME type.
    ASSERT_FALSE(want.empty());
    auto got = DetectMimeType(path);
    ASSERT_TRUE(got) << got.error().Verbose();
    EXPECT_EQ(*got, want);
    auto type = DetectContentType(path);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, want);
  }
}

TEST_F(MimeTypeTest, ExtensionWinsOverContent) {
  const std::string path = Write("photo.JPG", "not a picture at all\n");
  EXPECT_EQ(DetectContentType(path).value_or(""), "JPG");
  // A name that only ends in a dot has no usable extension.
  const std::string dotted = Write("notes.", "plain words\n");
  EXPECT_EQ(DetectContentType(dotted).value_or(""), FileSays(dotted));
}

// Both files are told apart by their inode type, so neither the pipe's data nor the link's target
// is read.
TEST_F(MimeTypeTest, SpecialFilesAreNamedNotOpened) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(DetectMimeType(fifo).value_or(""), "inode/fifo");  // would block if opened
  const std::string target = Write("target", "words\n");
  std::filesystem::create_symlink(target, dir_ / "link");
  EXPECT_EQ(DetectMimeType((dir_ / "link").string()).value_or(""), FileSays((dir_ / "link").string()));
}

// The name must have no extension: "absent.txt" would return "txt" without touching the disk.
TEST_F(MimeTypeTest, MissingFileIsAnError) {
  auto got = DetectContentType((dir_ / "absent").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDetectMimeFailed));
}

}  // namespace
}  // namespace sylvane::datatransfer::scanutil
