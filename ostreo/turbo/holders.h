#pragma once

// Copyable handles on one shared value (flags and results shared between a
// poster and its task). Readers and writers order themselves.

#include <functional>
#include <memory>
#include <utility>

namespace turbo::util {

// Copyable handle on one shared cell: every copy sees the same value, and the
// cell lives as long as the last copy. Writers and readers order themselves.
template <class T>
class ObjectHolder {
public:
    struct Holder {
        T value{};
    };

    ObjectHolder() : _cell(std::make_shared<Holder>()) {}

    T& get() const { return _cell->value; }
    T& operator*() const { return _cell->value; }
    T* operator->() const { return &_cell->value; }

private:
    std::shared_ptr<Holder> _cell;
};

// Runs the stored function once when the scope ends, however it ends. An
// empty function or one that throws ends the process.
class DeferredFunction {
public:
    explicit DeferredFunction(std::function<void()> function) : _function(std::move(function)) {}
    ~DeferredFunction() noexcept {
        _function();
        _function = nullptr;
    }
    DeferredFunction(const DeferredFunction&) = delete;
    DeferredFunction& operator=(const DeferredFunction&) = delete;

private:
    std::function<void()> _function;
};

}  // namespace turbo::util
