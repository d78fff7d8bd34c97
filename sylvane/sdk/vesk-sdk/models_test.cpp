#include "sylvane/sdk/vesk-sdk/models.h"
#include <gtest/gtest.h>
namespace sylvane::sdk::vesk { namespace { TEST(ModelsTest, Empty) { File f; EXPECT_EQ(f.String(), "{}"); } } }
