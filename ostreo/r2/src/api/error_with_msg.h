#pragma once

// An error value with a numeric code and a message that grows line by line
// (set-up steps append what failed). Not thread-safe: one owner at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace r2 {

class ErrorWithMsg {
public:
    // Owned by the caller alone.
    static std::unique_ptr<ErrorWithMsg> makeErrorWithMsg(int64_t code, const std::string& message);

    virtual ~ErrorWithMsg() = default;
    virtual int64_t getErrorCode() const = 0;
    virtual std::string getErrorMsg() const = 0;
    // An empty text changes nothing; otherwise a line feed separates it from
    // a message that does not already end in one.
    virtual void appendErrorMsg(const std::string& text) = 0;
};

class HttpUtils {
public:
    // True for an empty content type or one starting with "text" (any case).
    static bool isInvalidMediaContentType(const std::string& contentType);
};

}  // namespace r2
