#pragma once

// fsync calls made so far by a test executable that links
// sync_calls_for_test.cpp. The code under test is linked in, so its calls
// reach that definition before the C library's, which it then calls.

namespace r2::testkit {

int syncCalls();

}  // namespace r2::testkit
