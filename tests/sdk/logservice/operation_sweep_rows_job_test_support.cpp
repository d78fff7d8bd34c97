// The sweep's rows of resources, telemetry stores, ETL, ingestion and export
// jobs, project ETL jobs, scheduled SQL and metric aggregation rules.

#include <vector>

#include "tests/sdk/logservice/operation_sweep_rows_test_support.h"

namespace sylvane::sdk::tolk::sweeptest {

std::vector<Row> JobRows() { return {TOLK_SWEEP_JOB_FAMILIES(TOLK_SWEEP_ROW)}; }

}  // namespace sylvane::sdk::tolk::sweeptest
