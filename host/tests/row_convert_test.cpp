// The row converter: every delivered form into every target, against pixels
// worked out here one at a time, at widths around the vector steps, each row
// ending at the end of a page; and the row reader's converting rows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "copy_bytes.h"
#include "fixtures.h"
#include "guarded_buffer.h"
#include "twdl_host.h"
#include "twdl_row_convert.h"

namespace {

using twhost::row_order;
using twhost::row_target;
using rgba = std::array<uint8_t, 4>;

// Checks row conversion against a slow model: source_row packs known pixels into a delivered form,
// expected_row writes the same pixels straight into the target form, and convert_row must turn the
// first into the second byte for byte. Both sides compute their pixels from the position alone, so
// neither depends on the converter's output. Further tests cover a short palette and copy_bytes,
// then the row_reader, whose converted rows, plain rows and file-order strips are held against the
// fixtures' pixels. A reader only moves forward, so each new pass over a file builds a new one.
struct source_case {
    const char *name;
    row_order order;
    int bits;
};

const source_case kSources[] = {
    {"indices1", row_order::indices, 1}, {"indices2", row_order::indices, 2},
    {"indices4", row_order::indices, 4}, {"indices8", row_order::indices, 8},
    {"bgr", row_order::bgr, 24},         {"bgra", row_order::bgra, 32},
    {"rgb", row_order::rgb, 24},         {"rgba", row_order::rgba, 32},
};

// A packed value other than 0 also serves as the flag for targets that hold indices: expected_row
// and the main test go by it to choose between indices and colours.
struct target_case {
    const char *name;
    row_target target;
    int packed;  // bits of a packed target, else 0
};

const target_case kTargets[] = {
    {"rgb", row_target::rgb, 0},         {"rgba", row_target::rgba, 0},
    {"bgr", row_target::bgr, 0},         {"bgra", row_target::bgra, 0},
    {"argb32", row_target::argb32, 0},   {"alpha", row_target::alpha, 0},
    {"packed1", row_target::packed1, 1}, {"packed2", row_target::packed2, 2},
    {"packed4", row_target::packed4, 4}, {"packed8", row_target::packed8, 8},
};

// Around the steps of 4, 5 and 16 pixels and the leftovers of each.
const int32_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 21, 31, 32, 33, 47, 50, 65};

// Differs between the channels of a pixel and between neighbouring pixels, so swapped channels or
// a slip by one pixel show. The sum wraps at 256: byte_of(4, 1) is 148 + 101 + 13 + 7 = 269, kept
// as 13.
uint8_t byte_of(int32_t x, int channel) {
    return uint8_t(x * 37 + channel * 101 + (x >> 2) * 13 + 7);
}

// The palette: every entry a colour of its own.
std::vector<twhost::rgb> palette(int bits) {
    // Holds all 2^bits entries, so index_of can never point past the end. Channels 5 to 7 keep
    // these colours apart from the direct pixels, which use channels 0 to 3.
    std::vector<twhost::rgb> p;
    for (int i = 0; i < (1 << bits); ++i) {
        p.push_back({byte_of(i, 5), byte_of(i, 6), byte_of(i, 7)});
    }
    return p;
}

// The mask keeps the index within its depth, and x / 3 breaks the regular beat of x * 7. At 1 bit,
// pixels 0 to 5 give 0, 1, 0, 0, 1, 0 where x * 7 alone would just alternate.
unsigned index_of(int32_t x, int bits) {
    return unsigned(x * 7 + x / 3) & ((1u << bits) - 1);
}

// The pixel x shows; colours without alpha are opaque.
rgba pixel_of(const source_case &s, const std::vector<twhost::rgb> &pal, int32_t x) {
    // The result is in the order red, green, blue, alpha whatever the source's order; source_row
    // and expected_row do their own reordering.
    if (s.order == row_order::indices) {
        const twhost::rgb &c = pal[index_of(x, s.bits)];
        return {c.r, c.g, c.b, 255};
    }
    return {byte_of(x, 0), byte_of(x, 1), byte_of(x, 2),
            s.bits == 32 ? byte_of(x, 3) : uint8_t(255)};
}

