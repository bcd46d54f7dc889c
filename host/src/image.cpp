// Image handles of the module, their header, and the palette a host uses.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>

#include "twdl_host.h"

namespace twhost {

namespace {

using twbmp::kCoreHeaderSize;
using twbmp::kFileHeaderSize;
using twbmp::kInfoHeaderSize;

// The bytes at the start of the file that tell the stored form apart: the
// file header and an info header up to its masks, which follow a 40-byte
// header or lie inside a larger one.
constexpr size_t kRawHeaderSize = kFileHeaderSize + twbmp::kMasks + 4 * twbmp::kMaskCount;

// The header block belongs to the host once handed over; it goes back to the
// platform layer, which allocated it for the module.
struct header_block_free {
    // The module hands over a plain pointer, while the platform layer frees by handle, so the
    // handle is looked up from the block first.
    void operator()(void *block) const { twp_global_free(twp_global_handle(block)); }
};
using header_block = std::unique_ptr<void, header_block_free>;

// A band of a large image as a file of its own: the headers made for the
// band, then the band's stored rows, read from their place in the whole file.
class band_stream : public stream {
  public:
    // The stream of the whole file belongs to this object alone, because reads move its position.
    // The headers are shared and never changed, so every stream opened from one band_file can use
    // the same bytes.
    band_stream(std::shared_ptr<const std::vector<uint8_t>> headers, std::unique_ptr<stream> whole,
                int64_t rows_at, int64_t length)
        : headers_(std::move(headers)),
          whole_(std::move(whole)),
          rows_at_(rows_at),
          length_(length) {}

    // One position runs over both parts, so a read may cross the border. With 54 header bytes,
    // position 50 and a count of 10, four bytes come from headers_ and six from the start of the
    // band's rows.
    int32_t read(void *buffer, int32_t count) override {
        auto *out = static_cast<uint8_t *>(buffer);
        int32_t done = 0;
        const auto head = int64_t(headers_->size());
        if (count > 0 && position_ < head) {
            const auto n = int32_t(std::min<int64_t>(count, head - position_));
            std::memcpy(out, headers_->data() + position_, size_t(n));
            done = n;
            position_ += n;
        }
        // position_ has already moved past the header bytes copied above, so this holds only once
        // the headers are used up. At or past the band's end nothing is read, even though the
        // whole file goes on.
        if (done < count && position_ >= head && position_ < head + length_) {
            const auto n = int32_t(std::min<int64_t>(count - done, head + length_ - position_));
            // A failed read adds nothing, but header bytes already copied are still returned. A
            // short read moves the position by what arrived, so the next call goes on from there.
            const int32_t got = whole_->read_at(rows_at_ + position_ - head, out + done, n);
            if (got > 0) {
                done += std::min(got, n);
                position_ += std::min(got, n);
            }
        }
        return done;
    }

    int32_t seek(int32_t position, int32_t whence) override {
        // A target past the band's end is accepted, and reads there return 0. A rejected one, such
        // as a negative target or a whence other than 0 or 1, leaves the position as it was.
        const int32_t target = seek_target(position_, position, whence);
        if (target >= 0) {
            position_ = target;
        }
        return target;
    }

    int32_t getc() override {
        uint8_t byte = 0;
        // The byte is returned as 0 to 255, so -1 can stand for the end or an error without being
        // mistaken for the value 255.
        return read(&byte, 1) == 1 ? byte : -1;
    }

    int64_t size() override {
        // A file cut short shortens the band as well: with rows_at_ 1000, length_ 500 and a whole
        // of 1200 bytes, 200 bytes of rows remain. When the size of the whole is unknown, the full
        // length is assumed.
        const int64_t whole = whole_->size();
        const int64_t rows =
            whole < 0 ? length_ : std::clamp<int64_t>(whole - rows_at_, 0, length_);
        return int64_t(headers_->size()) + rows;
    }

