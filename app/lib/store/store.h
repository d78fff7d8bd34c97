#pragma once

// A small reducer store: dispatch runs the action through the middleware
// list, then through the reducer, which makes the next state; listeners are
// told after every reduced action. A middleware may stop an action by not
// calling next. UI thread only.
//
//   Store<int, Add> store(0, [](const int& s, const Add& a) { return s + a.n; }, {});
//   store.dispatch(Add{2});

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace app {

template <class State, class Action>
class Store {
public:
    using Reducer = std::function<State(const State&, const Action&)>;
    using Next = std::function<void(const Action&)>;
    using Middleware = std::function<void(Store&, const Action&, const Next&)>;

    Store(State initial, Reducer reducer, std::vector<Middleware> middleware)
        : _state(std::move(initial)), _reducer(std::move(reducer)), _middleware(std::move(middleware)) {}

    void dispatch(const Action& action) { step(0, action); }

    const State& state() const { return _state; }
    // For middleware that keeps bookkeeping in the current state without a
    // new state and without telling the listeners.
    State& stateInPlace() { return _state; }

    int subscribe(std::function<void()> listener) {
        _listeners[_next] = std::move(listener);
        return _next++;
    }
    void unsubscribe(int id) { _listeners.erase(id); }

private:
    void step(size_t index, const Action& action) {
        if (index < _middleware.size()) {
            _middleware[index](*this, action, [this, index](const Action& a) { step(index + 1, a); });
            return;
        }
        _state = _reducer(_state, action);
        auto listeners = _listeners;
        for (auto& [id, listener] : listeners) listener();
    }

    State _state;
    Reducer _reducer;
    std::vector<Middleware> _middleware;
    std::map<int, std::function<void()>> _listeners;
    int _next = 1;
};

}  // namespace app
