#pragma once

// The monitor's events: what the binding and the app push into the event
// centre. Routed by exact class (a subclass reaches only its own
// subscribers). Plain values, built once, never changed. UI thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/lib/monitor/render_tree.h"

namespace app::high_available {

enum class RenderEventType { beginFrame = 0, endFrame = 1 };
enum class AppStatusEventType { disappear = 0, appear = 1 };

// The error-type texts of exception events and records. The uploader keys
// its table by the part after the last ".".
inline constexpr const char* kFrameworkErrorType = "monitor.FrameworkError";
inline constexpr const char* kFrameworkExceptionType = "monitor.FrameworkException";
inline constexpr const char* kErrorWidgetType = "monitor.ErrorWidget";
inline constexpr const char* kAppErrorType = "monitor.AppError";

class BaseEvent {
public:
    virtual ~BaseEvent() = default;
};

class RenderEvent final : public BaseEvent {
public:
    RenderEvent(RenderEventType type, RenderNodePtr root = {}) : type(type), root(std::move(root)) {}
    RenderEventType type;
    RenderNodePtr root;  // set for endFrame
};

// A pointer event as the toolkit dispatched it, reduced to what the monitor
// reads: its kind and position.
struct PointerEvent {
    enum class Kind { down, move, up, hover, scroll, cancel, other };
    Kind kind = Kind::other;
    double x = 0;
    double y = 0;
};

class UserInputEvent final : public BaseEvent {
public:
    explicit UserInputEvent(PointerEvent event) : event(event) {}
    PointerEvent event;
};

class AppStatusEvent final : public BaseEvent {
public:
    explicit AppStatusEvent(AppStatusEventType type) : type(type) {}
    AppStatusEventType type;
};

class ExceptionEvent final : public BaseEvent {
public:
    ExceptionEvent(std::string error, std::string stack, std::optional<std::string> type = {})
        : error(std::move(error)), stack(std::move(stack)), type(std::move(type)) {}
    std::string error;
    std::string stack;
    std::optional<std::string> type;
};

// What a custom event and its upload record both carry.
struct CustomFields {
    std::string msg;
    int64_t category = 0;
    std::optional<double> avgValue;
    bool success = false;
    std::optional<std::string> c1, c2, c3, c4, c5;
    std::optional<std::map<std::string, std::string>> data;
};

class CustomEvent final : public BaseEvent, public CustomFields {};

// Carries an event whose dispatch has just finished; lives for its own
// dispatch only.
class AfterEvent final : public BaseEvent {
public:
    explicit AfterEvent(const BaseEvent& event) : event(&event) {}
    const BaseEvent* event;
};

// Event types nothing here produces; recorders subscribe to them.
class RouterEvent final : public BaseEvent {};
class PageEvent final : public BaseEvent {};
class ContainerEvent final : public BaseEvent {};
class ContainerLifeCycleEvent final : public BaseEvent {};
class CustomEndTimeEvent final : public BaseEvent {};

}  // namespace app::high_available
