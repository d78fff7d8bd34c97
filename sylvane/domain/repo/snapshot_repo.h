#pragma once

// The stored rows of one snapshot (local or remote), as the tree cache loads
// and writes them back; writes at Store run inside one transaction whose id
// the *WithTransaction calls take. Implementations must be thread-safe.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/repo/list_option.h"

namespace sylvane::repo {

// A step of a snapshot transaction: it receives the transaction id that the
// *WithTransaction operations take.
using TransactionFunc = std::function<clienterror::Error(const runtime::Context&, const std::string& txID)>;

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
  virtual clienterror::Error SaveWithTransaction(const runtime::Context& ctx, const std::string& txID, E& entry) = 0;
  virtual clienterror::Error Transaction(const runtime::Context& ctx, const std::vector<TransactionFunc>& fns) = 0;
  virtual clienterror::Error UpdateEntry(const runtime::Context& ctx, E& entry) = 0;
};

}  // namespace sylvane::repo
