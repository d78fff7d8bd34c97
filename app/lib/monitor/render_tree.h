#pragma once

// How the monitor sees the window's item tree, without naming the toolkit:
// one node per item, with what the frame recorders (viewport search, scroll
// offsets) and the contentful check need. The binding adapts its toolkit's
// items; tests build trees by hand. A node handle stays valid after its item
// is gone (it then answers detached). UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::high_available {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

class RenderNode {
public:
    enum class Kind { plain, viewport, text, image, texture, excludeSemantics };
    virtual ~RenderNode() = default;

    virtual Kind kind() const = 0;
    // Absent while the item has not been laid out.
    virtual std::optional<LogicalSize> size() const = 0;
    // False once the item has left the tree (or is gone).
    virtual bool attached() const = 0;
    // The identity the scroll-offset maps are keyed by.
    virtual uintptr_t identity() const = 0;
    // A viewport's scroll position in logical pixels (0 for other kinds).
    virtual double scrollPosition() const = 0;
    // A text node's plain text (empty for other kinds).
    virtual std::string plainText() const = 0;
    // The overlay that stacks the routes: only its on-stage entries count.
    virtual bool isRouteOverlay() const = 0;
    // Children in visiting order; `onStageOnly` keeps those that take part
    // in semantics (the visible ones).
    virtual void visitChildren(bool onStageOnly, const std::function<void(std::shared_ptr<RenderNode>)>& visit) = 0;
};

using RenderNodePtr = std::shared_ptr<RenderNode>;

}  // namespace app::high_available
