// The operation table itself: both clients provide every row, and the
// families hold the operations they should.
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/operation_table.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

namespace sylvane::sdk::tolk {
namespace {

// A missing form or forwarder fails the build here, not at a caller.
static_assert(!std::is_abstract_v<Client>);
static_assert(!std::is_abstract_v<TokenAutoUpdateClient>);
#define TOLK_CHECK_ROW(name, route, kind, method, path, query, body, result, R, params, args) \
  static_assert(std::is_member_function_pointer_v<decltype(&Client::name)>);                  \
  TOLK_CHECK_##kind(name)
#define TOLK_CHECK_Forward(name)                                                      \
  static_assert(std::is_member_function_pointer_v<decltype(&ClientInterface::name)>); \
  static_assert(std::is_member_function_pointer_v<decltype(&TokenAutoUpdateClient::name)>);
#define TOLK_CHECK_ForwardAny TOLK_CHECK_Forward
#define TOLK_CHECK_ForwardV2 TOLK_CHECK_Forward
#define TOLK_CHECK_ClientOnly(name)
TOLK_CLIENT_OPERATIONS(TOLK_CHECK_ROW)
#undef TOLK_CHECK_ROW

#define TOLK_COUNT_ALL(...) +1
#define TOLK_COUNT_INTERFACE(name, route, kind, ...) +TOLK_IN_INTERFACE_##kind
#define TOLK_COUNT_ROUTE(name, route, ...) +(std::string_view(#route) == kRoute)

TEST(TolkOperationTable, FamilyCounts) {
  // Projects 7; log stores 8 in the interface, the V2 listing outside; the
  // two puts; saved searches 6 and alerts 11; shards 5 and the preceding
  // cursor outside.
  EXPECT_EQ(0 TOLK_OPS_PROJECTS(TOLK_COUNT_INTERFACE), 7);
  EXPECT_EQ(0 TOLK_OPS_STORES(TOLK_COUNT_INTERFACE), 10);
  EXPECT_EQ(0 TOLK_OPS_STORES(TOLK_COUNT_ALL), 11);
  EXPECT_EQ(0 TOLK_OPS_SEARCHES_ALERTS(TOLK_COUNT_INTERFACE), 17);
  EXPECT_EQ(0 TOLK_OPS_SHARDS(TOLK_COUNT_INTERFACE), 5);
  EXPECT_EQ(0 TOLK_OPS_SHARDS(TOLK_COUNT_ALL), 6);
  // Six settings beside the service operations.
  EXPECT_EQ(0 TOLK_OPS_PULLS(TOLK_COUNT_INTERFACE), 5);
  EXPECT_EQ(0 TOLK_OPS_CONSUMERS(TOLK_COUNT_INTERFACE), 7);
  EXPECT_EQ(0 TOLK_OPS_QUERIES(TOLK_COUNT_INTERFACE), 11);
  EXPECT_EQ(0 TOLK_OPS_TAGS(TOLK_COUNT_INTERFACE), 6);
  EXPECT_EQ(0 TOLK_OPS_SUBSTORES(TOLK_COUNT_INTERFACE), 0);  // substores are Client operations only
  EXPECT_EQ(0 TOLK_OPS_SUBSTORES(TOLK_COUNT_ALL), 7);
  EXPECT_EQ(0 TOLK_OPS_DASHBOARDS(TOLK_COUNT_INTERFACE), 13);
  // Machine groups and configs 19, the two machine listings outside.
  EXPECT_EQ(0 TOLK_OPS_MACHINES(TOLK_COUNT_INTERFACE), 19);
  EXPECT_EQ(0 TOLK_OPS_MACHINES(TOLK_COUNT_ALL), 21);
  // ETL metadata 7; the inner listing and the four logging rows outside.
  EXPECT_EQ(0 TOLK_OPS_ETL_META(TOLK_COUNT_INTERFACE), 7);
  EXPECT_EQ(0 TOLK_OPS_ETL_META(TOLK_COUNT_ALL), 12);
  // The seven index rows of a log store.
  EXPECT_EQ(0 TOLK_OPS_INDEXES(TOLK_COUNT_INTERFACE), 7);
  // Resources and their records 16.
  EXPECT_EQ(0 TOLK_OPS_RESOURCES(TOLK_COUNT_INTERFACE), 16);
  // Event and metric stores 9.
  EXPECT_EQ(0 TOLK_OPS_TELEMETRY_STORES(TOLK_COUNT_INTERFACE), 9);
  // ETL jobs 8.
  EXPECT_EQ(0 TOLK_OPS_ETL(TOLK_COUNT_INTERFACE), 8);
  EXPECT_EQ(6 + (0 TOLK_CLIENT_OPERATIONS(TOLK_COUNT_INTERFACE)), 153);
}

TEST(TolkOperationTable, RoutesOfTheForms) {
  {
    constexpr std::string_view kRoute = "Account";
    EXPECT_EQ(0 TOLK_CLIENT_OPERATIONS(TOLK_COUNT_ROUTE), 7);
  }
  {
    constexpr std::string_view kRoute = "Service";
    EXPECT_EQ(0 TOLK_CLIENT_OPERATIONS(TOLK_COUNT_ROUTE), 16);
  }
  {
    constexpr std::string_view kRoute = "StoreHandle";
    EXPECT_EQ(0 TOLK_CLIENT_OPERATIONS(TOLK_COUNT_ROUTE), 24);
  }
}

}  // namespace
}  // namespace sylvane::sdk::tolk