// The source row, its unused bits 0.
std::vector<uint8_t> source_row(const source_case &s, const std::vector<twhost::rgb> &pal,
                                int32_t width) {
    if (s.order == row_order::indices) {
        // Rounds up to whole bytes: five 2-bit pixels are 10 bits and take 2 bytes. The row must
        // start as zeros because the indices are ORed in.
        std::vector<uint8_t> row((size_t(width) * size_t(s.bits) + 7) / 8, 0);
        for (int32_t x = 0; x < width; ++x) {
            const size_t bit = size_t(x) * size_t(s.bits);
            // The leftmost pixel takes the highest bits. At 2 bits, pixel 5 starts at bit 10,
            // which is byte 1 with a shift of 8 - 2 - 2 = 4.
            row[bit / 8] |= uint8_t(index_of(x, s.bits) << (8 - s.bits - int(bit % 8)));
        }
        return row;
    }
    std::vector<uint8_t> row;
    const bool bgr = s.order == row_order::bgr || s.order == row_order::bgra;
    for (int32_t x = 0; x < width; ++x) {
        const rgba p = pixel_of(s, pal, x);
        row.insert(row.end(), {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2]});
        if (s.bits == 32) {
            row.push_back(p[3]);
        }
    }
    return row;
}

std::vector<uint8_t> expected_row(const source_case &s, const target_case &t,
                                  const std::vector<twhost::rgb> &pal, int32_t width) {
    std::vector<uint8_t> out;
    if (t.packed != 0) {
        // Indices keep their value and only move into a wider field: a 1-bit row starting 0, 1
        // begins with byte 0x01 in packed4. The test calls this only where the target field is at
        // least as wide as the source's, so no index spills into its neighbour.
        out.assign((size_t(width) * size_t(t.packed) + 7) / 8, 0);
        for (int32_t x = 0; x < width; ++x) {
            const size_t bit = size_t(x) * size_t(t.packed);
            out[bit / 8] |= uint8_t(index_of(x, s.bits) << (8 - t.packed - int(bit % 8)));
        }
        return out;
    }
    for (int32_t x = 0; x < width; ++x) {
        const rgba p = pixel_of(s, pal, x);
        switch (t.target) {
            case row_target::rgb:
                out.insert(out.end(), {p[0], p[1], p[2]});
                break;
            case row_target::rgba:
                out.insert(out.end(), {p[0], p[1], p[2], p[3]});
                break;
            case row_target::bgr:
                out.insert(out.end(), {p[2], p[1], p[0]});
                break;
            case row_target::bgra:
                out.insert(out.end(), {p[2], p[1], p[0], p[3]});
                break;
            // This target is a 32-bit word in the host's own byte order, so the expected bytes are
            // copied out of a real word. On a little-endian host they come out as blue, green,
            // red, alpha.
            case row_target::argb32: {
                const uint32_t word = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 |
                                      uint32_t(p[1]) << 8 | uint32_t(p[2]);
                uint8_t bytes[4];
                std::memcpy(bytes, &word, 4);
                out.insert(out.end(), bytes, bytes + 4);
                break;
            }
            // Only alpha gets here, since the packed targets have returned above: one byte per
            // pixel, 255 where the source has no alpha.
            default:
                out.push_back(p[3]);
                break;
        }
    }
    return out;
}

}  // namespace

TEST(RowConvert, EveryFormIntoEveryTarget) {
    for (const source_case &s : kSources) {
        const std::vector<twhost::rgb> pal =
            s.order == row_order::indices ? palette(s.bits) : std::vector<twhost::rgb>();
        // The form is given a pointer into pal, so pal is declared first and outlives it. For
        // direct colours pal is empty and the entry count is 0.
        twhost::row_form from;
        from.order = s.order;
        from.bits = s.bits;
        from.palette = pal.data();
        from.palette_entries = pal.size();
        for (const target_case &t : kTargets) {
            // Every source converts to the colour and alpha targets. A packed target takes only
            // indices no wider than its own field: indices2 goes into packed4 but not into
            // packed1, and bgr into none of them.
            const bool wanted =
                t.packed == 0 || (s.order == row_order::indices && t.packed >= s.bits);
            ASSERT_EQ(twhost::converts(from, t.target), wanted) << s.name << " to " << t.name;
            for (const int32_t width : kWidths) {
                SCOPED_TRACE(std::string(s.name) + " to " + t.name + ", width " +
                             std::to_string(width));
                const std::vector<uint8_t> row = source_row(s, pal, width);
                const size_t out_bytes = twhost::target_row_bytes(t.target, width);
                // Both rows end where a page ends: a step past either faults.
                testhost::page_end_buffer in(row.size()), out(out_bytes);
                ASSERT_NE(in.data(), nullptr);
                ASSERT_NE(out.data(), nullptr);
                std::memcpy(in.data(), row.data(), row.size());
                // The fill exposes bytes that the converter leaves out. convert_row is also called
                // for the pairs it does not support, and there the whole fill must survive.
                std::memset(out.data(), 0xA5, out_bytes);
                twhost::convert_row(from, in.data(), width, t.target, out.data());
                const std::vector<uint8_t> got(out.data(), out.data() + out_bytes);
                if (wanted) {
                    ASSERT_EQ(got, expected_row(s, t, pal, width));
                } else {
                    ASSERT_EQ(got, std::vector<uint8_t>(out_bytes, 0xA5));  // left alone
                }
            }
        }
    }
}

