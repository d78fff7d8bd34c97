#pragma once

// Base of the objects carried as the opaque value of the URL layer's
// interrupt record; getType tells the interrupt and DNS hooks which kind of
// caller they serve (1 a request context, 3 a DNS-over-HTTPS fetcher).
// getType is called on the URL layer's thread of the exchange; implementations
// answer a constant, so they are thread-safe by construction.

namespace r2 {

class InterruptCallbackOpaque {
public:
    virtual int getType() = 0;
    virtual ~InterruptCallbackOpaque() = default;
};

}  // namespace r2
