#pragma once

// A transfer task as a log record holds it. Apart from the table
// declarations so that their many includers do not parse the JSON library.
// Pure: any thread.

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/model/transfer_task.h"

namespace sylvane::datatransfer::dao {

// An object keyed by the field names, stored fields as stored (times as
// their text), run-time fields beside them; never the reader, writer or
// callbacks.
nlohmann::ordered_json TaskLogObject(const model::TransferTask& task);

}  // namespace sylvane::datatransfer::dao
