#pragma once

// Small helpers shared by the player client: copyWith field assignment,
// sequencing of futures and the decimal text of a double.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/core/future.h"

namespace app {

// A present change replaces the field.
template <class T>
void assignChange(T& field, const std::optional<T>& change) {
    if (change) field = *change;
}
template <class T>
void assignChange(std::optional<T>& field, const std::optional<T>& change) {
    if (change) field = *change;
}

// Runs `next` once `first` has completed, whatever its outcome.
template <class T>
Future<Unit> afterward(const Future<T>& first, std::shared_ptr<embedding::MainThread> main,
                       std::function<Future<Unit>()> next) {
    Completer<Unit> done(std::move(main));
    first.then([done, next = std::move(next)](const Outcome<T>&) mutable {
        next().then([done](const Outcome<Unit>& r) mutable { done.complete(r); });
    });
    return done.future();
}

// The shortest decimal text that reads back as the same double, with at
// least one fraction digit ("1.0", "1.25", "1920.0").
std::string decimalText(double value);

}  // namespace app
