#pragma once

// Sequence-id generators: one per key, each with an epoch raised in the
// "id_generator" database every time a generator is handed out, so ids never
// repeat across restarts. Numbers count in memory (GenSequenceID is one atomic
// add, any thread); the repository and manager serialise their database work
// and may be called from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/sqlite/database_file.h"

namespace sylvane::idgenerator {

class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  // The next id of this generator: (epoch, n) with n = 1, 2, ...
  virtual SequenceID GenSequenceID() = 0;
  virtual std::uint64_t GetEpoch() const = 0;
  virtual std::string GetGeneratorKey() const = 0;
};

// The one generator; also the stored row (only the epoch is kept up to date
// in the file; numbers count in memory).
class IDGeneratorImpl final : public IDGenerator {
 public:
  IDGeneratorImpl() = default;
  IDGeneratorImpl(std::string id, std::uint64_t epoch, std::uint64_t curNum = 0)
      : ID(std::move(id)), Epoch(epoch), CurNum(curNum) {}

  // Lock-free: one atomic add.
  SequenceID GenSequenceID() override;
  std::uint64_t GetEpoch() const override { return Epoch; }
  std::string GetGeneratorKey() const override { return ID; }

  std::string ID;
  std::uint64_t Epoch = 0;
  std::atomic<std::uint64_t> CurNum{0};
};

// Opens (creating the directory when missing) the file `name` in `dir`.
// A failure is logged as "NewIDGeneratorDBFailed" and returned unchanged.
clienterror::Result<sqlite::DatabaseFile> NewIDGeneratorDB(const std::string& dir, const std::string& name);

class IDGeneratorRepo {
 public:
  virtual ~IDGeneratorRepo() = default;
  virtual clienterror::Error DeleteByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Result<std::shared_ptr<IDGeneratorImpl>> GetByID(const runtime::Context& ctx,
                                                                        const std::string& id) = 0;
  // Raises the stored epoch E to E+1 under the condition that it is still E;
  // ErrEpochIncCondConflict when another caller raised it first.
  virtual clienterror::Error IncreaseEpoch(const runtime::Context& ctx, IDGeneratorImpl& gen) = 0;
  virtual clienterror::Error Insert(const runtime::Context& ctx, IDGeneratorImpl& gen) = 0;
};

class IDGeneratorRepoImpl final : public IDGeneratorRepo {
 public:
  using BuildEntity = std::function<std::shared_ptr<IDGeneratorImpl>()>;
  IDGeneratorRepoImpl(sqlite::DatabaseFile db, BuildEntity buildEntity, log::Logger logger);

  clienterror::Error DeleteByID(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<std::shared_ptr<IDGeneratorImpl>> GetByID(const runtime::Context& ctx,
                                                                const std::string& id) override;
  clienterror::Error IncreaseEpoch(const runtime::Context& ctx, IDGeneratorImpl& gen) override;
  clienterror::Error Insert(const runtime::Context& ctx, IDGeneratorImpl& gen) override;

 private:
  sqlite::DatabaseFile db_;
  BuildEntity buildEntity_;
  log::Logger logger_;
  std::shared_mutex lock_;
};

// Brings table "id_generator_impls" up to date and returns the repository.
clienterror::Result<std::shared_ptr<IDGeneratorRepoImpl>> NewIDGeneratorRepo(
    sqlite::DatabaseFile db, IDGeneratorRepoImpl::BuildEntity buildEntity, log::Logger logger);

// Hands out one generator per call; each call raises the key's stored epoch,
// so no two generators of a key share an epoch, across restarts too.
class IDGeneratorManager {
 public:
  IDGeneratorManager(std::shared_ptr<IDGeneratorRepo> repo, log::Logger logger);

  clienterror::Result<std::shared_ptr<IDGenerator>> GetIDGenerator(const runtime::Context& ctx, const std::string& key);
  clienterror::Error DeleteIDGenerator(const runtime::Context& ctx, const std::string& key);

 private:
  clienterror::Result<std::shared_ptr<IDGenerator>> getOldIDGenerator(const runtime::Context& ctx,
                                                                      std::shared_ptr<IDGeneratorImpl> gen);
  clienterror::Result<std::shared_ptr<IDGenerator>> newIDGenerator(const runtime::Context& ctx, const std::string& key);

  std::shared_ptr<IDGeneratorRepo> repo_;
  log::Logger logger_;
};

inline constexpr const char* kIDGeneratorDBName = "id_generator";

// Opens "id_generator" in `dir` and builds the manager over it.
clienterror::Result<std::shared_ptr<IDGeneratorManager>> NewIDGeneratorManager(const std::string& dir,
                                                                               log::Logger logger);

}  // namespace sylvane::idgenerator
