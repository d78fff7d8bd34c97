#pragma once

// Serves the history service of the local RPC interface: lists one
// mapping's history with filters, paging and an order of history columns,
// clears a time range and direction, deletes one entry. Stateless; any
// number of handler threads at once.

#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace proto {
class ListHistoryRequest;
class ListHistoryResponse;
class ClearHistoryRequest;
class ClearHistoryResponse;
class DeleteHistoryRequest;
class DeleteHistoryResponse;
}  // namespace proto

namespace sylvane::app::factory {
class SyncMappingServiceFactory;
}

namespace sylvane::app::gprccontroller {

class HistoryController {
 public:
  explicit HistoryController(factory::SyncMappingServiceFactory* services) : services_(services) {}

  clienterror::Error ListHistory(const runtime::Context& ctx, const proto::ListHistoryRequest& req,
                                 proto::ListHistoryResponse* resp) const;
  clienterror::Error ClearHistory(const runtime::Context& ctx, const proto::ClearHistoryRequest& req,
                                  proto::ClearHistoryResponse* resp) const;
  clienterror::Error DeleteHistory(const runtime::Context& ctx, const proto::DeleteHistoryRequest& req,
                                   proto::DeleteHistoryResponse* resp) const;

 private:
  factory::SyncMappingServiceFactory* services_;
};

// The host's order words in the history table's terms: empty gives
// "id desc"; "CompleteTime", "FileSize" and "FileName" become their
// columns, then the whole text is lower-cased.
std::string HistoryOrderByText(std::string_view orderBy);
// Every run of bytes that is not valid UTF-8 becomes one "_".
std::string RepairUtf8(std::string_view text);

}  // namespace sylvane::app::gprccontroller
