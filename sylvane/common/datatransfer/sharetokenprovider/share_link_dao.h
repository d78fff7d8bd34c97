#pragma once

// The store of share links: one SQLite file "share_link" in the task
// manager's database folder, keyed by (domain id, share id), holding the
// 5000 links written last (older ones are pruned when the store opens).
// Passwords are sealed on every write (see share_link.h). Thread-safe: reads
// share a reader-writer lock, writes and the pruning hold it alone.
//
//   SYLVANE_TRY(auto dao, ShareLinkDao::New(dir, logger));
//   auto link = dao->GetShareLinkInfo(ctx, domain, share);   // ErrShareNotExist

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_link.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/sqlite/database_file.h"

namespace sylvane::datatransfer::sharetokenprovider {

inline const clienterror::Code ErrShareNotExist{"ErrShareNotExist"};
inline const clienterror::Code ErrShareAlreadyExists{"ErrShareAlreadyExists"};

inline constexpr std::int64_t kMaxStoredShareLinks = 5000;
inline constexpr const char* kShareLinkDbName = "share_link";

struct ShareLinkDaoOptions {
  std::shared_ptr<KeyStore> keys;                 // default: DefaultKeyStore()
  std::shared_ptr<runtime::Clock> clock;          // default: the system clock
  std::shared_ptr<runtime::RandomSource> random;  // default: the system's
};

// The store's error for a record-layer failure: "record not found" and
// "UNIQUE constraint failed" become the two values above, anything else
// (none included) comes back unchanged.
clienterror::Error ParseShareLinkError(const clienterror::Error& err);

class ShareLinkDao {
 public:
  // Opens (creating) the file in `dir`, brings the table up to date and
  // prunes it to the 5000 links written last.
  static clienterror::Result<std::unique_ptr<ShareLinkDao>> New(const std::string& dir, log::Logger logger,
                                                                ShareLinkDaoOptions opts = {});
  ~ShareLinkDao();
  ShareLinkDao(const ShareLinkDao&) = delete;
  ShareLinkDao& operator=(const ShareLinkDao&) = delete;

  // Stamps both times with now and inserts; ErrShareAlreadyExists when the
  // key is taken.
  clienterror::Result<ShareLink> InsertShareLink(const runtime::Context& ctx, ShareLink link);
  clienterror::Result<ShareLink> GetShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                                  const std::string& share_id);
  clienterror::Error DeleteShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                         const std::string& share_id);
  // Replaces the password and the flag where given and stamps UpdatedAt;
  // the row is written back sealed with the current key whatever form it
  // was read in. A stored password that cannot be opened is no obstacle
  // when a new one is given.
  clienterror::Error UpdateShareLinkInfo(const runtime::Context& ctx, const std::string& domain_id,
                                         const std::string& share_id, std::optional<std::string> password,
                                         std::optional<bool> enable_quorv);
  clienterror::Error Close();

  const std::string& Path() const { return file_.DBPath; }

 private:
  ShareLinkDao(sqlite::DatabaseFile file, log::Logger logger, ShareLinkDaoOptions opts);
  clienterror::Error Migrate();
  void BulkDeleteOldShareLink();
  clienterror::Result<ShareLinkModel> ReadRow(const std::string& domain_id, const std::string& share_id);

  sqlite::DatabaseFile file_;
  std::string tableName_;
  log::Logger logger_;
  ShareLinkDaoOptions opts_;
  std::shared_mutex daoLock_;
};

}  // namespace sylvane::datatransfer::sharetokenprovider
