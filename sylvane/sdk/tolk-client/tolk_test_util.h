#pragma once

// A scripted transport for the log client's tests, installed through the
// transport's send hook for the life of the object: each answer is a status
// (with error_body for non-200) or a transport failure text; every request
// is kept. Thread-safe. Also a client of a fixed endpoint and keys.

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/tolk-client/client.h"

namespace sylvane::sdk::tolk::tolktest {

// A client of "http://example.test" with fixed keys.
struct ExampleClient {
  Client c;
  ExampleClient() {
    c.Endpoint = "http://example.test";
    c.AccessKeyID = "id";
    c.AccessKeySecret = "secret";
  }
};

// A request header as sent, or "<none>".
inline std::string RequestHeader(const kettu::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// A request body as sent ("" without one).
inline std::string RequestBody(const kettu::HttpRequest& r) {
  return r.body ? kettu::ReadAll(*r.body).value() : std::string();
}

class FakeTransport {
 public:
  using Answer = std::variant<int, std::string>;  // status, or transport failure text
  explicit FakeTransport(std::vector<Answer> answers) : answers_(std::move(answers)) {
    kettu::SetSendHook([this](kettu::SendFunction) {
      return [this](const kettu::HttpRequest& req) -> clienterror::Result<kettu::Response> { return Serve(req); };
    });
  }
  ~FakeTransport() { kettu::SetSendHook(nullptr); }

  std::vector<kettu::HttpRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string error_body = R"({"errorCode":"ServerBusy","errorMessage":"later"})";
  std::string ok_body = "{}";
  std::map<std::string, std::string> ok_headers;  // lower-case names, on 200 replies

 private:
  clienterror::Result<kettu::Response> Serve(const kettu::HttpRequest& req) {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    const Answer a = requests_.size() <= answers_.size() ? answers_[requests_.size() - 1] : Answer(200);
    if (const auto* text = std::get_if<std::string>(&a)) {
      return std::unexpected(clienterror::New(kettu::ErrTransport, *text));
    }
    kettu::Response resp;
    resp.StatusCode = std::get<int>(a);
    resp.Headers["x-log-requestid"] = "rid-7";
    resp.HeaderLines = {{"x-log-requestid", "rid-7"}};
    if (resp.StatusCode == 200) {
      for (const auto& [k, v] : ok_headers) {
        resp.Headers[k] = v;
        resp.HeaderLines.emplace_back(k, v);
      }
    }
    resp.Body = kettu::StreamOf(resp.StatusCode == 200 ? ok_body : error_body);
    return resp;
  }
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<kettu::HttpRequest> requests_;
};

}  // namespace sylvane::sdk::tolk::tolktest
