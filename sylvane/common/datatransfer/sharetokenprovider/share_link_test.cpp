#include "sylvane/common/datatransfer/sharetokenprovider/share_link.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store_test_util.h"
#include "sylvane/common/utils/aes.h"
#include "tests/support/command_output.h"

namespace sylvane::datatransfer::sharetokenprovider {
namespace {

using sharetokentest::FixedKeyStore;
using sharetokentest::Hex;
using sharetokentest::TestKey;

// The "v1" text of `plain` as the openssl tool makes it.
std::string OpensslV1(const std::string& share_id, const std::string& plain) {
  const std::string key = CalMD5(share_id);
  std::string out;
  const int rc = testsupport::RunCommand("printf '%s' '" + plain + "' | openssl enc -aes-256-cbc -K " + Hex(key) +
                                             " -iv " + Hex(key.substr(0, 16)) + " -base64 -A",
                                         out);
  EXPECT_EQ(rc, 0);
  return out;
}

ShareLinkModel V1Row(const std::string& share_id, const std::string& text) {
  ShareLinkModel row;
  row.DomainID = "dom";
  row.ShareID = share_id;
  row.SharePwd = text;
  row.SharePwdVersion = kSharePwdVersionV1;
  return row;
}

TEST(ShareLinkModelTest, LegacyKeyIsTheShareIdDigestThenZeros) {
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(Hex(CalMD5("abc")), "900150983cd24fb0d6963f7d28e17f72" + std::string(32, '0'));
}

TEST(ShareLinkModelTest, LegacyRowsMadeByOpensslReadInPlain) {
  FixedKeyStore keys(TestKey());
  for (const std::string pwd : {"x", "pass1234", "sixteen-bytes-ok", "a longer password of several blocks"}) {
    SCOPED_TRACE(pwd);
    const std::string text = OpensslV1("share-9", pwd);
    ASSERT_FALSE(text.empty());
    auto link = ConvertToShareLink(V1Row("share-9", text), keys);
    ASSERT_TRUE(link) << link.error().Verbose();
    EXPECT_EQ(link->SharePwd, pwd);
  }
}

TEST(ShareLinkModelTest, DamagedLegacyTextIsAnErrorOfThatRow) {
  FixedKeyStore keys(TestKey());
  const std::string good = OpensslV1("s", "secret");
  const std::string cases[] = {
      "not base64 !!",
      utils::Base64Encode("fifteen bytes!!"),  // not whole blocks
      "",
      // Valid blocks under another share's key: the padding does not hold.
      OpensslV1("another", "secret"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto link = ConvertToShareLink(V1Row("s", text), keys);
    // A wrong key may still end in valid padding by chance; the text must
    // then at least not read back as the password.
    if (link) {
      EXPECT_NE(link->SharePwd, "secret");
    } else {
      EXPECT_TRUE(link.error().Is(ErrSharePwdUnreadable)) << link.error().Verbose();
    }
  }
  EXPECT_FALSE(ConvertToShareLink(V1Row("s", ""), keys));
  EXPECT_FALSE(ConvertToShareLink(V1Row("s", "not base64 !!"), keys));
}

TEST(ShareLinkModelTest, UnknownFormsHoldThePasswordInPlain) {
  FixedKeyStore keys(TestKey());
  for (const std::string version : {"", "v0", "V1", "plain"}) {
    ShareLinkModel row = V1Row("s", "open text");
    row.SharePwdVersion = version;
    auto link = ConvertToShareLink(row, keys);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->SharePwd, "open text");
  }
}

TEST(ShareLinkModelTest, WrittenRowsAreSealedAndBoundToTheirIds) {
  FixedKeyStore keys(TestKey());
  ShareLink link{"dom", "share-1", "p@ss word", true, runtime::Time::FromUnix(100), runtime::Time::FromUnix(200)};
  auto row = ConvertToShareInfoModel(link, keys, *runtime::SystemRandom());
  ASSERT_TRUE(row) << row.error().Verbose();
  EXPECT_EQ(row->SharePwdVersion, kSealedVersionFile);
  EXPECT_EQ(row->SharePwd.find("p@ss"), std::string::npos);
  EXPECT_TRUE(row->EnableQuorv);
  EXPECT_TRUE(row->CreatedAt.value.Equal(link.CreatedAt));

  auto back = ConvertToShareLink(*row, keys);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SharePwd, "p@ss word");
  EXPECT_TRUE(back->EnableQuorv);
  EXPECT_TRUE(back->UpdatedAt.Equal(link.UpdatedAt));

  // Sealed anew each time: the same password never gives the same text.
  auto again = ConvertToShareInfoModel(link, keys, *runtime::SystemRandom());
  ASSERT_TRUE(again);
  EXPECT_NE(again->SharePwd, row->SharePwd);

  // Moved onto another share, or opened with another key: unreadable.
  ShareLinkModel moved = *row;
  moved.ShareID = "share-2";
  auto m = ConvertToShareLink(moved, keys);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrSharePwdUnreadable));
  FixedKeyStore otherKey(std::string(32, 'z'));
  auto o = ConvertToShareLink(*row, otherKey);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(ErrSharePwdUnreadable));
}

TEST(ShareLinkModelTest, NoKeyMeansNothingIsWrittenAndSealedRowsStayClosed) {
  FixedKeyStore none("");
  ShareLink link{"dom", "s", "pwd", false, {}, {}};
  auto row = ConvertToShareInfoModel(link, none, *runtime::SystemRandom());
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(ErrKeyStoreUnavailable));

  // A sealed row whose store is not at hand is never taken for plain text.
  FixedKeyStore keys(TestKey());
  auto sealed = ConvertToShareInfoModel(link, keys, *runtime::SystemRandom());
  ASSERT_TRUE(sealed);
  sealed->SharePwdVersion = kSealedVersionKeyring;
  auto r = ConvertToShareLink(*sealed, keys);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSharePwdUnreadable));
}

TEST(ShareLinkModelTest, SealedTextThatIsDamagedDoesNotOpen) {
  const std::string key = TestKey();
  auto sealed = SealSharePwd("pwd", key, "aad", *runtime::SystemRandom());
  ASSERT_TRUE(sealed);
  auto raw = utils::Base64Decode(*sealed);
  ASSERT_TRUE(raw);
  for (std::size_t i = 0; i < raw->size(); ++i) {
    std::string bad = *raw;
    bad[i] ^= 1;
    EXPECT_FALSE(OpenSharePwd(utils::Base64Encode(bad), key, "aad")) << i;
  }
  for (std::size_t n = 0; n < raw->size(); ++n)
    EXPECT_FALSE(OpenSharePwd(utils::Base64Encode(raw->substr(0, n)), key, "aad")) << n;
  EXPECT_FALSE(OpenSharePwd(*sealed, key, "other"));
  EXPECT_EQ(OpenSharePwd(*sealed, key, "aad").value_or(""), "pwd");
}

}  // namespace
}  // namespace sylvane::datatransfer::sharetokenprovider
