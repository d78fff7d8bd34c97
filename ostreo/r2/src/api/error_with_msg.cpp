/*
 * Supplies the concrete error value behind the factory, hidden in an unnamed namespace, and the
 * check that rejects content types which cannot be media.
 */
#include "ostreo/r2/src/api/error_with_msg.h"

#include "ostreo/r2/src/download/utils/string_utils.h"

namespace r2 {

namespace {

class ErrorWithMsgInternal final : public ErrorWithMsg {
public:
    ErrorWithMsgInternal(int64_t code, std::string message) : _code(code), _message(std::move(message)) {}
    int64_t getErrorCode() const override { return _code; }
    std::string getErrorMsg() const override { return _message; }
    void appendErrorMsg(const std::string& text) override {
        if (text.empty()) return;
        // An empty message gets no leading line feed: appending "a" and then "b" to it gives "a",
        // then "a" and "b" on two lines.
        if (!_message.empty() && _message.back() != '\n') _message += '\n';
        _message += text;
    }

private:
    int64_t _code;
    std::string _message;
};

}  // namespace

std::unique_ptr<ErrorWithMsg> ErrorWithMsg::makeErrorWithMsg(int64_t code, const std::string& message) {
    return std::make_unique<ErrorWithMsgInternal>(code, message);
}

bool HttpUtils::isInvalidMediaContentType(const std::string& contentType) {
    return contentType.empty() || velora::StringUtils::startsWithInsensitive(contentType, "text");
}

}  // namespace r2
