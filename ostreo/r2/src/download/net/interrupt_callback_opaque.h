#pragma once

// Base of the opaque values the URL layer hands back to the interrupt, DNS
// and performance hooks; getType tells the hooks whose context it is. Every
// opaque given to the URL layer must be a pointer to this base (cast to it
// before it becomes void*). Thread-safety is the deriving class's business.

#include <cstdint>

namespace r2 {

class InterruptCallbackOpaque {
public:
    virtual ~InterruptCallbackOpaque() = default;
    // 1 a network request's connection; 3 a DNS-over-HTTPS fetch.
    virtual int32_t getType() const = 0;
};

}  // namespace r2
