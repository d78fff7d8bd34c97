#pragma once

// Opening one database file of the transfer task manager (task, history,
// scan tasks), and the store error values shared by its stores. A file is
// checked before it is opened (a folder, FIFO or device in its place is
// refused at once) and after (a damaged file is refused with
// ErrDbMalformed rather than failing later); then its tables are created
// or widened. Free functions; any thread.
//
//   auto db = NewTransferDB(dir, "task", false, {&TaskModel().Info()});

#include <initializer_list>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/sqlite/schema.h"

namespace sylvane::datatransfer::dao {

SYLVANE_ERROR_CODE(ErrorTaskAlreadyExisted);
SYLVANE_ERROR_CODE(ErrorTaskNotFound);
// A listing order that names a column outside the store's list, or a
// direction other than asc/desc; also an update condition on an unknown
// column.
SYLVANE_ERROR_CODE(ErrInvalidListOption);

// One open database file: DBPath and the connection.
using TransferDB = sqlite::DatabaseFile;

// Creates `folder` when missing, opens `folder`/`name` (or, in memory, the
// shared in-memory database of that name) and brings the given tables up to
// date. Failures come as ErrNewDbFailed with the cause (ErrDbMalformed for a
// damaged file) and the details "DBName" and "DBPath".
clienterror::Result<TransferDB> NewTransferDB(const std::string& folder, const std::string& name, bool inMemory,
                                              std::initializer_list<const sqlite::TableInfo*> tables);

// A database failure as a store error: a unique-key violation is
// ErrorTaskAlreadyExisted, "record not found" ErrorTaskNotFound, anything
// else keeps its text.
clienterror::Error ParseError(const clienterror::Error& err);
clienterror::Error ParseError(const sqlite::DbError& err);

}  // namespace sylvane::datatransfer::dao
