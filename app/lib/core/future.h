#pragma once

// A single-thread future and its completer. Every completion happens on the
// UI thread; continuations run in a later loop turn (posted to the main
// thread), never inside complete(). A completer completes once: later
// completions are ignored and answer false.
//
//   Completer<int> done(main);
//   done.future().then([](const Outcome<int>& r) { if (r) use(*r); });
//   done.complete(7);

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/lib/core/uncaught_error.h"
#include "plugins/embedding/main_thread.h"

namespace app {

// A failed call: the platform error's code and message. The code
// "notImplemented" is the missing-implementation error.
struct Failure {
    std::string code;
    std::string message;
    bool notImplemented() const { return code == kNotImplemented; }
    static constexpr const char* kNotImplemented = "notImplemented";
};

using Unit = std::monostate;

template <class T>
using Outcome = std::expected<T, Failure>;

template <class T>
class Future;

template <class T>
class Completer {
public:
    explicit Completer(std::shared_ptr<embedding::MainThread> main) : _state(std::make_shared<State>()) {
        _state->main = std::move(main);
    }
    bool complete(Outcome<T> outcome) {
        if (_state->outcome) return false;
        _state->outcome = std::move(outcome);
        auto callbacks = std::move(_state->callbacks);
        _state->callbacks.clear();
        for (auto& callback : callbacks) post(_state, std::move(callback));
        return true;
    }
    bool complete(T value) { return complete(Outcome<T>(std::move(value))); }
    bool fail(Failure failure) { return complete(Outcome<T>(std::unexpected(std::move(failure)))); }
    bool isCompleted() const { return _state->outcome.has_value(); }
    Future<T> future() const { return Future<T>(_state); }

private:
    friend class Future<T>;
    struct State {
        std::shared_ptr<embedding::MainThread> main;
        std::optional<Outcome<T>> outcome;
        std::vector<std::function<void(const Outcome<T>&)>> callbacks;
    };
    static void post(const std::shared_ptr<State>& state, std::function<void(const Outcome<T>&)> callback) {
        state->main->post([state, callback = std::move(callback)] {
            // What a continuation lets escape goes to the uncaught-error
            // listeners (the monitor installs the sink), not into the loop.
            try {
                callback(*state->outcome);
            } catch (...) {
                reportUncaughtException();
            }
        });
    }
    std::shared_ptr<State> _state;
};

template <class T>
class Future {
public:
    using State = typename Completer<T>::State;
    Future() = default;
    explicit Future(std::shared_ptr<State> state) : _state(std::move(state)) {}

    bool valid() const { return _state != nullptr; }
    bool isCompleted() const { return _state && _state->outcome.has_value(); }
    // The outcome once completed (for tests and synchronous peeks).
    const Outcome<T>* peek() const { return isCompleted() ? &*_state->outcome : nullptr; }

    void then(std::function<void(const Outcome<T>&)> callback) const {
        if (_state->outcome) {
            Completer<T>::post(_state, std::move(callback));
        } else {
            _state->callbacks.push_back(std::move(callback));
        }
    }

    // A future of what `map` makes of a success; a failure passes through.
    template <class U>
    Future<U> map(std::function<Outcome<U>(const T&)> map) const {
        Completer<U> next(_state->main);
        then([next, map = std::move(map)](const Outcome<T>& outcome) mutable {
            if (outcome) {
                next.complete(map(*outcome));
            } else {
                next.fail(outcome.error());
            }
        });
        return next.future();
    }

    static Future<T> ready(std::shared_ptr<embedding::MainThread> main, Outcome<T> outcome) {
        Completer<T> completer(std::move(main));
        completer.complete(std::move(outcome));
        return completer.future();
    }

private:
    std::shared_ptr<State> _state;
};

}  // namespace app
