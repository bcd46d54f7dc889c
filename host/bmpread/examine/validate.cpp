/*
 * Gathers warnings about a file whose parts disagree: a palette too small for its pixels, empty
 * masks, run-length codes that leave the image, and header sizes that do not match the bytes.
 * validate reads the headers, works out how many palette entries fit, and walks the pixels through
 * a byte_reader where that can show faults. The walkers leave their tallies, and for run-length
 * codes the end of the pixels, in one walk_result, from which the texts are made. Size comparisons
 * come last, as they need that end.
 */
#include "validate.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rle_walk.h"
#include "twdl_bmp_format.h"

namespace bmpread {

namespace {

// The stored bytes from a position on, up to `end`, through the stream's
// own buffer (placed by read_at, which takes 64-bit positions).
class byte_reader {
  public:
    byte_reader(twhost::stream &s, int64_t position, int64_t end)
        : stream_(s), position_(position), end_(end) {
        // Asking for no bytes only places the stream. If that fails, end_ falls back to position_,
        // so every later read reports the end.
        if (position_ < 0 || stream_.read_at(position_, nullptr, 0) != 0) {
            end_ = position_;
        }
    }

    int32_t next() {
        const int32_t c = position_ < end_ ? stream_.next_byte() : -1;
        if (c < 0) {
            // Makes the end lasting, which walk_rle relies on: it calls next twice for a code
            // before it tests either value.
            end_ = position_;
            return -1;
        }
        ++position_;
        return c;
    }
    // The next n bytes, whole, or false at the end.
    bool take(uint8_t *out, size_t n) {
        // The length is held against the bytes left before the stream is read, and against the
        // 32-bit count that read takes. After a failure position_ stays where the take began, and
        // the reader is at its end for good.
        if (int64_t(n) > end_ - position_ || n > size_t(INT32_MAX) ||
            stream_.read(out, int32_t(n)) != int32_t(n)) {
            end_ = position_;
            return false;
        }
        position_ += int64_t(n);
        return true;
    }
    int64_t position() const { return position_; }

