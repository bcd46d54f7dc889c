// The platform layer's global memory blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "global_hooks.h"
#include "twdl_platform.h"

// Takes global memory blocks through allocation, locking, lookup of a handle from its pointer, and
// freeing, with sound handles, dead ones, a forced failure and several threads at once. A block's
// bytes are reached by locking its handle, and each test frees what it allocates. The failure
// setting would outlast its test, so it is set back, and the live count is compared with a
// starting value.
TEST(GlobalMemory, BlocksAreZeroFilledAndLockCounted) {
    const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, 100);
    ASSERT_NE(mem, 0u);
    EXPECT_EQ(twp_global_size(mem), 100u);
    auto *p = static_cast<uint8_t *>(twp_global_lock(mem));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(p[i], 0);
    }
    // A second lock gives the same address and brings the count to 2, so it takes two unlocks to
    // reach 0.
    EXPECT_EQ(twp_global_lock(mem), p);
    EXPECT_EQ(twp_global_handle(p), mem);
    EXPECT_NE(twp_global_unlock(mem), 0);  // still locked once
    EXPECT_EQ(twp_global_unlock(mem), 0);
    EXPECT_EQ(twp_global_free(mem), 0u);
}

TEST(GlobalMemory, DeadHandlesNeverResolve) {
    EXPECT_EQ(twp_global_lock(0), nullptr);
    EXPECT_EQ(twp_global_lock(0x12345678), nullptr);
    EXPECT_EQ(twp_global_lock(~twp_mem{0}), nullptr);
    const twp_mem old = twp_global_alloc(TWP_GMEM_MOVEABLE, 8);
    ASSERT_EQ(twp_global_free(old), 0u);
    EXPECT_EQ(twp_global_lock(old), nullptr);
    EXPECT_EQ(twp_global_size(old), 0u);
    // Freeing returns 0 on success and the handle itself on failure.
    EXPECT_EQ(twp_global_free(old), old);  // a second free fails
    EXPECT_EQ(twp_global_handle(nullptr), 0u);
#if !defined(_WIN32)
    // The slot is reused with a new generation: the old handle stays dead.
    // (The system's global memory of Windows hands a freed handle out again.)
    const twp_mem reused = twp_global_alloc(TWP_GMEM_MOVEABLE, 8);
    EXPECT_NE(reused, old);
    EXPECT_EQ(twp_global_lock(old), nullptr);
    EXPECT_NE(twp_global_lock(reused), nullptr);
    twp_global_free(reused);
#endif
}

TEST(GlobalMemory, FailureInjectionAndLiveCount) {
    const size_t before = twp_global_live_count();
    // One more allocation succeeds and the next fails. Passing -1 turns this off again before the
    // checks, so that it cannot reach other allocations.
    twp_global_fail_after(1);
    const twp_mem first = twp_global_alloc(TWP_GMEM_MOVEABLE, 4);
    const twp_mem second = twp_global_alloc(TWP_GMEM_MOVEABLE, 4);
    twp_global_fail_after(-1);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(twp_global_live_count(), before + 1);
    twp_global_free(first);
    EXPECT_EQ(twp_global_live_count(), before);
}

TEST(GlobalMemory, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, 16);
                auto *p = static_cast<uint8_t *>(twp_global_lock(mem));
                // A failed ASSERT inside the lambda leaves only the lambda, so the other threads
                // go on and the joins below still complete.
                ASSERT_NE(p, nullptr);
                std::memset(p, t, 16);
                ASSERT_EQ(twp_global_handle(p), mem);
                twp_global_unlock(mem);
                ASSERT_EQ(twp_global_free(mem), 0u);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
}
