// bmpread on a file of more than 2 GiB of pixels, made sparse: only the
// headers and the rows that the test reads are written.
#include <filesystem>
#include <fstream>

#include "bmpread_run.h"

namespace {

using namespace bmpread_tests;

class BmpReadLarge : public BmpRead {};

// A complete 30000 x 23870 24-bit file, bottom-up: its top rows lie past
// byte 2^31 - 1. info describes it whole, and convert writes those rows.
TEST_F(BmpReadLarge, PixelsPastTwoGigabytesAreConverted) {
    constexpr int32_t kWidth = 30000, kHeight = 23870;
    const int64_t stride = testbmp::stride_of(24, kWidth);
    testbmp::bmp_layout s;
    s.bits = 24;
    s.width = kWidth;
    s.height = kHeight;
    s.size_image = uint32_t(stride * kHeight);
    const hostfix::bytes headers = testbmp::make_bmp(s);
    const std::string in = put("large.bmp", headers);
    const int64_t size = int64_t(headers.size()) + stride * kHeight;
    std::filesystem::resize_file(in, uintmax_t(size));
    // The top two rows, the last stored.
    const std::vector<hostfix::bytes> top = hostfix::colour_rows(kWidth, 2, 7);
    {
        std::fstream f(in, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(size - 2 * stride));
        for (int r = 1; r >= 0; --r) {
            f.write(reinterpret_cast<const char *>(top[size_t(r)].data()),
                    std::streamsize(top[size_t(r)].size()));
            f.seekp(std::streamoff(stride - int64_t(top[size_t(r)].size())), std::ios::cur);
        }
        ASSERT_TRUE(f.good());
    }
    ASSERT_GT(size, int64_t(INT32_MAX));

    const run_result info = run({"info", "--max-pixels", "0", in});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\n  size         30000 x 23870\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("truncated"), std::string::npos) << info.out;

    const run_result convert =
        run({"convert", "--max-pixels", "0", "--rows", "0:3", in, path("top.png")});
    ASSERT_EQ(convert.status, 0) << convert.err;
    const decoded_png png = read_png(path("top.png"));
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, uint32_t(kWidth));
    ASSERT_EQ(png.height, 3u);
    for (size_t r = 0; r < 2; ++r) {
        for (size_t x = 0; x < size_t(kWidth); ++x) {
            const hostfix::rgb want = {top[r][3 * x + 2], top[r][3 * x + 1], top[r][3 * x]};
            ASSERT_EQ(png.pixels[r][x], want) << "row " << r << ", column " << x;
        }
    }
    EXPECT_EQ(png.pixels[2][0], (hostfix::rgb{0, 0, 0}));
}

}  // namespace
