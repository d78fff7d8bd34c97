#pragma once

// One runner for every drive operation: the operation tables (*.records)
// describe each operation once (name, method, path, authorisation, how the
// request travels, how the answer is read, its records), gen_records.py
// writes an OperationInfo per operation and thin client methods that call
// RunOperation with it. Descriptors are immutable; the runner keeps no
// state and may run on any number of threads at once.
//
//   // written by the generator:
//   Result<std::shared_ptr<BatchCopyResponse>> Client::BatchCopyWithOptions(...) {
//     return RunOperation<BatchCopyResponse>(*this, kOperations[0], &request, headers, runtime);
//   }

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu-utils/runtime_options.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/morvellan-openapi/client.h"

namespace sylvane::sdk::vesk {

inline constexpr const char* kApiVersion = "2022-03-01";

// The most of an answer body that no record takes (a binary answer without
// a stream field) read before the transfer is ended.
inline constexpr std::int64_t kUnreadAnswerBytes = std::int64_t{1} << 20;

// How the request's fields travel.
enum class OperationTravel : std::uint8_t {
  kJson,   // a JSON body of the set fields
  kForm,   // the same as a URL-encoded form
  kQuery,  // the URL query (a GET): no body, no content type
  kText,   // the field "body" itself (text, or the raw bytes) as the body; other set fields in the query
  kNone,   // no request record: no body, no query
};

// How a successful answer is read.
enum class OperationAnswer : std::uint8_t {
  kJson,    // parsed as JSON into the body field (or parsed and dropped)
  kArray,   // the same, for a JSON array
  kText,    // the text itself into a text body field
  kBinary,  // a stream body field takes it unread; else at most kUnreadAnswerBytes are read
  kNone,    // read as text and dropped
};

struct OperationInfo {
  const char* name;  // also the action header
  const char* method;
  const char* path;
  const char* auth;   // "AK" or "Anonymous"
  const char* group;  // the area of the service it belongs to
  OperationTravel travel;
  OperationAnswer answer;
  const kettu::RecordInfo& (*request)();   // null: no request record
  const kettu::RecordInfo& (*twin)();      // the record the request is copied into before it travels; null: none
  const kettu::RecordInfo& (*response)();  // headers, statusCode and perhaps body
  std::shared_ptr<void> (*make_twin)();    // a new empty twin
};

// Runs one operation into `response` (a record of op.response): validation,
// the request built as op.travel says (an unwritable body fails with
// ErrBadRequest and nothing is sent), one Execute, the answer read as
// op.answer says. `reset` empties the response before each attempt.
clienterror::Error RunOperationInto(openapi::Client& client, const OperationInfo& op, const void* request,
                                    const std::shared_ptr<kettu::StringMap>& headers,
                                    const kettu_utils::RuntimeOptions& runtime, void* response, void (*reset)(void*));

template <class Resp>
clienterror::Result<std::shared_ptr<Resp>> RunOperation(openapi::Client& client, const OperationInfo& op,
                                                        const void* request,
                                                        const std::shared_ptr<kettu::StringMap>& headers,
                                                        const kettu_utils::RuntimeOptions& runtime) {
  auto response = std::make_shared<Resp>();
  if (auto err = RunOperationInto(client, op, request, headers, runtime, response.get(),
                                  [](void* r) { *static_cast<Resp*>(r) = Resp(); })) {
    return std::unexpected(err);
  }
  return response;
}

}  // namespace sylvane::sdk::vesk
