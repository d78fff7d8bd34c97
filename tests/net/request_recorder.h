/*
 * Turns the callbacks of one request into state that a test thread can wait on and read. Each
 * callback takes the one mutex, records what it got and wakes the waiters; the reading methods
 * take the same mutex and return copies. With automatic reading on, the response and every chunk
 * ask for the next chunk, which drives the body to its end; with it off, the test must call
 * ReadData itself. Redirect, error, success and cancel each mark the end, which also releases
 * waits for a start or for body bytes that will not come.
 */
#pragma once

// A range-task-like delegate for request tests: records every callback,
// asks for the next chunk after the response and after each chunk (unless
// told not to), and lets the test wait for the end. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/net/i_request.h"

namespace netpeer {

class RequestRecorder final : public net::qo::IRequest::IEventDelegate {
 public:
  explicit RequestRecorder(bool autoRead = true) : autoRead_(autoRead) {}

  // A redirect counts as the end here: nothing more is read and the target is not followed, only
  // kept for the test to inspect.
  void OnRedirectReceived(net::qo::IRequest&, const net::qo::IResponse& response, const std::string& location,
                          int32_t status) override {
    std::lock_guard lock(mutex_);
    events_.push_back("redirect " + std::to_string(status));
    location_ = location;
    statusCode_ = response.GetHttpStatusCode();
    done_ = true;
    changed_.notify_all();
  }
  void OnResponseStarted(net::qo::IRequest& request, const net::qo::IResponse& response) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back("started");
      // Copied into an object of its own, so the test can look at the response after this callback
      // has returned.
      params_ = std::make_shared<net::qo::HttpParams>(response);
      changed_.notify_all();
    }
    // Called after the lock is released: should ReadData deliver on this same thread, the next
    // callback would lock the mutex again and hang.
    if (autoRead_) request.ReadData();
  }
  void OnDataReceived(net::qo::IRequest& request, const char* bytes, int32_t size) override {
    // Asked before taking the lock, so no call into the request is made while the mutex is held,
    // and before ReadData can change the amount.
    const int64_t following = request.BufferedBodyBytes();
    {
      std::lock_guard lock(mutex_);
      body_.append(bytes, static_cast<size_t>(size));
      chunkSizes_.push_back(size);
      following_.push_back(following);
      changed_.notify_all();
    }
    if (autoRead_) request.ReadData();
  }
  void OnError(int32_t code, const std::string& message, int64_t bytesSoFar) override {
    std::lock_guard lock(mutex_);
    events_.push_back("error " + std::to_string(code));
    message_ = message;
    bytesAtEnd_ = bytesSoFar;
    done_ = true;
    changed_.notify_all();
  }
  void OnSucceeded(int64_t total) override {
    std::lock_guard lock(mutex_);
    events_.push_back("succeeded");
    bytesAtEnd_ = total;
    done_ = true;
    changed_.notify_all();
  }
  void OnCanceled() override {
    std::lock_guard lock(mutex_);
    events_.push_back("canceled");
    done_ = true;
    changed_.notify_all();
  }

  // Waits for an ending callback (redirect, error, success, cancel).
  bool WaitDone(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an end that came before this call is seen at
    // once. The result is false only when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return done_; });
  }
  bool WaitStarted(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // An end without a response also wakes this wait, and the second test then turns it into
    // false. A request refused at connect thus fails at once and not after 20 seconds.
    return changed_.wait_for(lock, limit, [&] { return params_ != nullptr || done_; }) && params_ != nullptr;
  }
  bool WaitBodyBytes(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Works like WaitStarted: if the request ends with 50 bytes while 100 were asked for, this
    // returns false without waiting out the limit.
    return changed_.wait_for(lock, limit, [&] { return body_.size() >= n || done_; }) && body_.size() >= n;
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::vector<int32_t> chunkSizes() const {
    std::lock_guard lock(mutex_);
    return chunkSizes_;
  }
  // What the request said it held behind each chunk, asked during its delivery.
  std::vector<int64_t> following() const {
    std::lock_guard lock(mutex_);
    return following_;
  }
  // The pointer is shared, not the fields copied; this class does not change the object after
  // storing it.
  std::shared_ptr<net::qo::HttpParams> params() const {
    std::lock_guard lock(mutex_);
    return params_;
  }
  std::string location() const {
    std::lock_guard lock(mutex_);
    return location_;
  }
  std::string message() const {
    std::lock_guard lock(mutex_);
    return message_;
  }
  int64_t bytesAtEnd() const {
    std::lock_guard lock(mutex_);
    return bytesAtEnd_;
  }

 private:
  const bool autoRead_;
  // Mutable so that the const readers can lock it. It guards all the fields below.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string body_;
  std::vector<int32_t> chunkSizes_;
  std::vector<int64_t> following_;
  std::shared_ptr<net::qo::HttpParams> params_;
  std::string location_;
  std::string message_;
  // Stays -1 until an error or success reports a count; a redirect or a cancel leaves it so.
  int64_t bytesAtEnd_ = -1;
  int32_t statusCode_ = 0;
  bool done_ = false;
};

}  // namespace netpeer
