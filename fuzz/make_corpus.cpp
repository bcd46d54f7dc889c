// Writes the seed corpora of the fuzz targets, made by the fixture writer:
//   make_corpus FILE_DIR HOST_DIR
// FILE_DIR gets one BMP file per fixture; HOST_DIR gets each fixture behind a
// few host configurations (the first bytes of a host-target input).
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bmp_writer.h"
#include "embedded_encoders.h"
#include "rare_encoders.h"
#include "twdl_bmp_format.h"

namespace {

using testbmp::bmp_layout;
using testbmp::bytes;

// The rarest forms: Huffman 1D (good, with ends of line and fill bits, cut
// short, random bits), 24-bit runs (with deltas, cut short), 64-bit pixels,
// and bitmap arrays (good, and with a chain that loops).
void rare_fixtures(std::vector<std::pair<std::string, bytes>> &out) {
    std::vector<bytes> rows = testbmp::pattern(37, 5, 2, 9);
    // The codes are kept as a string holding one entry per bit and packed into bytes only at the
    // end, so the cut fixture below can end the stream at a bit position rather than at a byte
    // boundary.
    const std::string bits = testbmp::huffman1d_bits(rows);
    out.emplace_back("huffman1d",
                     testbmp::make_bmp(testbmp::huffman1d_layout(37, 5, testbmp::pack_bits(bits))));
    out.emplace_back(
        "huffman1d_eol",
        testbmp::make_bmp(testbmp::huffman1d_layout(
            37, 5, testbmp::pack_bits(testbmp::huffman1d_bits(rows, {true, true, true})))));
    out.emplace_back("huffman1d_cut",
                     testbmp::make_bmp(testbmp::huffman1d_layout(
                         37, 5, testbmp::pack_bits(bits.substr(0, bits.size() / 2)))));
    // A fixed seed makes these bytes the same on every run, so the corpus is reproducible. The
    // arithmetic wraps at 32 bits, and bits 16 to 23 are taken because the low bits of such a
    // generator repeat after short periods. The first step gives v = 3554416254 and the byte 0xDC.
    bytes noise(40);
    uint32_t v = 12345;
    for (uint8_t &b : noise) {
        v = v * 1103515245u + 12345u;
        b = uint8_t(v >> 16);
    }
    out.emplace_back("huffman1d_random",
                     testbmp::make_bmp(testbmp::huffman1d_layout(30, 6, noise)));
    {
        std::vector<bytes> colour;
        for (const bytes &row : testbmp::pattern(11, 4, 3, 5)) {
            bytes c;
            for (const uint8_t p : row) {
                // Each pixel value turns into three bytes, for example 2 into 160, 135, 2. Equal
                // values give equal triples, so runs in the pattern are still runs for the 24-bit
                // encoder.
                c.insert(c.end(), {uint8_t(p * 80), uint8_t(255 - p * 60), uint8_t(p)});
            }
            colour.push_back(c);
        }
        const bytes codes = testbmp::encode_rle24(colour);
        out.emplace_back("rle24", testbmp::make_bmp(testbmp::rle24_layout(11, 4, codes)));
        // The iterator range needs codes to be at least 30 bytes long. A smaller picture or a
        // tighter encoding calls for a smaller cut.
        out.emplace_back("rle24_cut", testbmp::make_bmp(testbmp::rle24_layout(
                                          11, 4, bytes(codes.begin(), codes.begin() + 30))));
        // The codes start with a run of two pixels and a delta of three right and one row on,
        // which leaves the position at column 5. The literal of three pixels that follows
        // therefore crosses the right edge of the 6-pixel row.
        out.emplace_back("rle24_delta", testbmp::make_bmp(testbmp::rle24_layout(
                                            6, 4, {2, 1, 2, 3, 0, 2, 3, 1, 0, 3, 4, 5, 6, 7, 8,
                                                   9, 1, 2, 3, 0, 0, 0, 0, 1, 9, 9, 9, 0, 1})));
    }
    {
        bmp_layout s;
        s.bits = 64;
        s.width = 3;
        s.height = 2;
        // Six pixels of four 16-bit channels make 24 values. The unsigned subtraction wraps for k
        // below 3, so the low 16 bits read as signed run from -4000 to 30500 and cover negative
        // channels too. A row takes 24 bytes and needs no padding.
        for (uint32_t k = 0; k < 24; ++k) {
            testbmp::put16(s.pixels, k * 1500u - 4000u);
        }
        out.emplace_back("rgba64", testbmp::make_bmp(s));
        s.info_size = twbmp::kProfileHeaderSize;
        // Only the sign of the height changes, which marks the rows as stored top down; the same
        // pixel bytes still fill two rows.
        s.height = -2;
        out.emplace_back("rgba64_v5_top_down", testbmp::make_bmp(s));
    }
    {
        bmp_layout icon = testbmp::indexed_layout(4, 6, 6);
        icon.signature[0] = 'C';
        icon.signature[1] = 'I';
        const std::vector<testbmp::array_element> elements = {
            {6, 6, testbmp::make_bmp(icon)},
            {5, 3, testbmp::make_bmp(testbmp::indexed_layout(8, 5, 3))},
            {7, 4, testbmp::make_bmp(testbmp::indexed_layout(1, 7, 4))},
        };
        bytes array = testbmp::make_bitmap_array(elements);
        out.emplace_back("bitmap_array", array);
        // The last element's next offset back to the second.
        uint32_t last = 0;
        // Next offsets count from the start of the array and 0 ends the chain, so last stops at
        // the final element. This walk has to come before the patch below, after which no element
        // holds 0 and it would not end.
        while (testbmp::le32(array.data() + last + twbmp::kBaNext) != 0) {
            last = testbmp::le32(array.data() + last + twbmp::kBaNext);
        }
        // The first element's next field already holds the second's offset, so copying it makes
        // the chain run 1, 2, 3, 2 and so on. The intact array was stored above before this
        // change.
        testbmp::set32(array, last + twbmp::kBaNext, testbmp::le32(array.data() + twbmp::kBaNext));
        out.emplace_back("bitmap_array_loop", array);
    }
    // Embedded streams: good ones, one that lies about its size, one cut
    // short, a PNG with a bad CRC, a JPEG whose header claims huge dimensions.
    const bytes jpeg = testbmp::encode_jpeg(20, 12, 3, testbmp::test_picture(20, 12, 3, 1));
    const bytes progressive =
        testbmp::encode_jpeg(16, 8, 1, testbmp::test_picture(16, 8, 1, 2), true);
    const bytes png =
        testbmp::encode_png(9, 7, {6, 8, false, false}, testbmp::test_picture(9, 7, 4, 3));
    // The 63 samples are one palette index for each of the 9 x 7 pixels, all 5.
    const bytes palette = testbmp::encode_png(9, 7, {3, 8, true, false}, bytes(63, 5));
    out.emplace_back("jpeg", testbmp::make_bmp(testbmp::embedded_layout(4, 20, 12, jpeg)));
    out.emplace_back("jpeg_progressive_v5",
                     testbmp::make_bmp(testbmp::embedded_layout(4, 16, 8, progressive, 124)));
    out.emplace_back("jpeg_cut", testbmp::make_bmp(testbmp::embedded_layout(
                                     4, 20, 12, testbmp::cut(jpeg, jpeg.size() * 3 / 4))));
    // The stream itself stays whole; only the declared size is raised, to the largest value a
    // signed 32-bit integer holds.
    out.emplace_back("jpeg_size_lies",
                     testbmp::make_bmp(with(testbmp::embedded_layout(4, 20, 12, jpeg),
                                            [](bmp_layout &s) { s.size_image = 0x7FFFFFFF; })));
    bytes huge = jpeg;
    // Looks for the baseline frame header, marker FF C0. After it come two length bytes and one
    // precision byte, so the high byte of the height is at k + 5 and that of the width at k + 7.
    // Setting them to 0xFF turns 12 into 0xFF0C, 65292, and 20 into 0xFF14, 65300. The loop bound
    // keeps both writes inside the vector.
    for (size_t k = 0; k + 8 < huge.size(); ++k) {
        if (huge[k] == 0xFF && huge[k + 1] == 0xC0) {
            huge[k + 5] = 0xFF;  // height and width near 65535
            huge[k + 7] = 0xFF;
            break;
        }
    }
    out.emplace_back("jpeg_huge",
                     testbmp::make_bmp(testbmp::embedded_layout(4, 65292, 65292, huge)));
    out.emplace_back("png_alpha", testbmp::make_bmp(testbmp::embedded_layout(5, 9, 7, png, 108)));
    out.emplace_back("png_palette", testbmp::make_bmp(testbmp::embedded_layout(5, 9, 7, palette)));
    bytes bad_crc = png;
    // The closing IEND chunk takes 12 bytes and the CRC of the chunk before it 4 more, so the byte
    // 20 from the end is data that this CRC covers. Flipping one bit there while leaving the CRC
    // alone makes the two disagree.
    bad_crc[bad_crc.size() - 20] ^= 0x40;
    out.emplace_back("png_bad_crc", testbmp::make_bmp(testbmp::embedded_layout(5, 9, 7, bad_crc)));
    // Dropping 30 bytes removes the whole 12-byte IEND chunk and reaches into what stands before
    // it.
    out.emplace_back("png_cut", testbmp::make_bmp(testbmp::embedded_layout(
                                    5, 9, 7, testbmp::cut(png, png.size() - 30))));
}

// Returns pairs of name and complete BMP file. The names become file names in main, so they must
// be unique: a second fixture with the same name would overwrite the first.
std::vector<std::pair<std::string, bytes>> fixtures() {
    std::vector<std::pair<std::string, bytes>> out;
    // Nine pixels leave the last byte of a row partly used at 1, 2 and 4 bits, and rows need
    // padding to four bytes at every depth here; at 8 bits, 9 bytes become 12.
    for (int bits : {1, 2, 4, 8}) {
        out.emplace_back("indexed" + std::to_string(bits),
                         testbmp::make_bmp(testbmp::indexed_layout(bits, 9, 4)));
    }
    out.emplace_back("top_down8", testbmp::make_bmp(testbmp::indexed_layout(8, 5, 3, true)));
    {
        bmp_layout s;
        s.width = 3;
        s.height = 3;
        s.bits = 24;
        std::vector<bytes> rows(3, bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
        s.pixels = testbmp::pack_rows(24, 3, rows);
        out.emplace_back("rgb24", testbmp::make_bmp(s));
    }
    {
        bmp_layout s = testbmp::indexed_layout(8, 6, 2);
        s.info_size = twbmp::kCoreHeaderSize;
        out.emplace_back("core8", testbmp::make_bmp(s));
        // The assignment replaces the whole layout, so the header size has to be set again. At one
        // bit per pixel, 17 pixels put a single pixel in the third byte of a row.
        s = testbmp::indexed_layout(1, 17, 2);
        s.info_size = twbmp::kCoreHeaderSize;
        out.emplace_back("core1", testbmp::make_bmp(s));
    }
    {
        bmp_layout s = testbmp::indexed_layout(4, 7, 3);
        // The declared colour count and the palette shrink together, from the 16 entries that 4
        // bits allow to 5, so that the header still matches the palette.
        s.clr_used = 5;
        s.palette.resize(5);
        s.gap = {9, 9, 9, 9, 9, 9};
        out.emplace_back("clr_used_gap4", testbmp::make_bmp(s));
    }
    {
        bmp_layout s = testbmp::indexed_layout(8, 12, 6);
        s.compression = twbmp::kCompressionRle8;
        s.pixels = testbmp::encode_rle8(testbmp::pattern(12, 6, 256));
        out.emplace_back("rle8", testbmp::make_bmp(s));
        // Runs, a delta across rows and an early end of bitmap.
        s.pixels = {3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 0, 0, 1};
        // The stream is a run of three 7s, the literals 1, 2, 3 with a pad byte, an end of line, a
        // delta of two right and one row on, a run of two 9s, an end of line and the end of the
        // bitmap. Row 1 and the last three of the six rows get no pixels.
        out.emplace_back("rle8_delta", testbmp::make_bmp(s));
    }
    {
        bmp_layout s = testbmp::indexed_layout(4, 13, 5);
        s.compression = twbmp::kCompressionRle4;
        s.pixels = testbmp::encode_rle4(testbmp::pattern(13, 5, 16));
        out.emplace_back("rle4", testbmp::make_bmp(s));
        // A 4-bit run alternates the two halves of its byte, so 5, 0x12 gives 1, 2, 1, 2, 1. The
        // literal of five pixels takes three bytes, the last half unused, plus a pad byte to reach
        // an even count; the literal of four takes two bytes and needs no pad.
        s.pixels = {5, 0x12, 0, 5,    0x34, 0x56, 0x70, 0,    0, 0, 0, 2,
                    1, 1,    2, 0x11, 0,    4,    0xAB, 0xCD, 0, 0, 0, 1};
        out.emplace_back("rle4_delta", testbmp::make_bmp(s));
    }
    // The forms of the extended module: masked 16- and 32-bit pixels behind
    // each header size, and palette images behind the larger and OS/2 headers.
    const struct {
        const char *name;
        int bits;
        uint32_t info_size, compression;
        // In the order red, green, blue, alpha; 0xF800, 0x7E0, 0x1F gives them 5, 6 and 5 bits,
        // and a zero alpha mask means no alpha bits.
        std::array<uint32_t, 4> masks;
    } masked[] = {
        {"rgb16_555", 16, 40, 0, {0, 0, 0, 0}},
        {"rgb16_565_fields", 16, 40, 3, {0xF800, 0x7E0, 0x1F, 0}},
        {"rgb16_4444_alpha_fields", 16, 40, 6, {0xF00, 0xF0, 0xF, 0xF000}},
        {"rgb16_565_v2", 16, 52, 3, {0xF800, 0x7E0, 0x1F, 0}},
        {"rgb16_1555_v3", 16, 56, 3, {0x7C00, 0x3E0, 0x1F, 0x8000}},
        {"rgb16_4444_v4", 16, 108, 3, {0xF00, 0xF0, 0xF, 0xF000}},
        {"rgb32_888", 32, 40, 0, {0, 0, 0, 0}},
        {"rgb32_8888_v5", 32, 124, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
        {"rgb32_2101010_v5", 32, 124, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
        {"rgb32_os2", 32, 64, 0, {0, 0, 0, 0}},
    };
    for (const auto &m : masked) {
        bmp_layout s;
        s.width = 5;
        // The 32-bit images are stored top down and the 16-bit ones bottom up, so both row orders
        // are covered. The sign is passed on to pack_pixels below, which keeps the pixel data in
        // step with the header.
        s.height = m.bits == 32 ? -3 : 3;
        s.bits = uint16_t(m.bits);
        s.info_size = m.info_size;
        s.compression = m.compression;
        if (m.compression != twbmp::kCompressionNone) {
            s.masks = m.masks;
        }
        std::vector<std::vector<uint32_t>> rows(3, std::vector<uint32_t>(5, 0));
        // The generator restarts for each table entry, so entries of the same depth get the same
        // pixel values and differ in how these are read.
        uint32_t v = 0x9E3779B9u;
        for (auto &row : rows) {
            for (auto &p : row) {
                v = v * 1664525u + 1013904223u;
                p = v;
            }
        }
        s.pixels = testbmp::pack_pixels(m.bits, 5, rows, s.height < 0);
        // The pixels must be packed by now, because the profile offset is worked out from their
        // size. It counts from the start of the info header: 124 bytes of header and 3 rows of 20
        // bytes put the profile at 184. This holds only while nothing lies between header and
        // pixels.
        if (m.info_size == twbmp::kProfileHeaderSize) {
            // An embedded profile of 8 bytes, right after the pixels.
            s.header_fields = {
                {uint32_t(twbmp::kCsType), twbmp::kCsEmbedded},
                {uint32_t(twbmp::kProfileData),
                 twbmp::kProfileHeaderSize + uint32_t(s.pixels.size())},
                {uint32_t(twbmp::kProfileSize), 8},
            };
            // The length has to equal the profile size declared in the header fields above.
            s.trailer.assign(8, 0x11);
        }
        out.emplace_back(m.name, testbmp::make_bmp(s));
    }
    for (const uint32_t size : {16u, 64u, 108u}) {
        bmp_layout s = testbmp::indexed_layout(8, 7, 3);
        s.info_size = size;
        out.emplace_back("indexed8_header" + std::to_string(size), testbmp::make_bmp(s));
    }
    {
        bmp_layout s = testbmp::indexed_layout(4, 13, 5);
        s.info_size = twbmp::kProfileHeaderSize;
        s.compression = twbmp::kCompressionRle4;
        s.pixels = testbmp::encode_rle4(testbmp::pattern(13, 5, 16));
        out.emplace_back("rle4_v5", testbmp::make_bmp(s));
    }
    rare_fixtures(out);
    return out;
}

// The first 16 bytes of a host-target input: getc past the end, read caps,
// seek failures, base, progress interval and cancel, allocation failures,
// extra requests.
std::vector<std::pair<std::string, bytes>> host_configs() {
    // Each entry must be exactly 16 bytes long, since the BMP file is appended straight after it.
    // In the allocation entries the number sits above the low three bits of its byte, so 2 << 3
    // stores 16 and leaves those bits zero.
    return {
        {"plain", bytes(16, 0)},
        {"getc255", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"short_reads", {0, 1, 3, 9, 15, 0, 0, 0, 0, 3, 0, 2, 0, 1, 0, 2}},
        {"failing_reads", {0, 3, 1, 2, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"seek_fails", {0, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"base_progress_cancel", {0, 8, 0, 0, 0, 0, 5, 3, 2, 0, 0, 0, 0, 0, 0, 1}},
        {"second_allocation_fails", {0, 0, 0, 0, 0, 0, 0, 0, 2 << 3, 0, 0, 0, 0, 0, 0, 0}},
        {"fourth_allocation_fails", {0, 0, 0, 0, 0, 0, 0, 0, 4 << 3, 0, 0, 0, 0, 0, 0, 0}},
    };
}

// If the file can't be opened, the stream is already in a failed state, the write does nothing and
// the result is false. Binary mode prevents newline translation, which would alter the image bytes
// on Windows.
bool write_file(const std::filesystem::path &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

}  // namespace

// Exits with 0 when every write succeeded, 1 when at least one failed and 2 on wrong usage.
// Directories that already exist are accepted, and files of the same name in them are overwritten.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE_DIR HOST_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file_dir(argv[1]), host_dir(argv[2]);
    std::filesystem::create_directories(file_dir);
    std::filesystem::create_directories(host_dir);
    bool ok = true;
    for (const auto &[name, data] : fixtures()) {
        // The call stands before && ok so that it runs even after an earlier failure; the other
        // way round, the first failed write would skip all later ones.
        ok = write_file(file_dir / (name + ".bmp"), data) && ok;
        // Every fixture is paired with all eight configurations, giving names such as
        // rgb24-getc255. A new fixture thus adds one file to the first directory and eight to the
        // second.
        for (const auto &[config_name, config] : host_configs()) {
            bytes input = config;
            input.insert(input.end(), data.begin(), data.end());
            ok = write_file(host_dir / (name + "-" + config_name), input) && ok;
        }
    }
    return ok ? 0 : 1;
}