  private:
    std::shared_ptr<const std::vector<uint8_t>> headers_;
    std::unique_ptr<stream> whole_;
    int64_t rows_at_, length_;
    int64_t position_ = 0;
};

// Each open() opens the whole file anew, so streams of different bands never disturb each other's
// position. Holding the whole source here keeps it alive for as long as the band is in use.
class band_file : public source {
  public:
    band_file(std::shared_ptr<const source> whole,
              std::shared_ptr<const std::vector<uint8_t>> headers, int64_t rows_at, int64_t length)
        : whole_(std::move(whole)),
          headers_(std::move(headers)),
          rows_at_(rows_at),
          length_(length) {}
    std::unique_ptr<stream> open() const override {
        std::unique_ptr<stream> whole = whole_->open();
        if (!whole) {
            return nullptr;
        }
        return std::make_unique<band_stream>(headers_, std::move(whole), rows_at_, length_);
    }
    std::string describe() const override { return whole_->describe(); }

  private:
    std::shared_ptr<const source> whole_;
    std::shared_ptr<const std::vector<uint8_t>> headers_;
    int64_t rows_at_, length_;
};

// The stored header's fields the host decides by, read once from the raw
// bytes: the module's DIB header has the delivered form, not the stored one.
struct stored_header {
    uint32_t size = 0;
    bool core = false;
    int64_t width = 0;
    int64_t height = 0;  // as stored: negative is top-down
    uint32_t bits = 0;
    // An OS/2 2.x header shorter than 20 bytes has no compression field.
    uint32_t compression = twbmp::kCompressionNone;
};

// `raw` must hold kRawHeaderSize bytes, with zeros where the file gave none, since fields are read
// here without regard to how many bytes arrived.
stored_header read_stored_header(const uint8_t *raw) {
    const uint8_t *fields = raw + kFileHeaderSize;
    stored_header h;
    h.size = le32(fields + twbmp::kBiSize);
    h.core = h.size == kCoreHeaderSize;
    // A core header stores unsigned 16-bit sizes, so it cannot be top-down. The others store
    // signed 32-bit ones: 0xFFFFFFFE as a height becomes -2, two rows stored from the top.
    h.width = h.core ? le16(fields + twbmp::kBcWidth) : int32_t(le32(fields + twbmp::kBiWidth));
    h.height = h.core ? le16(fields + twbmp::kBcHeight) : int32_t(le32(fields + twbmp::kBiHeight));
    h.bits = h.core ? le16(fields + twbmp::kBcBitCount) : le16(fields + twbmp::kBiBitCount);
    // The field has to lie wholly inside the header; behind a shorter one the same bytes already
    // belong to the data that follows.
    if (!h.core && h.size >= twbmp::kBiCompression + 4) {
        h.compression = le32(fields + twbmp::kBiCompression);
    }
    return h;
}

// Stored rows per band of an image whose rows start at `pixels` and reach
// past the module's 32-bit positions; 0 when it is not such an image or
// cannot be read in bands: run-length codes have no row positions, and a
// band needs room for one row before 2^31 - 1, stored and delivered.
int32_t band_rows_of(const stored_header &h, int64_t pixels) {
    // Negated in 64 bits, so that a stored height of -2^31 has a positive counterpart.
    const int64_t rows = h.height < 0 ? -h.height : h.height;
    const uint32_t bits = h.bits;
    const bool known_bits =
        bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (h.compression == twbmp::kCompressionRle8 || h.compression == twbmp::kCompressionRle4 ||
        !known_bits || h.width <= 0 || rows <= 0) {
        return 0;
    }
    const int64_t stored = twbmp::stride_of(bits, h.width);
    // Rows of 16 bits are delivered with 32 bits per pixel and so grow on the way out. A band is
    // sized by the longer of the two forms.
    const int64_t delivered = bits == 16 || bits == 32 ? twbmp::stride_of(32, h.width) : stored;
    // Negative when the pixels start beyond 2^31 - 1; the comparison of room with one row below
    // then returns 0.
    const int64_t room = int64_t(INT32_MAX) - pixels;
    if (pixels + stored * rows <= INT32_MAX || room < std::max(stored, delivered)) {
        return 0;
    }
    // With 24-bit rows of 30000 bytes starting at byte 54, room is 2147483593 and a band holds
    // 71582 rows. An image with fewer rows than that gets one band for all of them.
    return int32_t(std::min<int64_t>(rows, room / std::max(stored, delivered)));
}

// Joins two views of the image: size, depth and palette come from the module's block, which has
// the delivered form, while compression, masks and stored depth come from the file's own header.
image_info describe(const header_block &block, const stored_header &stored, const uint8_t *raw) {
    // The size is checked before the header is copied out; it also bounds the number of palette
    // entries read further down.
    const size_t size = twp_global_size(twp_global_handle(block.get()));
    if (size < kInfoHeaderSize) {
        throw error("the module handed over a header block of " + std::to_string(size) + " bytes");
    }
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.get(), sizeof h);
    image_info info;
    const auto width = int32_t(h.biWidth);
    const auto height = int32_t(h.biHeight);
    info.bit_count = h.biBitCount;
    const int bits = info.bit_count;
    // INT32_MIN is refused because its negation, needed for the height below, does not fit in 32
    // bits. A depth of 16 is absent because such images are delivered with 32 bits.
    if (width <= 0 || height == 0 || height == INT32_MIN ||
        !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) {
        throw error("the header describes no image this host can show");
    }
    info.width = width;
    info.height = height < 0 ? -height : height;
    info.top_down = height < 0;
    // Worked out in 64 bits before narrowing: 600000000 pixels of 32 bits take 2400000000 bytes,
    // which an int32_t stride cannot hold.
    const int64_t stride = twbmp::stride_of(uint32_t(bits), width);
    if (stride > INT32_MAX) {
        throw error("the image's rows are too long");
    }
    info.stride = int32_t(stride);
    info.stored_stride = info.stride;
    info.x_pels_per_meter = int32_t(h.biXPelsPerMeter);
    info.y_pels_per_meter = int32_t(h.biYPelsPerMeter);

