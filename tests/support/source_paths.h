#pragma once

// Where the checkout and the tools found at configure time are, for tests
// that start peers or tools from the source tree. The paths live in one small
// generated object, so the test sources themselves stay identical between
// checkouts (they can share a compiler cache and be joined in unity builds).
// Any thread.

namespace testsupport {

// Absolute path of the checkout, without a trailing "/".
const char* SourceDir();
// The protobuf compiler found at configure time.
const char* ProtocExecutable();

}  // namespace testsupport
