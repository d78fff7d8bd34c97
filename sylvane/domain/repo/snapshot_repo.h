#pragma once

// The stored rows of one snapshot (local or remote), as the tree cache loads
// and writes them back; writes at Store run inside one transaction whose id
// the *WithTransaction calls take. Implementations must be thread-safe.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/repo/list_option.h"

namespace sylvane::repo {

// A step of a snapshot transaction: it receives the transaction id that the
// *WithTransaction operations take.
using TransactionFunc = std::function<clienterror::Error(const runtime::Context&, const std::string& txID)>;
// Whether a listing reads a stored row whole, from its id and name alone
// (views that last only for the call): false where the caller holds that
// row already. Called on the listing's thread; it must not call the repo.
using RowWanted = std::function<bool(std::string_view id, std::string_view name)>;

// The rows of one snapshot, for the tree cache. E is the entry type.
template <class E>
class SnapshotRepo {
 public:
  using EntryPtr = std::shared_ptr<E>;
  virtual ~SnapshotRepo() = default;

  virtual clienterror::Error Clear(const runtime::Context& ctx) = 0;
  virtual clienterror::Error DeleteEntryByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Error DeleteWithTransaction(const runtime::Context& ctx, const std::string& txID,
                                                   const E& entry) = 0;
  virtual clienterror::Result<EntryPtr> GetEntryByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Result<EntryPtr> GetEntryByPatentIDAndName(const runtime::Context& ctx,
                                                                  const std::string& parentID,
                                                                  const std::string& name) = 0;
  virtual clienterror::Error InsertEntry(const runtime::Context& ctx, E& entry) = 0;
  virtual clienterror::Result<std::vector<EntryPtr>> ListEntryByParentID(const runtime::Context& ctx,
                                                                         const std::string& parentID,
                                                                         const std::vector<OpFunc>& opts = {}) = 0;
  // ListEntryByParentID keeping only the rows `wanted` accepts. This form
  // lists whole and drops the rest; a store that reads a row's id and name
  // before the rest skips reading the others, so that listing a folder
  // whose rows the caller holds costs no record reads.
  virtual clienterror::Result<std::vector<EntryPtr>> ListWantedEntryByParentID(const runtime::Context& ctx,
                                                                               const std::string& parentID,
                                                                               const RowWanted& wanted,
                                                                               const std::vector<OpFunc>& opts = {}) {
    auto rows = ListEntryByParentID(ctx, parentID, opts);
    if (rows) std::erase_if(*rows, [&](const EntryPtr& e) { return e && !wanted(e->GetID(), e->GetName()); });
    return rows;
  }
  virtual clienterror::Error SaveWithTransaction(const runtime::Context& ctx, const std::string& txID, E& entry) = 0;
  virtual clienterror::Error Transaction(const runtime::Context& ctx, const std::vector<TransactionFunc>& fns) = 0;
  virtual clienterror::Error UpdateEntry(const runtime::Context& ctx, E& entry) = 0;
};

}  // namespace sylvane::repo