    const uint8_t *fields = raw + kFileHeaderSize;
    const uint32_t raw_size = stored.size;
    info.header_size = raw_size;
    info.form = stored.core ? header_form::core : header_form::info;
    info.stored_bit_count = int(stored.bits);
    const uint32_t raw_compression = stored.compression;
    // The codes for Huffman 1D and RLE24 mean this only in an OS/2 2.x header. Elsewhere the same
    // numbers are bit fields and JPEG, so the header size has to decide.
    const bool os2 = twbmp::is_os2_header_size(raw_size);
    if (info.form == header_form::info) {
        info.stored_compression = raw_compression;
        switch (raw_compression) {
            case twbmp::kOs2CompressionHuffman1D:
                info.stored = os2 ? compression::huffman1d : compression::none;
                break;
            case twbmp::kOs2CompressionRle24:
                info.stored = os2 ? compression::rle24 : compression::none;
                break;
            case twbmp::kCompressionRle8:
                info.stored = compression::rle8;
                break;
            case twbmp::kCompressionRle4:
                info.stored = compression::rle4;
                break;
            default:
                info.stored = compression::none;
                break;
        }
    }
    info.alpha = bits == 32;
    // Chosen by the stored depth, since a 16-bit image already shows 32 bits in the module's
    // header. Its stored rows are then shorter than info.stride.
    if (info.stored_bit_count == 16 || info.stored_bit_count == 32) {
        info.stored_stride = int32_t(twbmp::stride_of(uint32_t(info.stored_bit_count), width));
        // No masks in an OS/2 2.x header: its codes 3 and 4 are other
        // codings, which no module reads.
        const uint32_t count = twbmp::mask_count(raw_size, raw_compression);
        if (count != 0) {
            // The masks start at the same offset whether they follow the header or lie inside it,
            // and kRawHeaderSize leaves room for all of them. With fewer than kMaskCount present,
            // the remaining entries keep their initial value.
            for (size_t k = 0; k < count; ++k) {
                info.masks[k] = le32(fields + twbmp::kMasks + 4 * k);
            }
        } else {
            const uint32_t(&defaults)[twbmp::kMaskCount] =
                info.stored_bit_count == 16 ? twbmp::kMasks555 : twbmp::kMasks888;
            std::copy(std::begin(defaults), std::end(defaults), info.masks.begin());
        }
    }
    if (info.stored != compression::none && info.top_down) {
        throw error("a run-length image cannot be stored top-down");
    }
    if (bits <= 8) {
        const uint32_t capacity = 1u << bits;
        const auto clr_used = uint32_t(h.biClrUsed);
        // For 4-bit pixels the capacity is 16: a count of 0 or 20 gives 16 entries, and a count of
        // 10 gives 10, with indices 10 to 15 staying black.
        info.palette_entries = clr_used == 0 || clr_used > capacity ? capacity : clr_used;
        // Every index a row can hold names an entry: those the file lacks are black.
        info.palette.assign(capacity, rgb{0, 0, 0});
        // The count in the header may promise more entries than the block holds, so the block's
        // size limits the copy. The subtraction cannot wrap, because a block smaller than the info
        // header was refused above.
        const size_t present = std::min<size_t>(info.palette_entries,
                                                (size - kInfoHeaderSize) / twbmp::kQuadEntrySize);
        const auto *entries = static_cast<const uint8_t *>(block.get()) + sizeof h;
        for (size_t k = 0; k < present; ++k) {
            RGBQUAD entry;
            std::memcpy(&entry, entries + sizeof entry * k, sizeof entry);
            info.palette[k] = rgb{entry.rgbRed, entry.rgbGreen, entry.rgbBlue};
        }
    }
    return info;
}

}  // namespace

