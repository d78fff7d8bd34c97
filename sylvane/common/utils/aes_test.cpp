#include "sylvane/common/utils/aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/fuzz_input.h"

namespace sylvane::utils {
namespace {

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdefghijklmn";
const std::string kKey32 = "0123456789abcdefghijklmnopqrstuv";

TEST(PKCS7PaddingTest, PadLengths) {
  EXPECT_EQ(PKCS7Padding(std::string(15, 'x'), 16), std::string(15, 'x') + std::string(1, '\x01'));
  EXPECT_EQ(PKCS7Padding(std::string(16, 'x'), 16), std::string(16, 'x') + std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
}

TEST(AesTest, RoundTripsForEveryKeySize) {
  for (const auto& key : {kKey16, kKey24, kKey32}) {
    for (const std::string& plain : {std::string(), std::string("p"), std::string(16, 'a'),
                                     std::string("pass\0word", 9), std::string(100, '\xff')}) {
      auto sealed = AesEncrypt(plain, key);
      ASSERT_TRUE(sealed.has_value());
      auto opened = AesDecrypt(*sealed, key);
      ASSERT_TRUE(opened.has_value()) << opened.error().ErrorChain();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(AesTest, BadKeySizeIsRefused) {
  auto sealed = AesEncrypt("x", "0123456789abcdefg");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().Is(ErrAesKeySize));
  auto opened = AesDecrypt("AAAAAAAAAAAAAAAAAAAAAA==", "short");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrAesKeySize));
}

// Another implementation must read what we write: the openssl command uses
// the same cipher, IV and PKCS#7 padding.
TEST(AesTest, MatchesOpensslCommand) {
  const std::string hex_key = "30313233343536373839616263646566";  // kKey16
  const std::string cmd =
      "printf 'share-link secret' | openssl enc -aes-128-cbc -K " + hex_key + " -iv " + hex_key + " -base64 -A";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (pclose(p) != 0) GTEST_SKIP() << "openssl command not available";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();

  auto sealed = AesEncrypt("share-link secret", kKey16);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, out);
  auto opened = AesDecrypt(out, kKey16);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "share-link secret");
}

// Builds cipher text whose decrypted last block is `last_block`.
std::string SealRaw(const std::string& blocks, const std::string& key) {
  // Encrypting blocks + one full pad block, then dropping the pad block,
  // gives the CBC cipher text of exactly `blocks`.
  auto sealed = AesEncrypt(blocks, key);
  auto raw = Base64Decode(*sealed);
  return Base64Encode(raw->substr(0, blocks.size()));
}

TEST(AesTest, BadPaddingAndShapesAreRefused) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "!!!!"},
      {"not whole blocks", Base64Encode(std::string(15, 'a'))},
      {"pad byte zero", SealRaw(std::string(15, 'a') + std::string(1, '\0'), kKey16)},
      {"pad larger than block", SealRaw(std::string(15, 'a') + std::string(1, '\x11'), kKey16)},
      {"pad larger than text", SealRaw(std::string(15, 'a') + std::string(1, '\xff'), kKey16)},
      {"inconsistent pad bytes", SealRaw(std::string(13, 'a') + std::string("\x02\x01\x03", 3), kKey16)},
      {"two-byte pad, one wrong", SealRaw(std::string(14, 'a') + std::string("\x01\x02", 2), kKey16)},
  };
  for (const auto& c : cases) {
    auto opened = AesDecrypt(c.text, kKey16);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(opened.error().Is(ErrAesCipherText)) << c.name;
  }
}

TEST(AesTest, WrongKeyIsRefusedOrDiffers) {
  auto sealed = AesEncrypt("top secret", kKey16);
  auto opened = AesDecrypt(*sealed, "fedcba9876543210");
  // A wrong key almost always breaks the padding; it must never yield the text.
  EXPECT_TRUE(!opened.has_value() || *opened != "top secret");
}

TEST(Base64Test, RoundTripsAndPadding) {
  for (const char* s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64Test, RefusesWhatIsNotStandardBase64) {
  for (const char* s : {"====", "A===", "AB=C", "Zm8=Zm9v", " Zm9v", "Zm9v\n", "Zm-v", "Zm_v", "Zm9"}) {
    auto out = Base64Decode(s);
    EXPECT_FALSE(out.has_value()) << s;
  }
  // A "=" inside the text would otherwise decode to a whole block of noise
  // and reach the cipher.
  auto opened = AesDecrypt("AA==AAAAAAAAAAAAAAAAAA==", kKey16);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrAesCipherText));
  EXPECT_NE(opened.error().ErrorChain().find("illegal base64"), std::string::npos) << opened.error().ErrorChain();
}

// Damaged or hostile text is refused as a value, never a crash; what
// decodes encodes back to the same bytes.
TEST(AesTest, FuzzedTextNeverCrashes) {
  std::vector<std::string> seeds = {"", "====", "QQ==", "QUI=", "QUJD", "A===", "AB=C", "Zm9v\nYmFy"};
  for (const auto& key : {kKey16, kKey32}) seeds.push_back(*AesEncrypt("secret share password", key));
  testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
    // Unused low bits of the last character may be set, as the standard
    // decoder allows; the length and bytes still match.
    if (auto raw = Base64Decode(in)) {
      EXPECT_EQ(Base64Encode(*raw).size(), in.size());
      EXPECT_EQ(Base64Decode(Base64Encode(*raw)).value(), *raw);
    }
    for (const auto& key : {kKey16, kKey32}) {
      if (auto plain = AesDecrypt(in, key)) {
        EXPECT_LT(plain->size(), in.size());
        EXPECT_EQ(AesDecrypt(*AesEncrypt(*plain, key), key).value(), *plain);
      }
    }
  });
}

}  // namespace
}  // namespace sylvane::utils
