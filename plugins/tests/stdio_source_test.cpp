// The loader's stream over the FILE gdk-pixbuf opens: every read gives the
// file's bytes, wherever in a page the caller's memory lies against them
// (some distances go through a buffer of its own, in pieces).
#include "stdio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "temp_file.h"

namespace {

TEST(PixbufStdioStream, ReadsAtEveryDistanceAreTheFilesBytes) {
    testbmp::bytes data(700000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 13 + i / 4093);
    }
    const std::string path = plugintest::write_temporary("stdio.bin", data);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    constexpr off_t kBase = 100;  // where the load began
    const twpixbuf::stdio_source source(f, kBase);
    const std::unique_ptr<twhost::stream> s = source.open();
    ASSERT_TRUE(s);
    std::vector<uint8_t> into(600000 + 2 * 4096);
    for (const int32_t pos : {0, 5000}) {
        for (const int32_t n : {5000, 600000}) {
            for (size_t distance = 0; distance < 40; ++distance) {
                SCOPED_TRACE(std::to_string(n) + " bytes at " + std::to_string(pos) +
                             ", distance " + std::to_string(distance));
                const auto base = reinterpret_cast<uintptr_t>(into.data());
                uint8_t *to = into.data() + ((uintptr_t(kBase + pos) + distance - base) & 4095u);
                ASSERT_EQ(s->seek(pos, 0), pos);
                ASSERT_EQ(s->read(to, n), n);
                ASSERT_TRUE(std::equal(to, to + n, data.begin() + kBase + pos));
                ASSERT_EQ(s->getc(), data[size_t(kBase + pos + n)]);
            }
        }
    }
    // Cut short by the end of the file, through the buffer and straight in.
    const int32_t last = int32_t(data.size()) - int32_t(kBase) - 4500;
    for (size_t distance : {size_t(0), size_t(7)}) {
        const auto base = reinterpret_cast<uintptr_t>(into.data());
        uint8_t *to = into.data() + ((uintptr_t(kBase + last) + distance - base) & 4095u);
        ASSERT_EQ(s->seek(last, 0), last);
        ASSERT_EQ(s->read(to, 9000), 4500) << distance;
        EXPECT_TRUE(std::equal(to, to + 4500, data.end() - 4500)) << distance;
        EXPECT_EQ(s->getc(), -1);
    }
    std::fclose(f);
}

}  // namespace