// Tells a lack of resources from a bad image. It covers failed allocations, the module's
// RES_NO_MEMORY as thrown by check(), and the system errors that std::thread, for one, throws when
// no thread can be started.
bool is_shortage(const std::exception &e) {
    if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr ||
        dynamic_cast<const out_of_memory *>(&e) != nullptr) {
        return true;
    }
    const auto *system = dynamic_cast<const std::system_error *>(&e);
    return system != nullptr && (system->code() == std::errc::resource_unavailable_try_again ||
                                 system->code() == std::errc::not_enough_memory);
}

int32_t image_info::pixel_bytes() const {
    // The bytes that hold pixels, without the padding at the row's end: 10 pixels of 1 bit give
    // (10 + 7) / 8 = 2 bytes, and 3 pixels of 24 bits give 9.
    return int32_t((int64_t(bit_count) * width + 7) / 8);
}

const char *header_version_name(uint32_t header_size) {
    switch (header_size) {
        case kCoreHeaderSize:
            return "core";
        case kInfoHeaderSize:
            return "info";
        case twbmp::kRgbMaskHeaderSize:
            return "V2";
        case twbmp::kAlphaMaskHeaderSize:
            return "V3";
        case twbmp::kColourSpaceHeaderSize:
            return "V4";
        case twbmp::kProfileHeaderSize:
            return "V5";
        default:
            return "OS/2 2.x";
    }
}

// Returns null for a code that has no name under the given kind of header; a caller has to handle
// that, as the overload for image_info does.
const char *stored_compression_name(uint32_t code, bool os2_header) {
    switch (code) {
        case twbmp::kCompressionNone:
            return "none";
        case twbmp::kCompressionRle8:
            return "RLE8";
        case twbmp::kCompressionRle4:
            return "RLE4";
        case twbmp::kCompressionBitFields:
            return os2_header ? "Huffman 1D" : "bit fields";
        case twbmp::kCompressionJpeg:
            return os2_header ? "RLE24" : "JPEG";
        case twbmp::kCompressionPng:
            return os2_header ? nullptr : "PNG";
        case twbmp::kCompressionAlphaBitFields:
            return os2_header ? nullptr : "alpha bit fields";
        default:
            return nullptr;
    }
}

const char *stored_compression_name(const image_info &info) {
    const char *name = stored_compression_name(info.stored_compression,
                                               twbmp::is_os2_header_size(info.header_size));
    // For codes without a name, describe() has set compression::none, so the fallback gives "none"
    // and the result is never null.
    return name != nullptr ? name : compression_name(info.stored);
}

const char *compression_name(compression c) {
    switch (c) {
        case compression::rle8:
            return "RLE8";
        case compression::rle4:
            return "RLE4";
        case compression::huffman1d:
            return "Huffman 1D";
        case compression::rle24:
            return "RLE24";
        case compression::none:
            break;
    }
    return "none";
}

