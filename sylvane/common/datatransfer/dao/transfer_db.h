#pragma once

// Opening one database file of the transfer task manager (task, history,
// scan tasks), and the store error values shared by its stores. A file is
// checked before it is opened (a folder, FIFO or device in its place is
// refused at once) and after (a damaged file is refused with
// ErrDbMalformed rather than failing later); then its tables are created
// or widened. Free functions; any thread.
//
//   auto db = NewTransferDB(dir, "task", false, {&TaskModel().Info()});

#include <filesystem>
#include <initializer_list>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/log/logger.h"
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

// Runs `open` (a store's New on `folder`); when it fails because the file
// `folder`/`name` is damaged (sqlite::IsDamagedDatabase), logs the failure
// naming the file, moves the file aside and runs `open` once more on a fresh
// one. Any other failure, or a failed move, comes back as it is. One start
// that loses a damaged store's rows beats every start failing on it.
template <class Open>
auto OpenRenewingDamaged(const std::string& folder, const std::string& name, const log::Logger& logger, Open&& open)
    -> decltype(open()) {
  auto opened = open();
  if (opened || !sqlite::IsDamagedDatabase(opened.error())) return opened;
  const std::string path = (std::filesystem::path(folder) / name).string();
  auto aside = sqlite::MoveDamagedAside(path);
  logger.Errorf("DamagedStoreRenewed", log::String("DBPath", path), log::String("MovedTo", aside ? *aside : ""),
                log::Error(opened.error()));
  if (!aside) {
    logger.Errorf("MoveDamagedStoreFailed", log::String("DBPath", path), log::Error(aside.error()));
    return opened;
  }
  return open();
}

// A database failure as a store error: a unique-key violation is
// ErrorTaskAlreadyExisted, "record not found" ErrorTaskNotFound, anything
// else keeps its text.
clienterror::Error ParseError(const clienterror::Error& err);
clienterror::Error ParseError(const sqlite::DbError& err);

}  // namespace sylvane::datatransfer::dao
