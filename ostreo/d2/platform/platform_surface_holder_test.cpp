#include "ostreo/d2/platform/platform_surface_holder.h"

#include <gtest/gtest.h>

namespace d2 {
namespace {

class CountingListener : public OnUpdateSurfaceListener {
public:
    void onUpdateSurface(void* /*surface*/) override { ++updates; }
    int updates = 0;
};

// Nothing on this platform sets a surface: a new holder answers null, offers
// no listener, and its release (twice, as a wrapper may) changes nothing.
TEST(PlatformSurfaceHolderTest, NewHolderHasNoSurfaceAndNoListener) {
    PlatformSurfaceHolder holder;
    CountingListener listener;
    holder.setOnUpdateSurfaceListener(&listener);
    EXPECT_FALSE(holder.hasOnUpdateSurfaceListener());
    EXPECT_FALSE(holder.isUpdateSurfaceListenerSupported());
    EXPECT_EQ(holder.getSurface(), nullptr);
    EXPECT_EQ(holder.getNativeWindow(), nullptr);
    holder.release();
    holder.release();
    EXPECT_EQ(holder.getSurface(), nullptr);
    EXPECT_EQ(holder.getNativeWindow(), nullptr);
    EXPECT_EQ(listener.updates, 0);
}

}  // namespace
}  // namespace d2