// Examines the header itself before the module sees the file, so that common failures get a clear
// text. Then it decides on bands, hands the stream to the module and fills info_ from both
// headers.
image::image(const module &m, std::shared_ptr<const source> src, int32_t base, uint64_t max_memory)
    : module_(m), source_(std::move(src)), named_(source_), max_memory_(max_memory), base_(base) {
    // Cleared so that a nonzero value after a failed open() comes from that attempt and not from
    // an earlier call.
    errno = 0;
    std::unique_ptr<stream> file = source_->open();
    if (!file) {
        throw error(errno != 0 ? std::strerror(errno) : "cannot open the file");
    }
    uint8_t raw[kRawHeaderSize] = {};
    // A failed seek counts as zero bytes read, which the test below refuses. The zero-filled array
    // keeps fields the file does not reach at 0.
    int32_t got = file->seek(base, 0) == base ? file->read(raw, sizeof raw) : 0;
    // The module's own texts for these ("Error reading from file.", "Invalid
    // BMP header information.") do not tell a user what is wrong.
    if (got < 2 || !module_.verify(raw)) {
        throw error("not a BMP file");
    }
    // Of a bitmap array, the headers of the bitmap the module reads.
    twbmp::bitmap_array_scan array{};
    if (raw[0] == 'B' && raw[1] == 'A') {
        // Offsets in the array count from `base`. Those beyond 32-bit positions and failed reads
        // are reported as 0 bytes, so the scan sees them as the end of the data.
        array = twbmp::scan_bitmap_array([&file, base](uint32_t offset, uint8_t *dst, uint32_t n) {
            const int64_t at = int64_t(base) + offset;
            if (at > INT32_MAX || file->seek(int32_t(at), 0) != at) {
                return uint32_t{0};
            }
            return uint32_t(std::max(file->read(dst, int32_t(n)), int32_t{0}));
        });
        const int64_t at = int64_t(base) + array.chosen_offset;
        // A chain that loops, leaves the file or holds no bitmap: no BMP
        // file, as the module says.
        if (!array.ok || at > INT32_MAX) {
            throw error("not a BMP file");
        }
        // Clears what was read from the array's own header, which would otherwise remain behind a
        // short second read and pass for fields of the bitmap.
        std::memset(raw, 0, sizeof raw);
        got = file->seek(int32_t(at), 0) == at ? file->read(raw, sizeof raw) : 0;
    }
    // Stays 0 when the file ends before the size field; the full info header is then required
    // below and the file is refused as cut short.
    const uint32_t header_size =
        got >= int32_t(kFileHeaderSize + 4) ? le32(raw + kFileHeaderSize + twbmp::kBiSize) : 0;
    // OS/2 2.x headers of 16 to 39 bytes are whole with fewer bytes.
    const bool short_header =
        header_size >= twbmp::kOs2MinHeaderSize && header_size < kInfoHeaderSize;
    // A 12-byte core header needs 26 bytes in all and a 16-byte one needs 30. Larger headers need
    // only the first 40 bytes of theirs, 54 in all.
    const uint32_t needed =
        kFileHeaderSize +
        (header_size == kCoreHeaderSize || short_header ? header_size : kInfoHeaderSize);
    if (got < int32_t(needed)) {
        throw error("the file ends inside its header, after " + std::to_string(got) + " bytes");
    }
    const uint32_t pixels_at = le32(raw + twbmp::kBfOffBits);
    // Tested before any memory is taken, because the offset is whatever the file says and sizes
    // the header copy made for bands. A limit of 0 means no limit.
    if (max_memory != 0 && pixels_at > max_memory) {
        throw limit_exceeded("the pixels start at byte " + std::to_string(pixels_at) +
                                 ", and the header block up to them takes more than the limit "
                                 "of " +
                                 std::to_string(max_memory) + " bytes of memory",
                             limit_exceeded::limit::memory);
    }
    const int64_t pixels = int64_t(base) + pixels_at;
    const stored_header stored = read_stored_header(raw);
    // A stream that cannot tell its size is never split into bands. The result is 0 as well for
    // images that fit 32-bit positions, so for them banded() is false.
    band_rows_ = file->size() >= 0 ? band_rows_of(stored, pixels) : 0;
    if (banded()) {
        // The headers as the file has them; each band gets its own height.
        std::vector<uint8_t> headers(pixels_at);
        // The casts fit: a nonzero band_rows_ implies that the pixels start below 2^31 - 1.
        if (file->read_at(base, headers.data(), int32_t(pixels_at)) == int32_t(pixels_at)) {
            headers_ = std::make_shared<const std::vector<uint8_t>>(std::move(headers));
            // The module is given band 0 in place of the file. Its stream starts at byte 0, hence
            // the new `base`; base_ keeps the original value, from which band_source() finds the
            // rows of every band.
            named_ = band_source(0);
            file = named_->open();
            base = 0;
        } else {
            band_rows_ = 0;  // the module answers for the file as it is
        }
        if (!file) {
            throw error(errno != 0 ? std::strerror(errno) : "cannot open the file");
        }
    }
    // From here on the module owns the file and closes it on failure.
    const auto file_value = reinterpret_cast<twdl_value>(file.release());
    // The name passed here is the address of a source, which proc_open turns back into one to open
    // the file again. named_ must therefore live as long as handle_.
    const int32_t result = module_.ops().init_image(named_->name_value(), &handle_, file_value,
                                                    base, 0, source::procs());
    // Outside the try block, since a failed init_image leaves no handle to close.
    check(result);
    try {
        dib_info dib{};
        check(module_.ops().build_dib_head(handle_, &dib));
        // The temporary header_block frees the module's block at the end of this statement, also
        // when describe() throws.
        info_ = describe(header_block(dib.header), stored, raw);
        if (array.ok) {
            info_.array_elements = array.elements;
            info_.array_bitmaps = array.bitmaps;
            info_.array_chosen = array.chosen;
            info_.header_offset = array.chosen_offset;
        }
        if (banded()) {
            // The module knows only the height of band 0, so the height of the whole image is put
            // back from the stored header.
            info_.height = int32_t(stored.height < 0 ? -stored.height : stored.height);
        }
        info_.colour = read_colour(*source_, base, max_memory);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be closed here.
        module_.ops().close_image(handle_);
        throw;
    }
}