TEST(RowConvert, IndicesPastAShortPaletteAreBlack) {
    const std::vector<twhost::rgb> pal = {{10, 20, 30}, {40, 50, 60}};
    twhost::row_form from;
    from.order = row_order::indices;
    from.bits = 4;
    from.palette = pal.data();
    // The converter has to go by this count, not by the 16 indices that four bits can name. Index
    // 15 lies past the two entries and gives 0, 0, 0, and the index 0 after it shows that the row
    // carries on normally.
    from.palette_entries = pal.size();
    const uint8_t row[2] = {0x01, 0xF0};  // 0, 1, 15, 0
    uint8_t out[12];
    twhost::convert_row(from, row, 4, row_target::rgb, out);
    const uint8_t want[12] = {10, 20, 30, 40, 50, 60, 0, 0, 0, 10, 20, 30};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof out));
}

// Row copies take a path of their own when the destination lies a little
// past the source within a page: every distance around it, sizes around the
// bounds of that path, the bytes on either side left as they were.
TEST(RowConvert, CopiesAtEveryDistanceAreExact) {
    // The destination starts up to 64 + 4095 bytes into its buffer and a byte on either side of
    // the copy is checked; the extra page and 128 bytes make room for that.
    std::vector<uint8_t> from(2 * 4096 + (1 << 20)), to(from.size() + 4096 + 128);
    for (size_t i = 0; i < from.size(); ++i) {
        // i * 31 alone repeats every 256 bytes, which would hide a copy taken from a whole page
        // away. With i / 257 added, bytes 4096 apart differ by 15 or 16.
        from[i] = uint8_t(i * 31 + i / 257);
    }
    for (const size_t n : {size_t(4095), size_t(4096), size_t(4096 + 63), size_t(32768 + 5),
                           (size_t(1) << 20) - 1, size_t(1) << 20}) {
        // Copies of more than 40000 bytes try only distances 0, 13, 26 and 39, which keeps down
        // the cost of the largest sizes.
        for (size_t distance = 0; distance <= 40; distance += (n > 40000 ? 13 : 1)) {
            // The destination `distance` bytes past the source within a page.
            const auto base = reinterpret_cast<uintptr_t>(to.data());
            const size_t src_at = 64 + 7;
            // Solves for the offset that puts the destination `distance` bytes past the source
            // modulo 4096. With from at page offset 16, to at 32 and a distance of 5, 16 + 71 + 5
            // - 32 - 64 is -4, masked to 4092; the destination then lies at 32 + 64 + 4092, page
            // offset 92, which is 16 + 71 + 5. Unsigned wrapping does no harm because 4096 is a
            // power of two.
            const size_t dst_at =
                (reinterpret_cast<uintptr_t>(from.data()) + src_at + distance - base - 64) & 4095u;
            // Filled afresh each time, or bytes from the previous copy could pass for a correct
            // result or trip the checks on either side.
            std::fill(to.begin(), to.end(), uint8_t(0xA5));
            twdl_common::copy_bytes(to.data() + 64 + dst_at, from.data() + src_at, n);
            ASSERT_TRUE(std::equal(from.begin() + src_at, from.begin() + std::ptrdiff_t(src_at + n),
                                   to.begin() + std::ptrdiff_t(64 + dst_at)))
                << n << " bytes, distance " << distance;
            ASSERT_EQ(to[63 + dst_at], 0xA5) << n << " bytes, distance " << distance;
            ASSERT_EQ(to[64 + dst_at + n], 0xA5) << n << " bytes, distance " << distance;
        }
    }
}

