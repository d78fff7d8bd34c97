/*
 * Starts four context initialisations in parallel, every second one made to fail its ES 3 attempt,
 * and checks that each thread ends with its own version and error. The results go into vectors
 * sized beforehand, one slot per thread, and are read after the join, so no lock is needed. Last,
 * the EGL library is asked whether a debug callback is still registered.
 */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/gl/velora_egl_context.h"

namespace d2 {
namespace {

// Contexts initialising on several threads at once share the process's one
// debug callback: each keeps only its own thread's messages, and the
// callback is gone once the last initialisation ends.
TEST(VeloraEGLContextConcurrencyTest, SimultaneousInitsKeepTheirOwnDebugMessages) {
    auto queryDebug = reinterpret_cast<PFNEGLQUERYDEBUGKHRPROC>(eglGetProcAddress("eglQueryDebugKHR"));
    if (!queryDebug) GTEST_SKIP() << "the EGL client library offers no debug messages";
    {
        VeloraEGLContext probe;
        if (!probe.init(4, 4, nullptr)) GTEST_SKIP() << "no EGL display can be made here";
    }
    constexpr int kThreads = 4;
    std::vector<std::optional<EglInitError>> errors(kThreads);
    std::vector<int> versions(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            pthread_setname_np(pthread_self(), "velora_egl_init");
            EglContextOptions options;
            options.badContextAttributeVersion3 = i % 2 == 0;
            VeloraEGLContext context(options);
            // A failed init leaves the 0 in place, which matches neither expected version.
            if (context.init(8, 8, nullptr)) versions[i] = context.clientVersion();
            errors[i] = context.getInitError();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_EQ(versions[i], 2);
            ASSERT_TRUE(errors[i].has_value());
            // The recorded entry names eglCreateContext too, so the search below starts at the
            // line break, where the driver's own text begins.
            const size_t lineBreak = errors[i]->message.find('\n');
            ASSERT_NE(lineBreak, std::string::npos) << errors[i]->message;
            EXPECT_NE(errors[i]->message.find("eglCreateContext", lineBreak), std::string::npos);
        } else {
            EXPECT_EQ(versions[i], 3);
            EXPECT_FALSE(errors[i].has_value());
        }
    }
    // Starts non-zero, so a 0 afterwards must have been written by the query.
    EGLAttrib callback = 1;
    ASSERT_EQ(queryDebug(EGL_DEBUG_CALLBACK_KHR, &callback), EGL_TRUE);
    EXPECT_EQ(callback, 0);
}

}  // namespace
}  // namespace d2
