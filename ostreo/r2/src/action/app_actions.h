#pragma once

// Objects of the application that the library calls back through actions.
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
