#pragma once

// The drive facade's peer-test fixture: a signed-in facade over the
// simulator holding folder "Docs" with "a.txt" in it, and a share-token
// provider that records what it was asked. Test-thread only, but the
// provider may be asked from the facade's workers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {

class FakeProvider final : public v2::ShareTokenProvider {
 public:
  clienterror::Result<std::string> GetShareToken(const runtime::Context&, const std::string& d, const std::string& u,
                                                 const std::string& share) override {
    std::lock_guard l(mu);
    asked.push_back(d + "|" + u + "|" + share);
    if (fail) return std::unexpected(clienterror::Plain("no token"));
    return "provided-" + share;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  bool fail = false;
};

inline v2::UploadPartInfo Part(int number, std::int64_t size, std::string url = "") {
  v2::UploadPartInfo p;
  p.PartNumber = number;
  p.PartSize = size;
  p.UploadUrl = std::move(url);
  return p;
}

class FacadePeerTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    vesk_ = SignedIn();
    folder_ = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
    file_ = *State({{"op", Json("add_file")},
                    {"name", Json("a.txt")},
                    {"parent", Json(folder_)},
                    {"content", Json("123456789")}})
                 .Find("file_id")
                 ->AsString();
  }
  std::shared_ptr<v2::Vesk> vesk_;
  std::string folder_, file_;
  runtime::Context ctx_ = runtime::Context::Background();
};

}  // namespace sylvane::vesk::simtest
