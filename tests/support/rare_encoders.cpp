/*
 * Turns rows of pixels into compressed streams for test images, and wraps streams or finished
 * files in the headers that carry them. Fax codes are built as text: huffman1d_bits cuts each row
 * into runs, append_run splits a run into codes looked up by huffman1d_code, and pack_bits makes
 * bytes of the result for huffman1d_layout. The encoders walk their rows backwards because the
 * streams start at the bottom row. The layout functions set sizes, depth and compression but do
 * not check that the stream agrees with them.
 */
#include "rare_encoders.h"

#include <cstring>

namespace testbmp {

namespace {

struct code_string {
    uint32_t run;
    // Kept as text because leading zeros count: white 1 is 000111 and white 2 is 0111, which as
    // plain numbers would both be 7.
    const char *bits;
};

// ITU-T T.4, terminating and make-up codes.
const code_string kWhite[] = {
    {0, "00110101"},     {1, "000111"},       {2, "0111"},         {3, "1000"},
    {4, "1011"},         {5, "1100"},         {6, "1110"},         {7, "1111"},
    {8, "10011"},        {9, "10100"},        {10, "00111"},       {11, "01000"},
    {12, "001000"},      {13, "000011"},      {14, "110100"},      {15, "110101"},
    {16, "101010"},      {17, "101011"},      {18, "0100111"},     {19, "0001100"},
    {20, "0001000"},     {21, "0010111"},     {22, "0000011"},     {23, "0000100"},
    {24, "0101000"},     {25, "0101011"},     {26, "0010011"},     {27, "0100100"},
    {28, "0011000"},     {29, "00000010"},    {30, "00000011"},    {31, "00011010"},
    {32, "00011011"},    {33, "00010010"},    {34, "00010011"},    {35, "00010100"},
    {36, "00010101"},    {37, "00010110"},    {38, "00010111"},    {39, "00101000"},
    {40, "00101001"},    {41, "00101010"},    {42, "00101011"},    {43, "00101100"},
    {44, "00101101"},    {45, "00000100"},    {46, "00000101"},    {47, "00001010"},
    {48, "00001011"},    {49, "01010010"},    {50, "01010011"},    {51, "01010100"},
    {52, "01010101"},    {53, "00100100"},    {54, "00100101"},    {55, "01011000"},
    {56, "01011001"},    {57, "01011010"},    {58, "01011011"},    {59, "01001010"},
    {60, "01001011"},    {61, "00110010"},    {62, "00110011"},    {63, "00110100"},
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},
    {320, "00110110"},   {384, "00110111"},   {448, "01100100"},   {512, "01100101"},
    {576, "01101000"},   {640, "01100111"},   {704, "011001100"},  {768, "011001101"},
    {832, "011010010"},  {896, "011010011"},  {960, "011010100"},  {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};
const code_string kBlack[] = {
    {0, "0000110111"},
    {1, "010"},
    {2, "11"},
    {3, "10"},
    {4, "011"},
    {5, "0011"},
    {6, "0010"},
    {7, "00011"},
    {8, "000101"},
    {9, "000100"},
    {10, "0000100"},
    {11, "0000101"},
    {12, "0000111"},
    {13, "00000100"},
    {14, "00000111"},
    {15, "000011000"},
    {16, "0000010111"},
    {17, "0000011000"},
    {18, "0000001000"},
    {19, "00001100111"},
    {20, "00001101000"},
    {21, "00001101100"},
    {22, "00000110111"},
    {23, "00000101000"},
    {24, "00000010111"},
    {25, "00000011000"},
    {26, "000011001010"},
    {27, "000011001011"},
    {28, "000011001100"},
    {29, "000011001101"},
    {30, "000001101000"},
    {31, "000001101001"},
    {32, "000001101010"},
    {33, "000001101011"},
    {34, "000011010010"},
    {35, "000011010011"},
    {36, "000011010100"},
    {37, "000011010101"},
    {38, "000011010110"},
    {39, "000011010111"},
    {40, "000001101100"},
    {41, "000001101101"},
    {42, "000011011010"},
    {43, "000011011011"},
    {44, "000001010100"},
    {45, "000001010101"},
    {46, "000001010110"},
    {47, "000001010111"},
    {48, "000001100100"},
    {49, "000001100101"},
    {50, "000001010010"},
    {51, "000001010011"},
    {52, "000000100100"},
    {53, "000000110111"},
    {54, "000000111000"},
    {55, "000000100111"},
    {56, "000000101000"},
    {57, "000001011000"},
    {58, "000001011001"},
    {59, "000000101011"},
    {60, "000000101100"},
    {61, "000001011010"},
    {62, "000001100110"},
    {63, "000001100111"},
    {64, "0000001111"},
    {128, "000011001000"},
    {192, "000011001001"},
    {256, "000001011011"},
    {320, "000000110011"},
    {384, "000000110100"},
    {448, "000000110101"},
    {512, "0000001101100"},
    {576, "0000001101101"},
    {640, "0000001001010"},
    {704, "0000001001011"},
    {768, "0000001001100"},
    {832, "0000001001101"},
    {896, "0000001110010"},
    {960, "0000001110011"},
    {1024, "0000001110100"},
    {1088, "0000001110101"},
    {1152, "0000001110110"},
    {1216, "0000001110111"},
    {1280, "0000001010010"},
    {1344, "0000001010011"},
    {1408, "0000001010100"},
    {1472, "0000001010101"},
    {1536, "0000001011010"},
    {1600, "0000001011011"},
    {1664, "0000001100100"},
    {1728, "0000001100101"},
};
// These make-up codes serve both colours, so huffman1d_code picks this table by run length before
// it looks at the colour.
const code_string kExtended[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// N is deduced from the array, so one linear search serves tables of different sizes. A run
// without an entry gives null, which huffman1d_code turns into an empty string.
template <size_t N>
const char *find(const code_string (&table)[N], uint32_t run) {
    for (const code_string &c : table) {
        if (c.run == run) {
            return c.bits;
        }
    }
    return nullptr;
}

// Writes make-up codes from the largest down, then one terminating code: a run of 5200 becomes
// 2560, 2560, 64 and 16.
void append_run(std::string &out, bool black, uint32_t run) {
    // The bound is 2560 + 64 so that the single make-up code below can reach 2560 but not pass it:
    // 2623 skips the loop and gives 2560 and 63, while 2624 loses 2560 here and goes on as 64 and
    // 0.
    while (run >= 2560 + 64) {
        out += huffman1d_code(black, 2560);
        run -= 2560;
    }
    if (run >= 64) {
        out += huffman1d_code(black, run / 64 * 64);
        run %= 64;
    }
    // Written even when 0 is left, since a make-up code does not end a run: 128 pixels are the
    // code of 128 followed by that of 0.
    out += huffman1d_code(black, run);
}

void append_eol(std::string &out, const huffman1d_options &o) {
    if (o.fill_to_byte) {
        // The 12 is the length of the end of line itself. After 5 bits, 7 zeros bring the text to
        // 12, and the code then ends at bit 24.
        while ((out.size() + 12) % 8 != 0) {
            out += '0';
        }
    }
    out += kHuffmanEol;
}

}  // namespace

std::string huffman1d_code(bool black, uint32_t run) {
    const char *bits = run >= 1792 ? find(kExtended, run)
                       : black     ? find(kBlack, run)
                                   : find(kWhite, run);
    return bits != nullptr ? bits : "";
}

std::string huffman1d_bits(const std::vector<bytes> &rows, const huffman1d_options &o) {
    std::string out;
    // Testing before the decrement lets the unsigned index reach 0 and stop without wrapping.
    for (size_t r = rows.size(); r-- > 0;) {
        if (o.eol_before_rows) {
            append_eol(out, o);
        }
        const bytes &row = rows[r];
        // The colours alternate from white and are not stored, so a row that begins black needs a
        // white run of 0 first: {1, 1, 0} gives white 0, black 2, white 1.
        bool black = false;
        size_t x = 0;
        // The second test lets an empty row in once, so that it still gets the code of a white run
        // of 0. As x then stays 0, only the break below ends that row.
        while (x < row.size() || x == 0) {
            size_t n = 0;
            while (x + n < row.size() && (row[x + n] != 0) == black) {
                ++n;
            }
            append_run(out, black, uint32_t(n));
            x += n;
            black = !black;
            if (x >= row.size()) {
                break;
            }
        }
    }
    if (o.rtc) {
        for (int k = 0; k < 6; ++k) {
            append_eol(out, o);
        }
    }
    return out;
}

bytes pack_bits(const std::string &bits) {
    // Rounded up to whole bytes and zeroed, so only the 1 bits need setting and the padding is
    // already there: "101" becomes the one byte 0xA0.
    bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            out[i / 8] |= uint8_t(0x80u >> (i % 8));
        }
    }
    return out;
}