// Builds a band by changing the height and sizes in a copy of the file's headers; everything else,
// palette included, stays as stored. Bands count in stored order, so band 0 of a bottom-up image
// is its lowest part.
std::shared_ptr<const source> image::band_source(int32_t band) const {
    const uint8_t *fields = headers_->data() + kFileHeaderSize;
    const bool core = le32(fields + twbmp::kBiSize) == kCoreHeaderSize;
    const int64_t height =
        core ? le16(fields + twbmp::kBcHeight) : int32_t(le32(fields + twbmp::kBiHeight));
    const int64_t rows = height < 0 ? -height : height;
    const uint32_t bits =
        core ? le16(fields + twbmp::kBcBitCount) : le16(fields + twbmp::kBiBitCount);
    const int64_t width =
        core ? le16(fields + twbmp::kBcWidth) : int32_t(le32(fields + twbmp::kBiWidth));
    const int64_t stride = twbmp::stride_of(bits, width);
    const int64_t first = int64_t(band) * band_rows_;
    // The last band takes what is left: 100 rows at 40 per band give bands of 40, 40 and 20.
    const int64_t count = std::min<int64_t>(band_rows_, rows - first);
    auto headers = std::make_shared<std::vector<uint8_t>>(*headers_);
    uint8_t *own = headers->data() + kFileHeaderSize;
    // Fits in 32 bits, headers included, because band_rows_of() chose the number of rows so that a
    // band ends before 2^31 - 1.
    const auto bytes = uint32_t(count * stride);
    twbmp::put32(headers->data() + twbmp::kBfSize, uint32_t(headers->size()) + bytes);
    if (core) {
        twbmp::put16(own + twbmp::kBcHeight, uint16_t(count));
    } else {
        // The sign is kept, so a band of a top-down image is top-down too.
        twbmp::put32(own + twbmp::kBiHeight, uint32_t(int32_t(height < 0 ? -count : count)));
        // A short OS/2 2.x header may end before this field; writing it there would overwrite the
        // bytes that follow the header.
        if (le32(own + twbmp::kBiSize) >= twbmp::kBiSizeImage + 4) {
            twbmp::put32(own + twbmp::kBiSizeImage, bytes);
        }
    }
    // The rows start where the headers end, bfOffBits bytes into the band.
    const int64_t rows_at = int64_t(base_) + int64_t(headers_->size()) + first * stride;
    return std::make_shared<band_file>(source_, std::move(headers), rows_at, count * stride);
}

