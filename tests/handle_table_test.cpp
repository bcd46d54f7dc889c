// The handle table behind image handles and global memory blocks: when a
// freed handle's value comes back, with the generation wrap.
#include "handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Add and remove cycles of one entry until a handle equal to the first comes
// back (0 when it does not within max_cycles); the first handle resolves at
// no point in between.
template <class Table>
uint64_t cycles_until_repeat(Table &table, uint64_t max_cycles, bool &resolved_early) {
    const uintptr_t first = table.add(1);
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(table.remove(first));
    resolved_early = false;
    for (uint64_t cycle = 1; cycle <= max_cycles; ++cycle) {
        const uintptr_t h = table.add(2);
        EXPECT_NE(h, 0u);
        if (h == first) {
            table.remove(h);
            return cycle;
        }
        resolved_early |= table.find(first) != nullptr;
        EXPECT_TRUE(table.remove(h));
        EXPECT_FALSE(table.remove(h));  // a second remove finds nothing
    }
    return 0;
}

}  // namespace

// With 4 generation bits (15 generations, 0 is never used) over 7 slots, a
// freed handle comes back only after every slot has gone through every
// generation: 7 x 15 cycles, the wrap included.
TEST(HandleTable, FewGenerationBitsSpreadReuseOverAllSlots) {
    twdl::handle_table<int, 3, 4, 0> table;
    bool early = false;
    EXPECT_EQ(cycles_until_repeat(table, 1000, early), 7u * 15u);
    EXPECT_FALSE(early);
}

// Live entries keep their slots; the others rotate.
TEST(HandleTable, LiveEntriesStayWhileOthersRotate) {
    twdl::handle_table<int, 3, 4, 0> table;
    std::vector<uintptr_t> live;
    for (int i = 0; i < 3; ++i) {
        live.push_back(table.add(100 + i));
    }
    bool early = false;
    EXPECT_EQ(cycles_until_repeat(table, 1000, early), 4u * 15u);
    EXPECT_FALSE(early);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(table.find(live[size_t(i)]), nullptr);
        EXPECT_EQ(*table.find(live[size_t(i)]), 100 + i);
    }
    // A full table refuses more.
    std::vector<uintptr_t> more;
    for (uintptr_t h = table.add(0); h != 0; h = table.add(0)) {
        more.push_back(h);
    }
    EXPECT_EQ(more.size(), 4u);
}

// The layout of 32-bit image handles (16 index bits, 16 generation bits):
// a freed handle does not come back within a million cycles, where 12
// generation bits on one slot brought it back after 4095.
TEST(HandleTable, ThirtyTwoBitHandlesDoNotComeBackSoon) {
    twdl::handle_table<int, 16, 16, 0> table;
    bool early = false;
    EXPECT_EQ(cycles_until_repeat(table, 1000000, early), 0u);
    EXPECT_FALSE(early);
}

// The layout this build uses for image handles.
TEST(HandleTable, ImageHandlesOfThisBuildDoNotComeBackSoon) {
    twdl::image_handle_table<int> table;
    bool early = false;
    EXPECT_EQ(cycles_until_repeat(table, 300000, early), 0u);
    EXPECT_FALSE(early);
}

// Made-up values and 0 name nothing.
TEST(HandleTable, MadeUpHandlesNameNothing) {
    twdl::image_handle_table<int> table;
    const uintptr_t h = table.add(5);
    ASSERT_NE(h, 0u);
    for (uintptr_t v : {uintptr_t{0}, h + 1, h ^ (uintptr_t{1} << 20), ~uintptr_t{0}, h - 1}) {
        EXPECT_EQ(table.find(v), nullptr) << v;
    }
    EXPECT_EQ(*table.find(h), 5);
}
