/*
 * Stands in for the mapping service and its factory so that callers can be tested without an
 * engine or a database. A test fills the hook members, places the service in FakeServiceFactory
 * and passes the factory to the code under test. Calls that take just an id go through the private
 * Call helper, while the others check their own hook. The context is dropped on the way, so a hook
 * cannot observe cancellation or deadlines.
 */
#pragma once

// A user's mapping service for tests of its callers: each operation runs
// the test's hook, or fails with "unexpected call" when the test set none.
// Hooks are set before the service is shared; calling is thread-safe as far
// as the hooks are.

#include <functional>
#include <string>
#include <vector>

#include "sylvane/app/factory/service/service_factory.h"

namespace sylvane::app::factory {

// Not final, unlike the factory below, so a test can derive from it to override an operation that
// has no hook.
class FakeMappingService : public SyncMappingService {
 public:
  template <class T>
  using Id = std::function<clienterror::Result<T>(const std::string&)>;

  std::function<clienterror::Result<std::vector<entity::SyncMapping>>()> onList;
  std::function<clienterror::Result<CreatedSyncMapping>(entity::SyncMapping)> onCreate;
  Id<entity::SyncMapping> onGet, onStart, onDelete, onPause, onResume;
  // The hook receives the update options as functions that have not been run; it must apply them
  // to a mapping itself to see what they change.
  std::function<clienterror::Result<entity::SyncMapping>(const std::string&,
                                                         const std::vector<service::opt::UpdateOptFunc>&)>
      onUpdate;
  Id<SyncEngineViewPtr> onEngine;
  std::function<clienterror::Result<std::vector<entity::HistoryEntry>>(const std::string&, const HistoryQuery&)>
      onListHistory;
  std::function<clienterror::Error(const std::string&, const repo::ClearOption&)> onClearHistory;
  std::function<clienterror::Error(const std::string&, std::uint32_t)> onDeleteHistory;
  Id<std::int64_t> onHistoryCount;

  // Builds a new error on each call. Operations returning a Result wrap it in std::unexpected,
  // while those returning a plain Error hand it back as it is.
  static clienterror::Error Unexpected() { return clienterror::Plain("unexpected call"); }

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context&) override {
    if (!onList) return std::unexpected(Unexpected());
    return onList();
  }
  clienterror::Result<CreatedSyncMapping> CreateSyncMapping(const runtime::Context&, entity::SyncMapping m) override {
    if (!onCreate) return std::unexpected(Unexpected());
    // The mapping is moved into the hook, which owns it and may change it before returning it.
    return onCreate(std::move(m));
  }
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context&, const std::string& id) override {
    return Call(onGet, id);
  }
  clienterror::Result<entity::SyncMapping> StartSyncMapping(const runtime::Context&, const std::string& id) override {
    return Call(onStart, id);
  }
  clienterror::Result<entity::SyncMapping> DeleteSyncMapping(const runtime::Context&, const std::string& id) override {
    return Call(onDelete, id);
  }
  clienterror::Result<entity::SyncMapping> PauseSyncMapping(const runtime::Context&, const std::string& id) override {
    return Call(onPause, id);
  }
  clienterror::Result<entity::SyncMapping> ResumeSyncMapping(const runtime::Context&, const std::string& id) override {
    return Call(onResume, id);
  }
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(
      const runtime::Context&, const std::string& id, const std::vector<service::opt::UpdateOptFunc>& opts) override {
    if (!onUpdate) return std::unexpected(Unexpected());
    return onUpdate(id, opts);
  }
  clienterror::Result<SyncEngineViewPtr> GetSyncEngine(const runtime::Context&, const std::string& id) override {
    return Call(onEngine, id);
  }
  clienterror::Result<std::vector<entity::HistoryEntry>> ListSyncHistory(const runtime::Context&, const std::string& id,
                                                                         const HistoryQuery& q) override {
    if (!onListHistory) return std::unexpected(Unexpected());
    return onListHistory(id, q);
  }
  clienterror::Error ClearSyncHistory(const runtime::Context&, const std::string& id,
                                      const repo::ClearOption& o) override {
    return onClearHistory ? onClearHistory(id, o) : Unexpected();
  }
  clienterror::Error DeleteSyncHistory(const runtime::Context&, const std::string& id, std::uint32_t h) override {
    return onDeleteHistory ? onDeleteHistory(id, h) : Unexpected();
  }
  clienterror::Result<std::int64_t> GetSyncHistoryCount(const runtime::Context&, const std::string& id) override {
    return Call(onHistoryCount, id);
  }
  // Has no hook and fails on every call, so code that removes mappings by device needs a derived
  // class here.
  clienterror::Error RemoveSyncMappingByDevice(const runtime::Context&, const std::string&) override {
    return Unexpected();
  }
  // The callback is discarded, so no state change is ever reported through it.
  void SetSyncStateChangeCallback(StateChangeFunc) override {}

 private:
  template <class T>
  static clienterror::Result<T> Call(const Id<T>& f, const std::string& id) {
    // The check comes first because calling an empty std::function throws std::bad_function_call;
    // a forgotten hook thus shows up as an ordinary error result.
    if (!f) return std::unexpected(Unexpected());
    return f(id);
  }
};

// A factory that hands out one service to every user, or fails.
class FakeServiceFactory final : public SyncMappingServiceFactory {
 public:
  std::shared_ptr<SyncMappingService> service;
  clienterror::Error failure;
  // The domain and user arguments of each request, in call order. Nothing locks the vector, so
  // requests and reads of it must not overlap.
  std::vector<std::pair<std::string, std::string>> asked;

  clienterror::Result<std::shared_ptr<SyncMappingService>> GetSyncMappingService(const std::string& d,
                                                                                 const std::string& u) override {
    // Recorded before the failure check, so refused requests are counted too.
    asked.emplace_back(d, u);
    if (failure) return std::unexpected(failure);
    // Succeeds with a null pointer if the test set neither service nor failure.
    return service;
  }
  // Does nothing: the service stays held and is still handed out afterwards.
  void Destroy() override {}
};

}  // namespace sylvane::app::factory