// The reader's converting rows against the fixtures' pixels, in windows of
// rows and of bytes, from strips of several sizes: the delivered form of
// every kind, straight from the module's strip into the caller's row.
TEST(RowConvert, ReaderConvertsEachRowIntoTheCallersRow) {
    const twhost::module m(TWDL_TEST_MODULE);
    struct window {
        int32_t first, count, skip_pixels, strip;
    };
    const window windows[] = {
        {0, -1, 0, 0}, {0, -1, 0, 1}, {3, 5, 0, 2}, {2, 7, 8, 3}, {1, -1, 16, 0}};
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        for (const window &w : windows) {
            SCOPED_TRACE(fx.name + ", rows from " + std::to_string(w.first) + ", pixels from " +
                         std::to_string(w.skip_pixels) + ", strips of " + std::to_string(w.strip));
            twhost::image img(m, std::make_shared<twhost::memory_source>(fx.file));
            twhost::read_request r;
            r.first_row = w.first;
            r.row_count = w.count;
            // skip counts bytes, not pixels. The windows skip 0, 8 or 16 pixels so that the
            // division is exact at every depth: 8 pixels are 1 byte at 1 bit and 24 bytes at 24
            // bits.
            r.skip = w.skip_pixels * fx.bits / 8;
            r.strip_rows = w.strip;
            twhost::row_reader reader(img, r);
            const int32_t width = reader.width();
            ASSERT_EQ(width, fx.width - w.skip_pixels);
            std::vector<uint8_t> rgb(size_t(width) * 3), with_alpha(size_t(width) * 4);
            for (int32_t y = 0; y < reader.rows(); ++y) {
                ASSERT_TRUE(reader.next(row_target::rgb, rgb.data())) << "row " << y;
                for (int32_t x = 0; x < width; ++x) {
                    const hostfix::rgb want = fx.pixel(w.skip_pixels + x, w.first + y);
                    ASSERT_EQ((hostfix::rgb{rgb[3 * size_t(x)], rgb[3 * size_t(x) + 1],
                                            rgb[3 * size_t(x) + 2]}),
                              want)
                        << "pixel " << x << ", row " << y;
                }
            }
            // Once the rows are used up the converting call returns false; the plain call further
            // down returns null instead.
            EXPECT_FALSE(reader.next(row_target::rgb, rgb.data()));
            // Alternating with next(), which hands out the same row form.
            twhost::image again(m, std::make_shared<twhost::memory_source>(fx.file));
            twhost::row_reader mixed(again, r);
            // Both forms of next() advance the same position, so each row is taken by just one of
            // them. A call that failed to advance, or advanced twice, would put the later rows out
            // of step with y.
            for (int32_t y = 0; y < mixed.rows(); ++y) {
                if (y % 2 == 0) {
                    ASSERT_TRUE(mixed.next(row_target::rgba, with_alpha.data()));
                } else {
                    const uint8_t *row = mixed.next();
                    ASSERT_NE(row, nullptr);
                    // reader_row_form describes the rows that next() hands out. The strips in
                    // read_file_order are converted with module_row_form instead, so the two are
                    // not to be mixed up.
                    twhost::convert_row(twhost::reader_row_form(again.info()), row, width,
                                        row_target::rgba, with_alpha.data());
                }
                for (int32_t x = 0; x < width; ++x) {
                    const hostfix::rgb want = fx.pixel(w.skip_pixels + x, w.first + y);
                    const uint8_t *p = with_alpha.data() + 4 * size_t(x);
                    ASSERT_EQ((rgba{p[0], p[1], p[2], p[3]}),
                              (rgba{want[0], want[1], want[2], 255}))
                        << "pixel " << x << ", row " << y;
                }
            }
            EXPECT_EQ(mixed.next(), nullptr);
        }
    }
}

namespace {

// The rows a file-order reader hands out, as RGB, with their stored indices;
// `refusal` has the text of what it threw.
struct file_order_rows {
    // stored[k] and rgb[k] belong to the same row and are always added together.
    std::vector<int32_t> stored;
    std::vector<std::vector<uint8_t>> rgb;
    std::string refusal;
};

file_order_rows read_file_order(const twhost::module &m, const hostfix::bytes &file,
                                int32_t strip) {
    file_order_rows out;
    twhost::image img(m, std::make_shared<twhost::memory_source>(file));
    twhost::read_request r;
    r.file_order = true;
    r.strip_rows = strip;
    twhost::row_reader reader(img, r);
    // In file order a row is handed out at its full stride, padding included.
    EXPECT_EQ(reader.row_bytes(), img.info().stride);
    int32_t first = 0, count = 0;
    try {
        while (const uint8_t *data = reader.next_strip(first, count)) {
            EXPECT_GE(count, 1);
            // A strip size of 0 sets no bound of its own, so a strip may then hold as many rows as
            // the image has.
            EXPECT_LE(count, strip > 0 ? strip : img.info().height);
            for (int32_t k = 0; k < count; ++k) {
                std::vector<uint8_t> rgb(size_t(img.info().width) * 3);
                // Rows start a stride apart but only the image's width is converted, so padding
                // never reaches the RGB copy.
                twhost::convert_row(twhost::module_row_form(img.info()),
                                    data + size_t(k) * size_t(img.info().stride), img.info().width,
                                    row_target::rgb, rgb.data());
                out.stored.push_back(first + k);
                out.rgb.push_back(rgb);
            }
        }
    } catch (const twhost::error &e) {
        // Caught here and not in the test, so that the rows delivered before the refusal are still
        // returned with its text.
        out.refusal = e.what();
    }
    return out;
}

void expect_stored_rows(const hostfix::fixture &fx, const file_order_rows &got) {
    for (size_t k = 0; k < got.stored.size(); ++k) {
        // Rows must arrive in sequence from 0, without gaps or repeats; this also makes k the
        // stored row in the next line. In a bottom-up image of 10 rows, stored row 0 is row 9 of
        // the picture.
        ASSERT_EQ(got.stored[k], int32_t(k));
        const int32_t y = fx.top_down ? int32_t(k) : fx.height - 1 - int32_t(k);
        for (int32_t x = 0; x < fx.width; ++x) {
            const uint8_t *p = got.rgb[k].data() + 3 * size_t(x);
            ASSERT_EQ((hostfix::rgb{p[0], p[1], p[2]}), fx.pixel(x, y))
                << "stored row " << k << ", pixel " << x;
        }
    }
}

}  // namespace

