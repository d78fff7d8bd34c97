#pragma once

// The composition root of the engine's storage: the one place that builds
// concrete repositories (the SQLite ones of infra/persistence) and hands
// them to domain code as interfaces. Owners of a sync engine put its
// factory on the engine record; tests that need real repositories take
// them from here too. The factory is stateless and thread-safe.

#include "sylvane/domain/syncengine/components/repo_factory.h"

namespace sylvane::composition {

components::RepoFactoryPtr NewRepoFactory();

}  // namespace sylvane::composition
