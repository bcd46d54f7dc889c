// Image handles of the module, their header, and the palette a host uses.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "twdl_host.h"

namespace twhost {

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kCoreHeaderSize = 12;

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

// The header block belongs to the host once handed over; it goes back to the
// platform layer, which allocated it for the module.
struct header_block_free {
    void operator()(void *block) const { twp_global_free(twp_global_handle(block)); }
};
using header_block = std::unique_ptr<void, header_block_free>;

image_info describe(const header_block &block, const uint8_t *raw) {
    const size_t size = twp_global_size(twp_global_handle(block.get()));
    if (size < kInfoHeaderSize) {
        throw error("the module handed over a header block of " + std::to_string(size) + " bytes");
    }
    const auto *h = static_cast<const uint8_t *>(block.get());
    image_info info;
    const auto width = int32_t(le32(h + 4));
    const auto height = int32_t(le32(h + 8));
    info.bit_count = le16(h + 14);
    const int bits = info.bit_count;
    if (width <= 0 || height == 0 || height == INT32_MIN ||
        !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) {
        throw error("the header describes no image this host can show");
    }
    info.width = width;
    info.height = height < 0 ? -height : height;
    info.top_down = height < 0;
    const int64_t stride = (int64_t(bits) * width + 31) / 32 * 4;
    if (stride > INT32_MAX) {
        throw error("the image's rows are too long");
    }
    info.stride = int32_t(stride);
    info.x_pels_per_meter = int32_t(le32(h + 24));
    info.y_pels_per_meter = int32_t(le32(h + 28));

    const uint32_t raw_size = le32(raw + kFileHeaderSize);
    info.form = raw_size == kCoreHeaderSize ? header_form::core : header_form::info;
    if (info.form == header_form::info) {
        switch (le32(raw + kFileHeaderSize + 16)) {
            case 1:
                info.stored = compression::rle8;
                break;
            case 2:
                info.stored = compression::rle4;
                break;
            default:
                info.stored = compression::none;
                break;
        }
    }
    if (info.stored != compression::none && info.top_down) {
        throw error("a run-length image cannot be stored top-down");
    }
    if (bits <= 8) {
        const uint32_t capacity = 1u << bits;
        const uint32_t clr_used = le32(h + 32);
        info.palette_entries = clr_used == 0 || clr_used > capacity ? capacity : clr_used;
        // Every index a row can hold names an entry: those the file lacks are black.
        info.palette.assign(capacity, rgb{0, 0, 0});
        const size_t present = std::min<size_t>(info.palette_entries, (size - kInfoHeaderSize) / 4);
        for (size_t k = 0; k < present; ++k) {
            const uint8_t *q = h + kInfoHeaderSize + 4 * k;
            info.palette[k] = rgb{q[2], q[1], q[0]};
        }
    }
    return info;
}

}  // namespace

int32_t image_info::pixel_bytes() const {
    return int32_t((int64_t(bit_count) * width + 7) / 8);
}

const char *compression_name(compression c) {
    switch (c) {
        case compression::rle8:
            return "RLE8";
        case compression::rle4:
            return "RLE4";
        case compression::none:
            break;
    }
    return "none";
}

image::image(const module &m, std::shared_ptr<const source> src, int32_t base, uint64_t max_memory)
    : module_(m), source_(std::move(src)) {
    errno = 0;
    std::unique_ptr<stream> file = source_->open();
    if (!file) {
        throw error(errno != 0 ? std::strerror(errno) : "cannot open the file");
    }
    uint8_t raw[kFileHeaderSize + kInfoHeaderSize] = {};
    const int32_t got = file->seek(base, 0) == base ? file->read(raw, sizeof raw) : 0;
    // The module's own texts for these ("Error reading from file.", "Invalid
    // BMP header information.") do not tell a user what is wrong.
    if (got < 2 || !module_.verify(raw)) {
        throw error("not a BMP file");
    }
    const uint32_t header_size =
        got >= int32_t(kFileHeaderSize + 4) ? le32(raw + kFileHeaderSize) : 0;
    const uint32_t needed =
        kFileHeaderSize + (header_size == kCoreHeaderSize ? kCoreHeaderSize : kInfoHeaderSize);
    if (got < int32_t(needed)) {
        throw error("the file ends inside its header, after " + std::to_string(got) + " bytes");
    }
    const uint32_t pixels_at = le32(raw + 10);  // bfOffBits
    if (max_memory != 0 && pixels_at > max_memory) {
        throw limit_exceeded("the pixels start at byte " + std::to_string(pixels_at) +
                                 ", and the header block up to them takes more than the limit "
                                 "of " +
                                 std::to_string(max_memory) + " bytes of memory",
                             limit_exceeded::limit::memory);
    }
    // From here on the module owns the file and closes it on failure.
    const auto file_value = reinterpret_cast<twdl_value>(file.release());
    const int32_t result = module_.ops().init_image(source_->name_value(), &handle_, file_value,
                                                    base, 0, source::procs());
    check(result);
    try {
        dib_info dib{};
        check(module_.ops().build_dib_head(handle_, &dib));
        info_ = describe(header_block(dib.header), raw);
    } catch (...) {
        module_.ops().close_image(handle_);
        throw;
    }
}

image::~image() {
    module_.ops().close_image(handle_);
}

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

}  // namespace twhost
