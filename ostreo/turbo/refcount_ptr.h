#pragma once

// A shared owning pointer with its count beside the object. Counting is
// atomic; one object is handed to a refcount_ptr only once.

#include <atomic>
#include <cstdint>
#include <utility>

#include "ostreo/turbo/log.h"

namespace turbo {

// Shared owning pointer whose count lives in a small block beside the object,
// so any class can be held unchanged. The thread whose release brings the
// count to 0 deletes the object. Hand one object to a refcount_ptr only once.
// Count block of a refcount_ptr, allocated beside the object.
struct RefCountBlock {
    std::atomic<int32_t> count{0};
    int32_t keep = 0;  // 1 would leave the object alive at count 0
};

template <class T>
class refcount_ptr {
public:
    refcount_ptr() = default;
    refcount_ptr(std::nullptr_t) {}
    template <class U>
    explicit refcount_ptr(U* object) {
        adopt(object);
    }
    refcount_ptr(const refcount_ptr& other) : _object(other._object), _block(other._block) { retain(); }
    template <class U>
    refcount_ptr(const refcount_ptr<U>& other) : _object(other._object), _block(other._block) {
        retain();
    }
    refcount_ptr(refcount_ptr&& other) noexcept
        : _object(std::exchange(other._object, nullptr)), _block(std::exchange(other._block, nullptr)) {}
    ~refcount_ptr() { _cleanupIfLastInstance(); }

    // Releases the current object first, then takes the new one.
    template <class U>
    refcount_ptr& operator=(U* object) {
        _cleanupIfLastInstance();
        adopt(object);
        return *this;
    }
    refcount_ptr& operator=(std::nullptr_t) {
        _cleanupIfLastInstance();
        _object = nullptr;
        _block = nullptr;
        return *this;
    }
    refcount_ptr& operator=(const refcount_ptr& other) {
        if (this != &other) {
            if (other._block != nullptr) other._block->count.fetch_add(1, std::memory_order_relaxed);
            _cleanupIfLastInstance();
            _object = other._object;
            _block = other._block;
        }
        return *this;
    }
    refcount_ptr& operator=(refcount_ptr&& other) noexcept {
        if (this != &other) {
            _cleanupIfLastInstance();
            _object = std::exchange(other._object, nullptr);
            _block = std::exchange(other._block, nullptr);
        }
        return *this;
    }

    T* get() const { return _object; }
    T& operator*() const { return *_object; }
    T* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }
    // Holders of the object right now; 0 for an empty pointer.
    int32_t useCount() const { return _block != nullptr ? _block->count.load(std::memory_order_relaxed) : 0; }

    template <class U>
    bool operator==(const refcount_ptr<U>& other) const {
        return _object == other.get();
    }
    bool operator==(std::nullptr_t) const { return _object == nullptr; }

private:
    template <class U>
    friend class refcount_ptr;

    template <class U>
    void adopt(U* object) {
        _object = object;
        _block = nullptr;
        if (object != nullptr) {
            _block = new RefCountBlock();
            _block->count.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void retain() {
        if (_block != nullptr) _block->count.fetch_add(1, std::memory_order_relaxed);
    }

    void _cleanupIfLastInstance() {
        if (_object != nullptr) {
            if (_block != nullptr && _block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                if (_block->keep != 1) delete _object;
                delete _block;
            }
        } else if (_block != nullptr) {
            VLOGE("assert failed");
        }
        _object = nullptr;
        _block = nullptr;
    }

    T* _object = nullptr;
    RefCountBlock* _block = nullptr;
};

// Non-owning pointer wrapper: the holder promises the object outlives it.
template <class T>
class normal_ptr {
public:
    normal_ptr() = default;
    normal_ptr(std::nullptr_t) {}
    normal_ptr(T* object) : _object(object) {}
    template <class U>
    normal_ptr(const normal_ptr<U>& other) : _object(other.get()) {}

    T* get() const { return _object; }
    T& operator*() const { return *_object; }
    T* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }
    template <class U>
    bool operator==(const normal_ptr<U>& other) const {
        return _object == other.get();
    }
    bool operator==(std::nullptr_t) const { return _object == nullptr; }

private:
    T* _object = nullptr;
};

}  // namespace turbo
