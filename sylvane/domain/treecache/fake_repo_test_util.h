/*
 * Serves repository calls from a map of entries keyed by id, so tests can watch what the tree
 * cache reads and writes. Look-ups and listings bump a counter, then fail on request or hand out
 * fresh copies of matching rows. Transactional writes go to a staged copy of the map, which
 * replaces the rows only once every function of the transaction has succeeded. The plain insert,
 * update and delete calls change the rows at once and leave no trace in the write log.
 */
#pragma once

// Test helper: an in-memory store for the tree cache that keeps rows as
// copies, counts reads and records the writes of each transaction.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/repo/snapshot_repo.h"

namespace sylvane::treecache::testutil {

template <class E>
class FakeRepo final : public repo::SnapshotRepo<E> {
 public:
  using EntryPtr = std::shared_ptr<E>;

  std::map<std::string, E> rows;
  int reads = 0;  // by id and by parent and name
  int lists = 0;
  std::vector<std::string> readWhole;  // ids a listing asked to read whole, in order asked
  std::vector<std::string> writes;     // "delete:<id>" / "save:<id>" of committed transactions
  clienterror::Error failTransaction;  // when set, every transaction fails with it
  clienterror::Error failClear;
  clienterror::Error failReads;

  // Seeds a row without touching counters or logs; E must be default-constructible for the map's
  // operator[].
  void Put(const E& e) { rows[e.GetID()] = e; }

  clienterror::Error Clear(const runtime::Context&) override {
    // A set error leaves the rows in place. Counters and write logs survive a successful clear
    // too.
    if (failClear) return failClear;
    rows.clear();
    return {};
  }
  clienterror::Error DeleteEntryByID(const runtime::Context&, const std::string& id) override {
    rows.erase(id);
    return {};
  }
  clienterror::Error DeleteWithTransaction(const runtime::Context&, const std::string& tx, const E& entry) override {
    // The id is blanked when a transaction ends, so one kept from an earlier transaction is
    // refused.
    if (tx != txID_) return clienterror::Plain("no transaction");
    staged_.erase(entry.GetID());
    // Logged even when no staged row had this id, so the log shows what was asked, not what
    // changed.
    stagedWrites_.push_back("delete:" + entry.GetID());
    return {};
  }
  clienterror::Result<EntryPtr> GetEntryByID(const runtime::Context&, const std::string& id) override {
    // Counted before the failure check, so failed and missed look-ups count too.
    ++reads;
    if (failReads) return std::unexpected(failReads);
    auto it = rows.find(id);
    if (it == rows.end()) return std::unexpected(clienterror::New(repo::ErrEntryNotFound, "record not found"));
    return std::make_shared<E>(it->second);
  }
  clienterror::Result<EntryPtr> GetEntryByPatentIDAndName(const runtime::Context&, const std::string& parentID,
                                                          const std::string& name) override {
    ++reads;
    if (failReads) return std::unexpected(failReads);
    // Rows are scanned in id order: if two share parent and name, the smaller id wins.
    for (const auto& [id, e] : rows)
      if (e.GetParentID() == parentID && e.GetName() == name) return std::make_shared<E>(e);
    return std::unexpected(clienterror::New(repo::ErrEntryNotFound, "record not found"));
  }
  clienterror::Error InsertEntry(const runtime::Context&, E& entry) override {
    rows[entry.GetID()] = entry;
    return {};
  }
  clienterror::Result<std::vector<EntryPtr>> ListEntryByParentID(const runtime::Context&, const std::string& parentID,
                                                                 const std::vector<repo::OpFunc>&) override {
    ++lists;
    if (failReads) return std::unexpected(failReads);
    std::vector<EntryPtr> out;
    // Results come in string order of id, so "id10" precedes "id2"; a parent without rows gives an
    // empty list, not an error.
    for (const auto& [id, e] : rows)
      if (e.GetParentID() == parentID) out.push_back(std::make_shared<E>(e));
    return out;
  }
  // The base form (a whole listing, then the choice), noting the choice.
  clienterror::Result<std::vector<EntryPtr>> ListWantedEntryByParentID(const runtime::Context& ctx,
                                                                       const std::string& parentID,
                                                                       const repo::RowWanted& wanted,
                                                                       const std::vector<repo::OpFunc>& opts) override {
    return repo::SnapshotRepo<E>::ListWantedEntryByParentID(
        ctx, parentID,
        [&](std::string_view id, std::string_view name) {
          const bool want = wanted(id, name);
          if (want) readWhole.emplace_back(id);
          return want;
        },
        opts);
  }
  clienterror::Error SaveWithTransaction(const runtime::Context&, const std::string& tx, E& entry) override {
    if (tx != txID_) return clienterror::Plain("no transaction");
    // An entry without an id is accepted but neither staged nor logged.
    if (entry.GetID().empty()) return {};
    staged_[entry.GetID()] = entry;
    stagedWrites_.push_back("save:" + entry.GetID());
    return {};
  }
  clienterror::Error Transaction(const runtime::Context& ctx, const std::vector<repo::TransactionFunc>& fns) override {
    if (failTransaction) return failTransaction;
    staged_ = rows;
    stagedWrites_.clear();
    // The counter also advances for transactions that fail midway: if "tx-1" fails, the next is
    // "tx-2".
    txID_ = "tx-" + std::to_string(++txCount_);
    for (const auto& fn : fns) {
      // The first error ends the run before the commit below, so rows, writes and lastWrites stay
      // as they were.
      if (auto err = fn(ctx, txID_)) {
        txID_.clear();
        return err;
      }
    }
    txID_.clear();
    // Replaces the whole map, so functions must write through the transactional calls for their
    // changes to last.
    rows = staged_;
    writes.insert(writes.end(), stagedWrites_.begin(), stagedWrites_.end());
    lastWrites = stagedWrites_;
    return {};
  }
  clienterror::Error UpdateEntry(const runtime::Context&, E& entry) override {
    rows[entry.GetID()] = entry;
    return {};
  }

  std::vector<std::string> lastWrites;  // the writes of the last committed transaction

 private:
  std::map<std::string, E> staged_;
  std::vector<std::string> stagedWrites_;
  std::string txID_;
  int txCount_ = 0;
};

}  // namespace sylvane::treecache::testutil
