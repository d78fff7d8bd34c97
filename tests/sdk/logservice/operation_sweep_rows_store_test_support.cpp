// The sweep's rows of projects, stores, searches and alerts, shards, pulls,
// consumer groups and queries.

#include <vector>

#include "tests/sdk/logservice/operation_sweep_rows_test_support.h"

namespace sylvane::sdk::tolk::sweeptest {

std::vector<Row> StoreRows() { return {TOLK_SWEEP_STORE_FAMILIES(TOLK_SWEEP_ROW)}; }

}  // namespace sylvane::sdk::tolk::sweeptest
