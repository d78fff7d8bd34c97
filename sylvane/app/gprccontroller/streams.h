#pragma once

// The two stream shapes the controllers serve, apart from the RPC
// framework, so a controller can be driven by a test's own stream. Read
// blocks until a message or the end of the client's side (false); Write
// blocks until the message is handed to the transport (false: the stream
// is gone). One reader and one writer thread may use a stream at once.

namespace sylvane::app::gprccontroller {

template <class In, class Out>
class BidiStream {
 public:
  virtual ~BidiStream() = default;
  virtual bool Read(In* msg) = 0;
  virtual bool Write(const Out& msg) = 0;
  // True once the client cancelled or the server stopped.
  virtual bool IsCancelled() const = 0;
};

template <class Out>
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual bool Write(const Out& msg) = 0;
  virtual bool IsCancelled() const = 0;
};

}  // namespace sylvane::app::gprccontroller