bmp_layout huffman1d_layout(int32_t width, int32_t height, const bytes &stream) {
    bmp_layout s;
    s.info_size = 64;
    s.width = width;
    s.height = height;
    s.bits = 1;
    s.compression = twbmp::kOs2CompressionHuffman1D;
    // The order matches the encoder's indices: 0 is white and 1 is black.
    s.palette = {{255, 255, 255}, {0, 0, 0}};
    s.pixels = stream;
    return s;
}

// Each turn of the inner loop writes an even number of bytes, so every code starts at an even
// offset. Without rows the result is empty, with no end of bitmap either.
bytes encode_rle24(const std::vector<bytes> &rows) {
    bytes out;
    for (size_t r = rows.size(); r-- > 0;) {
        const bytes &row = rows[r];
        const size_t width = row.size() / 3;
        const auto same = [&](size_t a, size_t b) {
            return std::memcmp(row.data() + 3 * a, row.data() + 3 * b, 3) == 0;
        };
        size_t x = 0;
        while (x < width) {
            size_t n = 1;
            // A count is one byte, hence the limit of 255: 256 equal pixels become a run of 255
            // and a single pixel.
            while (x + n < width && n < 255 && same(x, x + n)) {
                ++n;
            }
            if (n >= 3) {
                out.push_back(uint8_t(n));
                out.insert(out.end(), row.begin() + long(3 * x), row.begin() + long(3 * x + 3));
                x += n;
                continue;
            }
            // Pixels up to the next run of three equal ones.
            size_t end = x;
            // Fewer than three equal pixels start at x, or the branch above would have taken them,
            // so this moves at least one pixel on and the outer loop cannot stall.
            while (end < width && end - x < 255 &&
                   !(end + 2 < width && same(end, end + 1) && same(end, end + 2))) {
                ++end;
            }
            const size_t m = end - x;
            // After a 0 byte, the values 0, 1 and 2 mean end of line, end of bitmap and delta, so
            // an absolute run cannot be shorter than three pixels.
            if (m < 3) {
                for (size_t k = 0; k < m; ++k) {
                    out.push_back(1);
                    out.insert(out.end(), row.begin() + long(3 * (x + k)),
                               row.begin() + long(3 * (x + k) + 3));
                }
            } else {
                out.push_back(0);
                out.push_back(uint8_t(m));
                out.insert(out.end(), row.begin() + long(3 * x), row.begin() + long(3 * end));
                // Absolute runs are padded to an even length: 5 pixels are 15 bytes and get one
                // more.
                if ((3 * m) % 2 != 0) {
                    out.push_back(0);
                }
            }
            x = end;
        }
        out.push_back(0);
        // Row 0 is the top row and so the last one written; it ends with end of bitmap in place of
        // end of line.
        out.push_back(r == 0 ? 1 : 0);
    }
    return out;
}

