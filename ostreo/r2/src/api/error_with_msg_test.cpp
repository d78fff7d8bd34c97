/*
 * Checks that appended error texts are joined by exactly one newline, and which content types
 * HttpUtils turns down as not being media.
 */
#include "ostreo/r2/src/api/error_with_msg.h"

#include <gtest/gtest.h>

namespace r2 {
namespace {

TEST(ErrorWithMsgTest, AppendSeparatesLinesOnce) {
    auto error = ErrorWithMsg::makeErrorWithMsg(-12, "a");
    EXPECT_EQ(error->getErrorCode(), -12);
    error->appendErrorMsg("b");
    EXPECT_EQ(error->getErrorMsg(), "a\nb");
    error->appendErrorMsg("c");
    EXPECT_EQ(error->getErrorMsg(), "a\nb\nc");
    // An empty text must not add a separator, or the message would end in a stray newline.
    error->appendErrorMsg("");
    EXPECT_EQ(error->getErrorMsg(), "a\nb\nc");

    auto empty = ErrorWithMsg::makeErrorWithMsg(0, "");
    empty->appendErrorMsg("x");
    EXPECT_EQ(empty->getErrorMsg(), "x");
    // A message that already ends in a newline gets no second one.
    auto ended = ErrorWithMsg::makeErrorWithMsg(0, "y\n");
    ended->appendErrorMsg("z");
    EXPECT_EQ(ended->getErrorMsg(), "y\nz");
}

TEST(ContentTypeTest, TextAndEmptyAreNotMedia) {
    // Case is ignored but a leading space is not skipped, so " text/html" does not count as text.
    const std::pair<const char*, bool> cases[] = {
        {"", true},           {"text/html", true},   {"TEXT/plain", true},
        {"video/mp4", false}, {" text/html", false}, {"application/vnd.apple.mpegurl", false},
    };
    for (const auto& [type, invalid] : cases) EXPECT_EQ(HttpUtils::isInvalidMediaContentType(type), invalid) << type;
}

}  // namespace
}  // namespace r2
