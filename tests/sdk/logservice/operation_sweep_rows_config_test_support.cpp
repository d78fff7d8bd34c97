// The sweep's rows of tags, sub-stores, dashboards, machine groups and
// configurations, ETL metadata and indexes.

#include <vector>

#include "tests/sdk/logservice/operation_sweep_rows_test_support.h"

namespace sylvane::sdk::tolk::sweeptest {

std::vector<Row> ConfigRows() { return {TOLK_SWEEP_CONFIG_FAMILIES(TOLK_SWEEP_ROW)}; }

}  // namespace sylvane::sdk::tolk::sweeptest
