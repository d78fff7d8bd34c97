#include "sylvane/sdk/kettu/pem_text.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::kettu {
namespace {

TEST(PemText, CopiesShareOneBufferAndOneDigest) {
  const std::string big(700 * 1024, 'p');
  const PemText a(big);
  const PemText b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(a.str().data(), b.str().data());
  EXPECT_EQ(&a.Digest(), &b.Digest());
  EXPECT_EQ(a, big);

  // A settings map copied per request carries the same buffer.
  RuntimeSettingsMap m;
  m.ca = a;
  const RuntimeSettingsMap copy = m;
  const RuntimeObject rt = NewRuntimeObject(&copy);
  ASSERT_TRUE(rt.CA);
  EXPECT_EQ(rt.CA->str().data(), a.str().data());
}

TEST(PemText, DigestFollowsTheTextAlone) {
  // SHA-256 of "" and of "abc".
  EXPECT_EQ(PemText().Digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PemText("").Digest(), PemText().Digest());
  EXPECT_EQ(PemText("abc").Digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(PemText(std::string("abc")).Digest(), PemText("abc").Digest());  // separate buffers, same text
  EXPECT_NE(PemText("abd").Digest(), PemText("abc").Digest());
  EXPECT_TRUE(PemText().empty());
  EXPECT_FALSE(PemText("x").empty());
}

}  // namespace
}  // namespace sylvane::sdk::kettu