  private:
    twhost::stream &stream_;
    int64_t position_, end_;
};

// Occurrences of one kind of fault, with where the first in the file's
// order was (column, and row from the top).
struct tally {
    int64_t count = 0;
    int64_t x = 0, y = 0;
    void note(int64_t at_x, int64_t at_y) {
        // The test sees the count before it rises, so only the first fault sets the position.
        if (count++ == 0) {
            x = at_x;
            y = at_y;
        }
    }
    std::string first_row() const { return "the first in row " + std::to_string(y); }
    std::string first_pixel() const {
        return "the first at column " + std::to_string(x) + " of row " + std::to_string(y);
    }
};

std::string plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct walk_result {
    tally indices, past_row, past_image, deltas;
    int64_t end = -1;  // where the pixels end; -1: no end of bitmap was met
};

// Palette indices of uncompressed rows, row by row.
void walk_rows(byte_reader &in, const twhost::image_info &info, uint32_t entries, walk_result &r) {
    const int bits = info.bit_count;
    std::vector<uint8_t> row(size_t(info.stored_stride));
    for (int64_t stored = 0; stored < info.height; ++stored) {
        // A row cut short ends the walk; what the earlier rows noted stands.
        if (!in.take(row.data(), row.size())) {
            return;
        }
        // Bottom-up files store the last row first: of 10 rows, stored row 0 is row 9 from the
        // top.
        const int64_t y = info.top_down ? stored : info.height - 1 - stored;
        for (int64_t x = 0; x < info.width; ++x) {
            const int64_t bit = x * bits;
            // Pixels are packed from the high bits down. At 2 bits, pixel 5 starts at bit 10, so
            // byte 1 is shifted right by 8 - 2 - 2 = 4 and its two low bits are the index.
            const unsigned index =
                (row[size_t(bit / 8)] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            if (index >= entries) {
                r.indices.note(x, y);
            }
        }
    }
}

// What check notes of the run-length codes.
struct code_faults {
    byte_reader &in;
    walk_result &r;
    bool rle8;
    uint32_t entries;
    int64_t width, height;
    int64_t x = 0, y = 0;  // y counts rows from the bottom, as the codes do

    // The walk does not stop at the last row, so that runs behind it are counted and the end of
    // bitmap can still be met. It ends there or when the bytes run out.
    bool more() const { return true; }
    // Notes the indices past the palette among the run's pixels in the
    // image; local copies, as the notes may alias the members.
    template <typename Index>
    void indices(int32_t count, Index value_at) {
        const int64_t at = x, w = width, row = height - 1 - y;
        const uint32_t limit = entries;
        if (y >= height) {
            return;
        }
        // Clipped pixels are not shown, so their indices are not judged: a run of 10 from column
        // 95 in a row of 100 tests columns 95 to 99.
        for (int32_t k = 0; k < count && at + k < w; ++k) {
            if (value_at(k) >= limit) {
                r.indices.note(at + k, row);
            }
        }
    }
    void advance(int64_t n) {
        if (y >= height) {
            r.past_image.note(x, y);
        } else if (x + n > width) {
            // x stops at the width, so each further run before the end of line is noted as well:
            // after a run of 10 from column 95 of 100, x is 100 and even a run of 1 passes the
            // end.
            r.past_row.note(x, height - 1 - y);
        }
        x = std::min(x + n, width);
    }
    void run(int32_t count, const uint8_t *value) {
        const unsigned code = value[0];
        if (rle8) {
            indices(count, [code](int32_t) { return code; });
        } else {
            // In RLE4 one byte holds two indices that alternate, high half first: 0x12 with a
            // count of 3 gives 1, 2, 1.
            indices(count, [code](int32_t k) { return k % 2 == 0 ? code >> 4 : code & 15; });
        }
        advance(count);
    }
    void end_of_line() {
        x = 0;
        ++y;
    }
    // Both bytes of the code have been read by now, so the position lies just behind it and the
    // size compared later includes them.
    void end_of_bitmap() { r.end = in.position(); }
    void delta(int32_t dx, int32_t dy) {
        // A delta may stop right at the width but not at the height. In an image of 100 by 40, a
        // move of (5, 2) from column 95 is in order from row 37, which leads to row 39, and is
        // noted from row 38, which leads to 40.
        if (x + dx > width || (dy > 0 && y + dy >= height) || y >= height) {
            // Behind the last row the difference is negative, so the top row is named instead.
            r.deltas.note(x, std::max<int64_t>(height - 1 - y, 0));
        }
        x = std::min(x + dx, width);
        y += dy;
    }
    void absolute(int32_t count, const uint8_t *bytes) {
        if (rle8) {
            indices(count, [bytes](int32_t k) { return unsigned(bytes[k]); });
        } else {
            // Here each pixel has an index of its own, two to a byte: pixel 3 is the low half of
            // byte 1.
            indices(count, [bytes](int32_t k) {
                return unsigned(k % 2 == 0 ? bytes[k / 2] >> 4 : bytes[k / 2] & 15);
            });
        }
        advance(count);
    }
};

// Run-length codes, as the module decodes them: runs clip at the end of the
// row, a delta clips at the end of the row, codes after the last row are
// ignored.
void walk_codes(byte_reader &in, const twhost::image_info &info, uint32_t entries, walk_result &r) {
    // What is not RLE8 is walked as RLE4; validate has already returned for 24-bit runs and
    // Huffman codes.
    code_faults visitor{in,      r,          info.stored == twhost::compression::rle8,
                        entries, info.width, info.height};
    // The reason for the end is not needed: when the bytes run out first, r.end stays -1 and the
    // comparisons that depend on it are left out.
    walk_rle(info.stored, in, visitor);
}

}  // namespace

// An empty list does not always mean that nothing is wrong: it is also the answer for forms that
// are not walked, for a source of unknown size and for a file too short for its headers.
std::vector<std::string> validate(const twhost::source &src, const twhost::image_info &info,
                                  bool complete) {
    std::unique_ptr<twhost::stream> s = src.open();
    if (!s) {
        throw twhost::error("cannot open the file again");
    }
    std::vector<std::string> warnings;
    // The rarest forms are checked by decoding alone: a bitmap array's
    // bitmap, Huffman 1D and 24-bit runs, and embedded JPEG and PNG streams.
    const bool embedded = !twbmp::is_os2_header_size(info.header_size) &&
                          (info.stored_compression == twbmp::kCompressionJpeg ||
                           info.stored_compression == twbmp::kCompressionPng);
    if (info.array_elements != 0 || info.stored == twhost::compression::huffman1d ||
        info.stored == twhost::compression::rle24 || embedded) {
        return warnings;
    }
    uint8_t raw[twbmp::kFileHeaderSize + twbmp::kProfileHeaderSize] = {};
    const int64_t file_size = s->size();
    const int32_t got = s->read_at(0, raw, int32_t(sizeof raw));
    if (file_size < 0 || got < int32_t(twbmp::kFileHeaderSize + twbmp::kCoreHeaderSize)) {
        return warnings;
    }
    const uint8_t *fields = raw + twbmp::kFileHeaderSize;
    const int64_t pixels_at = twbmp::le32(raw + twbmp::kBfOffBits);
    const bool core = info.form == twhost::header_form::core;
    const bool has_size_image = !core && info.header_size >= twbmp::kBiSizeImage + 4;

    // The palette: where it lies, and how many entries fit before the pixels.
    uint32_t entries = 0;
    if (info.stored_bit_count <= 8) {
        const int64_t entry = core ? twbmp::kTripleEntrySize : twbmp::kQuadEntrySize;
        const int64_t palette_at =
            twbmp::kFileHeaderSize + int64_t(info.header_size) +
            twbmp::masks_after_header(info.header_size, info.stored_compression);
        // Pixels at byte 554 behind 54 bytes of headers leave (554 - 54) / 4 = 125 whole entries.
        // A file that ends before the pixels limits the room instead, and a palette that would
        // start behind either gives 0.
        const int64_t room =
            std::max<int64_t>(0, (std::min(pixels_at, file_size) - palette_at) / entry);
        entries = uint32_t(std::min<int64_t>(room, info.palette_entries));
        if (entries < info.palette_entries) {
            // A biClrUsed of 0 stands for the full palette of the bit count, 256 entries at 8
            // bits, so the text then names the need and not a declared number.
            const bool declared = !core && twbmp::le32(fields + twbmp::kBiClrUsed) != 0;
            warnings.push_back(
                "the palette has room for " + plural(entries, "entry", "entries") +
                " before the pixels, " +
                (declared ? "of the " + std::to_string(info.palette_entries) +
                                " that the header declares"
                          : "fewer than the " + std::to_string(info.palette_entries) + " that " +
                                std::to_string(info.stored_bit_count) + " bits per pixel need"));
        }
    }

    // Masks that the module reads as channels of no bits.
    if (twbmp::mask_count(info.header_size, info.stored_compression) != 0) {
        static const char *const names[] = {"red", "green", "blue"};
        // Alpha is not tested, since an image may well come without it.
        for (size_t c = 0; c < 3; ++c) {
            if (info.masks[c] == 0) {
                warnings.push_back(std::string("the ") + names[c] +
                                   " mask is empty: the channel is 0 in every pixel");
            }
        }
    }

    walk_result r;
    byte_reader in(*s, pixels_at, file_size);
    const int64_t rows_bytes = int64_t(info.stored_stride) * info.height;
    if (info.stored == twhost::compression::none) {
        // With all 256 entries present no 8-bit index can be out of range, so the rows are read
        // only when the palette is smaller.
        if (info.stored_bit_count <= 8 && entries < (1u << info.stored_bit_count)) {
            walk_rows(in, info, entries, r);
        }
        // Computed, not taken from the reader, as the rows may have been skipped or cut short.
        r.end = pixels_at + rows_bytes;
    } else {
        walk_codes(in, info, entries, r);
    }
    if (r.indices.count > 0) {
        warnings.push_back(
            plural(r.indices.count, "pixel has a palette index", "pixels have palette indices") +
            " past the palette's " + plural(entries, "entry", "entries") + " (" +
            r.indices.first_pixel() + "), shown black");
    }
    if (r.past_row.count > 0) {
        warnings.push_back(plural(r.past_row.count, "run passes", "runs pass") +
                           " the end of its row (" + r.past_row.first_row() + "), clipped");
    }
    if (r.past_image.count > 0) {
        warnings.push_back(plural(r.past_image.count, "run follows", "runs follow") +
                           " the image's last row, ignored");
    }
    if (r.deltas.count > 0) {
        warnings.push_back(plural(r.deltas.count, "delta moves", "deltas move") +
                           " out of the image (" + r.deltas.first_row() + ")");
    }
    // In a truncated file the sizes below would differ for that reason alone.
    if (!complete) {
        return warnings;
    }

    const uint32_t bf_size = twbmp::le32(raw + twbmp::kBfSize);
    if (bf_size != file_size) {
        warnings.push_back("bfSize says " + std::to_string(bf_size) + " bytes, the file has " +
                           std::to_string(file_size));
    }
    if (has_size_image) {
        const uint32_t size_image = twbmp::le32(fields + twbmp::kBiSizeImage);
        if (info.stored == twhost::compression::none) {
            // 0 is an accepted size for uncompressed rows, whereas run-length codes are held to
            // the exact number below.
            if (size_image != 0 && size_image != rows_bytes) {
                warnings.push_back("biSizeImage says " + std::to_string(size_image) +
                                   " bytes, the rows take " + std::to_string(rows_bytes));
            }
        } else if (r.end >= 0 && size_image != r.end - pixels_at) {
            warnings.push_back("biSizeImage says " + std::to_string(size_image) +
                               " bytes, the run-length codes take " +
                               std::to_string(r.end - pixels_at));
        }
    }
    if (r.end >= 0) {
        // A profile may follow the pixels.
        int64_t end = r.end;
        if (info.header_size == twbmp::kProfileHeaderSize) {
            // The profile's offset counts from the start of the info header, so the file header's
            // length is added.
            const int64_t profile_at =
                twbmp::kFileHeaderSize + int64_t(twbmp::le32(fields + twbmp::kProfileData));
            const int64_t profile_size = twbmp::le32(fields + twbmp::kProfileSize);
            // A profile that starts inside or before the pixels does not move the end. With pixels
            // up to byte 1000 and a profile of 500 bytes at 1000, the end becomes 1500, and a file
            // of 1502 bytes has 2 left over.
            if (profile_size > 0 && profile_at >= end) {
                end = profile_at + profile_size;
            }
        }
        if (file_size > end) {
            warnings.push_back(plural(file_size - end, "byte follows", "bytes follow") +
                               " the pixels" + (end != r.end ? " and the profile" : ""));
        }
    }
    return warnings;
}

}  // namespace bmpread
