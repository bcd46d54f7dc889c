// bmpread on the rarest forms the extended module reads: the stored
// compression by name, and which image of a bitmap array is read.
#include "bmpread_run.h"
#include "embedded_encoders.h"
#include "rare_encoders.h"

namespace {

using namespace bmpread_tests;
using testbmp::bmp_layout;
using testbmp::bytes;

// Finds the first "name": in the text and returns the raw characters after the colon, so a string
// value keeps its quotes. A value that opens with a brace runs through the next closing brace; any
// other stops before the next comma or closing brace, so {"width":9,"x":1} gives 9 for width.
// Nested objects, arrays and strings holding a comma or brace would be cut short.
std::string json_field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) {
        // An absent field reads as an empty string, which callers use to assert absence.
        return "";
    }
    const size_t from = at + key.size();
    const size_t to = json[from] == '{' ? json.find('}', from) + 1 : json.find_first_of(",}", from);
    return json.substr(from, to - from);
}

}  // namespace

TEST_F(BmpRead, InfoAndCheckNameTheStoredCompression) {
    const auto pixels = std::vector<std::vector<uint32_t>>{{0x12345678, 0x9ABCDEF0}};
    const struct {
        const char *name;
        bmp_layout layout;
    } cases[] = {
        {"none", testbmp::indexed_layout(8, 3, 2)},
        {"RLE8",
         [] {
             bmp_layout s = testbmp::indexed_layout(8, 3, 1);
             s.compression = 1;
             // One run of three pixels of index 1, then the end-of-bitmap pair 0, 1: exactly the 3
             // x 1 image.
             s.pixels = {3, 1, 0, 1};
             return s;
         }()},
        {"bit fields", testbmp::masked_layout(32, 40, 3, testbmp::k888, pixels)},
        {"alpha bit fields", testbmp::masked_layout(32, 40, 6, testbmp::k8888, pixels)},
        {"Huffman 1D",
         testbmp::huffman1d_layout(
             5, 1, testbmp::pack_bits(testbmp::huffman1d_bits({bytes{0, 1, 1, 0, 1}})))},
        {"RLE24", testbmp::rle24_layout(2, 1, {2, 1, 2, 3, 0, 1})},
        {"JPEG",
         testbmp::embedded_layout(
             4, 24, 16, testbmp::encode_jpeg(24, 16, 3, testbmp::test_picture(24, 16, 3, 1)))},
        {"PNG",
         testbmp::embedded_layout(
             5, 7, 5, testbmp::encode_png(7, 5, {}, testbmp::test_picture(7, 5, 3, 2)), 124)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = put("form.bmp", testbmp::make_bmp(c.layout));
        const run_result json = run({"info", "--json", in});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json_field(json.out, "compression"), "\"" + std::string(c.name) + "\"");
        const run_result text = run({"info", in});
        // Matching from the label to the line's end keeps "bit fields" from passing on a line that
        // says "alpha bit fields".
        EXPECT_NE(text.out.find("  compression  " + std::string(c.name) + "\n"), std::string::npos)
            << text.out;
        const run_result check = run({"check", in});
        EXPECT_EQ(check.status, 0) << check.err;
        // The leading comma and space do the same here: ", bit fields" does not occur in ", alpha
        // bit fields".
        EXPECT_NE(check.out.find(", " + std::string(c.name)), std::string::npos) << check.out;
    }
}

TEST_F(BmpRead, InfoTellsWhichImageOfAnArrayIsRead) {
    const bmp_layout small = testbmp::indexed_layout(8, 3, 2, false, 4);
    const bmp_layout large = testbmp::indexed_layout(4, 9, 5, false, 5);
    bmp_layout icon = testbmp::indexed_layout(8, 20, 20);
    // With CI in place of its signature the entry still counts as an image but not as a bitmap. At
    // 20 x 20 it is the largest entry, yet it must not be the one read.
    icon.signature[0] = 'C';
    icon.signature[1] = 'I';
    const bytes array = testbmp::make_bitmap_array({{20, 20, testbmp::make_bmp(icon)},
                                                    {3, 2, testbmp::make_bmp(small)},
                                                    {9, 5, testbmp::make_bmp(large)}});
    const std::string in = put("array.bmp", array);
    const std::string alone = put("large.bmp", testbmp::make_bmp(large));

    const run_result text = run({"info", in});
    EXPECT_EQ(text.status, 0) << text.err;
    // Image numbers start at 1 and include the icon, so the 9 x 5 bitmap is image 3.
    EXPECT_NE(text.out.find("  array        3 images, 2 of them bitmaps; image 3 read\n"),
              std::string::npos)
        << text.out;
    const run_result json = run({"info", "--json", "--digest", in});
    EXPECT_EQ(json_field(json.out, "array"), "{\"images\":3,\"bitmaps\":2,\"read\":3}");
    EXPECT_EQ(json_field(json.out, "width"), "9");
    const run_result plain = run({"info", "--json", "--digest", alone});
    // Without this check, two missing digests would compare equal below.
    EXPECT_FALSE(json_field(plain.out, "sha256").empty());
    EXPECT_EQ(json_field(json.out, "sha256"), json_field(plain.out, "sha256"));
    EXPECT_EQ(json_field(plain.out, "array"), "");
    // The described module reads no arrays.
    const run_result described = run({"--module", "bmp", "info", in});
    EXPECT_NE(described.status, 0);
}