// Finds the image whose handle can read `row`, counted from the top, and which rows that image
// covers. Call it only when banded(), as it divides by band_rows_. The reference is good until a
// call that needs another band.
image &image::band_holding(int32_t row, int32_t &band_top, int32_t &band_count) {
    const int32_t stored = info_.top_down ? row : info_.height - 1 - row;
    const int32_t band = stored / band_rows_;
    const int32_t first = band * band_rows_;
    band_count = std::min(band_rows_, info_.height - first);
    // For a bottom-up image of 100 rows with 40 per band, row 10 is stored row 89, in band 2. That
    // band has first 80 and 20 rows, so its top is 100 - 80 - 20 = 0.
    band_top = info_.top_down ? first : info_.height - first - band_count;
    if (band == 0) {
        return *this;
    }
    if (!band_ || band_index_ != band) {
        // The old band is closed before the next is opened, so at most one is open besides band 0.
        // If the constructor throws, band_ stays empty and the next call tries again.
        band_.reset();
        // The new image does not split again: a band fits 32-bit positions, for which
        // band_rows_of() returns 0.
        band_ = std::make_unique<image>(module_, band_source(band), 0, max_memory_);
        band_index_ = band;
    }
    return *band_;
}

image::~image() {
    // Members are destroyed after this body, so named_ still exists while the module closes its
    // handle.
    module_.ops().close_image(handle_);
}

// Turns the module's results into exceptions of different types: callers can tell a cancelled read
// from a failure, and is_shortage() can recognise a lack of memory.
void image::check(int32_t result) const {
    if (result == RES_OK) {
        return;
    }
    if (result == RES_CANCELLED) {
        throw cancelled();
    }
    std::string text = module_.last_error();
    if (text.empty()) {
        text = "the module answered " + std::to_string(result);
    }
    if (result == RES_NO_MEMORY) {
        throw out_of_memory(text, result);
    }
    throw error(text, result);
}

void image::open() {
    check(module_.ops().open(handle_, 0));
}

void image::close_keep() {
    check(module_.ops().close_keep(handle_));
}

void image::set_row(int32_t row) {
    check(module_.ops().set_row(handle_, row));
}

void image::read_rows(void *buffer, int32_t count, int32_t row_bytes, int32_t skip,
                      status_info *status) {
    check(module_.ops().read_rows(handle_, buffer, count, row_bytes, skip, status));
}

// Asks the module by handing it the smallest file of the kind, one pixel in one row. For a 40-byte
// header that is 54 bytes of headers and 4 of pixels, enough for one pixel of up to 32 bits.
bool module_reads(const module &m, uint32_t header_size, uint16_t bit_count) {
    const uint32_t pixels = kFileHeaderSize + header_size;
    std::vector<uint8_t> file(pixels + 4, 0);
    file[0] = 'B';
    file[1] = 'M';
    twbmp::put32(&file[twbmp::kBfSize], uint32_t(file.size()));
    twbmp::put32(&file[twbmp::kBfOffBits], pixels);
    uint8_t *fields = &file[kFileHeaderSize];
    twbmp::put32(fields + twbmp::kBiSize, header_size);
    if (header_size == kCoreHeaderSize) {
        twbmp::put16(fields + twbmp::kBcWidth, 1);
        twbmp::put16(fields + twbmp::kBcHeight, 1);
        twbmp::put16(fields + twbmp::kBcPlanes, 1);
        twbmp::put16(fields + twbmp::kBcBitCount, bit_count);
    } else {
        twbmp::put32(fields + twbmp::kBiWidth, 1);
        twbmp::put32(fields + twbmp::kBiHeight, 1);
        twbmp::put16(fields + twbmp::kBiPlanes, 1);
        twbmp::put16(fields + twbmp::kBiBitCount, bit_count);
    }
    try {
        // The constructor alone gives the answer: it throws when the module refuses the header,
        // and no row is read. The limit of 0 keeps a memory limit from deciding the result.
        image probe(m, std::make_shared<memory_source>(std::move(file)), 0, 0);
        return true;
    } catch (const error &) {
        // Exceptions of other types, such as std::bad_alloc, pass through, so they are not taken
        // for an answer about the format.
        return false;
    }
}

}  // namespace twhost