// File order: every stored row once, first in the file first, in strips of
// the requested size; a file cut short gives every row before its end, then
// the module's refusal.
TEST(RowReaderFileOrder, StoredRowsInStripsThenTheRefusal) {
    const twhost::module m(TWDL_TEST_MODULE);
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        for (const int32_t strip : {0, 1, 4}) {
            SCOPED_TRACE(fx.name + ", strips of " + std::to_string(strip));
            const file_order_rows whole = read_file_order(m, fx.file, strip);
            EXPECT_EQ(whole.refusal, "");
            ASSERT_EQ(whole.stored.size(), size_t(fx.height));
            expect_stored_rows(fx, whole);

            // Cut in the middle of the stored rows.
            const uint32_t pixels_at = uint32_t(fx.file[10]) | uint32_t(fx.file[11]) << 8;
            const size_t cut = pixels_at + (fx.file.size() - pixels_at) / 2;
            const hostfix::bytes shorter(fx.file.begin(), fx.file.begin() + long(cut));
            const file_order_rows part = read_file_order(m, shorter, strip);
            EXPECT_EQ(part.refusal, "Unexpected End of BMP File reached.");
            ASSERT_LT(part.stored.size(), size_t(fx.height));
            ASSERT_GT(part.stored.size(), size_t(0));
            // Without compression the row count follows from the stride: with 30 bytes left and a
            // stride of 12, two rows are whole and the half row is not handed out. Run-length rows
            // vary in size, so for them only the bounds above are checked.
            if (fx.name.compare(0, 3, "rle") != 0) {
                twhost::image img(m, std::make_shared<twhost::memory_source>(fx.file));
                EXPECT_EQ(part.stored.size(), (cut - pixels_at) / size_t(img.info().stride));
            }
            expect_stored_rows(fx, part);
        }
    }
}

TEST(RowReaderFileOrder, PartialEndsTheRowsWithTheText) {
    const twhost::module m(TWDL_TEST_MODULE);
    const hostfix::fixture fx = hostfix::make("bits24", 24, hostfix::form::bottom_up, 27, 22, 5);
    const hostfix::bytes shorter(fx.file.begin(), fx.file.end() - 200);
    twhost::image img(m, std::make_shared<twhost::memory_source>(shorter));
    twhost::read_request r;
    r.file_order = true;
    // With partial set, the cut ends the rows with a null and leaves its text in failure();
    // without it, as in the test above, the reader throws.
    r.partial = true;
    // 19 whole rows are left, so the file ends inside the fourth strip, stored rows 15 to 19. The
    // four whole rows at the start of that strip must still be delivered.
    r.strip_rows = 5;
    twhost::row_reader reader(img, r);
    int32_t rows = 0;
    while (reader.next() != nullptr) {
        ++rows;
    }
    // 200 bytes take the last two stored rows of 84 bytes and part of a third.
    EXPECT_EQ(rows, 22 - 3);
    EXPECT_EQ(reader.failure(), "Unexpected End of BMP File reached.");

    // File order is refused together with a first row other than 0, and already in the
    // constructor, before any row is asked for.
    twhost::read_request window = r;
    window.first_row = 1;
    EXPECT_THROW(twhost::row_reader(img, window), twhost::error);
}
