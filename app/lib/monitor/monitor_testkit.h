/*
 * Feeds the monitor controlled time and trees, and keeps the records it emits. A test builds a
 * Performance on a FakeMonitorClock, attaches a Collector before pushing events, advances the
 * clock by hand and then reads the collected records. Tree nodes are plain data that a test edits
 * between steps through the public fields.
 */
#pragma once

// Test doubles of the monitor: a hand-driven clock, a hand-built item tree
// and a recorder of what reaches the data centre. Tests only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "app/lib/monitor/clock.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/render_tree.h"

namespace monitortest {

namespace ha = app::high_available;

// Wall and monotonic time come from one counter, so they advance in step and differ by exactly
// kEpochUs. Nothing moves unless a test calls an advance method: advanceMs(16) adds 16000 us to
// both.
class FakeMonitorClock final : public ha::MonitorClock {
public:
    static constexpr int64_t kEpochUs = 1'700'000'000'000'000;
    int64_t wallUs() const override { return kEpochUs + _us; }
    int64_t monotonicUs() const override { return _us; }
    void advanceUs(int64_t us) { _us += us; }
    void advanceMs(int64_t ms) { _us += ms * 1000; }

private:
    int64_t _us = 0;
};

class FakeNode final : public ha::RenderNode, public std::enable_shared_from_this<FakeNode> {
public:
    explicit FakeNode(Kind kind = Kind::plain, std::optional<ha::LogicalSize> size = ha::LogicalSize{100, 100})
        : _kind(kind), _size(size) {}
    static std::shared_ptr<FakeNode> make(Kind kind = Kind::plain,
                                          std::optional<ha::LogicalSize> size = ha::LogicalSize{100, 100}) {
        return std::make_shared<FakeNode>(kind, size);
    }
    // Hands the child back so a test can build deeper levels from the result. The child keeps its
    // own visits pointer, so counting walks over a whole tree needs the same pointer assigned in
    // each node.
    std::shared_ptr<FakeNode> add(std::shared_ptr<FakeNode> child) {
        _children.push_back(child);
        return child;
    }
    Kind kind() const override { return _kind; }
    std::optional<ha::LogicalSize> size() const override { return _size; }
    bool attached() const override { return isAttached; }
    uintptr_t identity() const override { return reinterpret_cast<uintptr_t>(this); }
    double scrollPosition() const override { return position; }
    std::string plainText() const override { return text; }
    bool isRouteOverlay() const override { return routeOverlay; }
    // Counts one visit per call, on leaves too and whatever the filter is. The filter looks at
    // each child's onStage, not at this node's own flag, and isAttached plays no part.
    void visitChildren(bool onStageOnly, const std::function<void(std::shared_ptr<ha::RenderNode>)>& visit) override {
        ++*visits;
        for (auto& child : _children) {
            if (!onStageOnly || child->onStage) visit(child);
        }
    }

    bool isAttached = true;
    bool onStage = true;
    bool routeOverlay = false;
    double position = 0;
    std::string text;
    // Shared by a tree so a test can count walks.
    std::shared_ptr<int> visits = std::make_shared<int>(0);

private:
    Kind _kind;
    std::optional<ha::LogicalSize> _size;
    std::vector<std::shared_ptr<FakeNode>> _children;
};

// Collects the records of the listed exact types that reach the data centre.
class Collector final : public ha::BaseUploader, public ha::DataObserver {
public:
    // The data centre stores the raw pointer and has no call to remove it, so the collector must
    // outlive the last push of a listed type. Upload record types belong in uploads: push never
    // hands an upload record to a processor.
    Collector(ha::Performance& monitor, const ha::TypeList& uploads, const ha::TypeList& data = {}) {
        if (!uploads.empty()) monitor.dataCenter().registerUploader(this, uploads);
        if (!data.empty()) monitor.dataCenter().registerProcessor(this, data);
    }
    void upload(const std::shared_ptr<ha::BaseUploadData>& record) override { records.push_back(record); }
    void process(const std::shared_ptr<ha::BaseData>& record) override { records.push_back(record); }
    // Picks by exact dynamic type, in arrival order; a record of a class derived from T is left
    // out, as in the data centre's own matching.
    template <class T>
    std::vector<std::shared_ptr<T>> of() const {
        std::vector<std::shared_ptr<T>> out;
        for (auto& r : records) {
            if (typeid(*r) == typeid(T)) out.push_back(std::static_pointer_cast<T>(r));
        }
        return out;
    }
    std::vector<std::shared_ptr<ha::BaseData>> records;
};

}  // namespace monitortest
