#pragma once

// The full form of every drive operation by name, for the family test
// (drive_family_test.cpp): each call decodes its request from the given
// fields and sends it. The table is filled once, from three sources of a few
// families each, so that no source compiles every family's records at once.
// Read-only after the first call; any thread.

#include <map>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/vesk-sdk/client.h"

namespace sylvane::sdk::vesk {

using FamCall = clienterror::Result<std::shared_ptr<void>> (*)(Client&, const kettu::Json&,
                                                               const std::shared_ptr<StringMap>&,
                                                               const RuntimeOptions&);
using FamCallMap = std::map<std::string, FamCall>;

// Every operation of every family table.
const FamCallMap& FamCalls();

// The operations of models.records, file_ops.records and drive_ops.records.
void FamAddEngineFamilies(FamCallMap& m);
// The operations of admin.records.
void FamAddAdminFamily(FamCallMap& m);
// The operations of identity.records and media.records.
void FamAddIdentityMediaFamilies(FamCallMap& m);

}  // namespace sylvane::sdk::vesk

// Plain function pointers: several hundred std::function objects in one
// source took it near two gigabytes to compile.
#define SYLVANE_FAM_REQUEST(Name, Req)                                                      \
  m[#Name] = +[](Client& c, const kettu::Json& fields, const std::shared_ptr<StringMap>& h, \
                 const RuntimeOptions& rt) -> clienterror::Result<std::shared_ptr<void>> {  \
    Req req;                                                                                \
    if (auto err = kettu::Convert(fields, req)) return std::unexpected(err);                \
    return c.Name##WithOptions(req, h, rt);                                                 \
  };
#define SYLVANE_FAM_NONE(Name)                                                             \
  m[#Name] = +[](Client& c, const kettu::Json&, const std::shared_ptr<StringMap>& h,       \
                 const RuntimeOptions& rt) -> clienterror::Result<std::shared_ptr<void>> { \
    return c.Name##WithOptions(h, rt);                                                     \
  };
#define SYLVANE_FAM_TEXT(Name)                                                             \
  m[#Name] = +[](Client& c, const kettu::Json&, const std::shared_ptr<StringMap>& h,       \
                 const RuntimeOptions& rt) -> clienterror::Result<std::shared_ptr<void>> { \
    return c.Name##WithOptions("unsent", h, rt);                                           \
  };
