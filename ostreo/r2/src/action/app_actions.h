#pragma once

// Objects of the application that the library calls back through actions.
// The library calls them on its own loop threads, never the application's:
// an action may be called from several of them at once, so implementations
// must be thread-safe; a log listener is called from the log loop only, one
// line at a time, and may log in turn.
namespace velora {

// An application action handed in through the player's setAction.
class IMediaPlayerAction {
public:
    virtual ~IMediaPlayerAction() = default;
    virtual int execute(void* in, void* out) = 0;
};

// The application's log listener: one call per library log line. It has no
// virtual destructor; it is never deleted through this interface.
class IVeloraLogListener {
public:
    virtual void onLog(const char* line) = 0;

protected:
    ~IVeloraLogListener() = default;
};

}  // namespace velora