bmp_layout rle24_layout(int32_t width, int32_t height, const bytes &codes) {
    bmp_layout s;
    s.info_size = 64;
    s.width = width;
    s.height = height;
    s.bits = 24;
    s.compression = twbmp::kOs2CompressionRle24;
    s.pixels = codes;
    return s;
}

// Each file must hold at least as many bytes as its bfOffBits says, since it is cut there. The
// first pass finds where each header lands and how long the chain is; the second needs both to
// write its offsets.
bytes make_bitmap_array(const std::vector<array_element> &elements,
                        const std::vector<uint32_t> &next_offsets) {
    constexpr uint32_t kArrayHeader = 14;
    // Each element's headers and palette, up to its bfOffBits, stay in the
    // chain; its pixels move behind the chain.
    std::vector<uint32_t> heads;
    // With bfOffBits of 1078 and 62, the heads lie at 0 and 1092 and the chain is 1168 bytes long.
    uint32_t chain = 0;
    for (const array_element &e : elements) {
        heads.push_back(chain);
        chain += kArrayHeader + le32(e.file.data() + twbmp::kBfOffBits);
    }
    bytes out;
    bytes tail;
    for (size_t i = 0; i < elements.size(); ++i) {
        const bytes &f = elements[i].file;
        const uint32_t off = le32(f.data() + twbmp::kBfOffBits);
        // A given list may be shorter than the elements; those past its end get their true offset,
        // and the last element gets 0.
        const uint32_t next = i < next_offsets.size()   ? next_offsets[i]
                              : i + 1 < elements.size() ? heads[i + 1]
                                                        : 0;
        out.push_back('B');
        out.push_back('A');
        put32(out, kArrayHeader);
        put32(out, next);
        put16(out, elements[i].display_width);
        put16(out, elements[i].display_height);
        bytes head(f.begin(), f.begin() + long(off));
        // Must come before this element's pixels join the tail, whose size so far is their offset
        // behind the chain. Only the copy in head is changed.
        set32(head, twbmp::kBfOffBits, chain + uint32_t(tail.size()));
        out.insert(out.end(), head.begin(), head.end());
        tail.insert(tail.end(), f.begin() + long(off), f.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace testbmp
