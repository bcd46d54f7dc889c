// Module lookup and pixel conversion for the toolkit adapters.
#include "plugin_common.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "twdl_bmp_format.h"

namespace twplugin {

std::unique_ptr<twhost::module> load_module() {
    const char *env = std::getenv("TWDL_BMP_MODULE");
    const std::string path = env != nullptr && *env != '\0' ? env : twhost::default_module_path();
    try {
        return std::make_unique<twhost::module>(path);
    } catch (const twhost::error &e) {
        // The system's reason often names the path already.
        const std::string text = e.what();
        const std::string prefix = path + ": ";
        if (text.compare(0, prefix.size(), prefix) == 0 &&
            text.compare(prefix.size(), prefix.size(), prefix) == 0) {
            throw twhost::error(text.substr(prefix.size()), e.result());
        }
        throw;
    }
}

namespace {

// The header sizes of the BMP forms: the core and info headers, those with
// masks, colour space and profile, and OS/2 2.x headers.
bool is_bmp_form(uint32_t header_size) {
    return header_size == twbmp::kCoreHeaderSize || header_size == twbmp::kColourSpaceHeaderSize ||
           header_size == twbmp::kProfileHeaderSize ||
           (header_size >= twbmp::kOs2MinHeaderSize && header_size <= twbmp::kOs2MaxHeaderSize);
}

// The info header's size, when the source gives it; `whole`: the source
// holds the whole header of that BMP form.
bool header_size_of(const twhost::source &src, uint32_t &size, bool &whole) {
    std::unique_ptr<twhost::stream> s = src.open();
    uint8_t raw[twbmp::kFileHeaderSize + twbmp::kProfileHeaderSize];
    const auto at_least = int32_t(twbmp::kFileHeaderSize + 4);
    if (!s || s->read(raw, at_least) != at_least) {
        return false;
    }
    size = twbmp::le32(raw + twbmp::kFileHeaderSize + twbmp::kBiSize);
    const auto rest = int32_t(size - 4);
    whole = is_bmp_form(size) && s->read(raw + at_least, rest) == rest;
    return true;
}

}  // namespace

std::unique_ptr<twhost::image> open_image(const twhost::module &m,
                                          std::shared_ptr<const twhost::source> src) {
    try {
        return std::make_unique<twhost::image>(m, src, 0, 0);
    } catch (const twhost::error &e) {
        uint32_t size = 0;
        bool whole = false;
        if (e.result() != RES_UNSUPPORTED && e.result() != RES_FILE_ERROR) {
            throw;
        }
        if (!header_size_of(*src, size, whole)) {
            throw;
        }
        // A size that no BMP form has is a damaged header, not a version
        // of the format that some reader might know.
        if (!is_bmp_form(size)) {
            throw twhost::error("Invalid BMP header information.", RES_FILE_ERROR);
        }
        if (e.result() == RES_FILE_ERROR && whole && !twhost::module_reads(m, size, 24)) {
            throw twhost::error(e.what(), RES_UNSUPPORTED);
        }
        throw;
    }
}

void stored_to_rgb(const twhost::image_info &info, const uint8_t *row, uint8_t *out) {
    const int32_t width = info.width;
    const int bits = info.bit_count;
    if (bits == 32) {
        for (int32_t x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = row[3];
        }
        return;
    }
    if (bits == 24) {
        for (int32_t x = 0; x < width; ++x, row += 3, out += 3) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
        }
        return;
    }
    // The palette has an entry for every index the bit count can hold.
    const unsigned mask = (1u << bits) - 1;
    for (int32_t x = 0; x < width; ++x, out += 3) {
        const int64_t bit = int64_t(x) * bits;
        const unsigned shift = unsigned(8 - bits - bit % 8);
        const twhost::rgb &c = info.palette[(row[bit / 8] >> shift) & mask];
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
    }
}

int32_t strip_rows(const twhost::image_info &info) {
    constexpr int64_t kStripBytes = 64 * 1024;
    return int32_t(std::clamp<int64_t>(kStripBytes / info.stride, 1, info.height));
}

void read_in_file_order(twhost::image &image, const strip_sink &rows, int32_t strip) {
    const twhost::image_info &info = image.info();
    strip = strip > 0 ? std::min(strip, info.height) : strip_rows(info);
    std::vector<uint8_t> buffer(size_t(strip) * size_t(info.stride));
    if (info.stored != twhost::compression::none) {
        // The codes run from the first stored row on; one row per call, so
        // that a row that fails leaves every row before it.
        image.open();
        int32_t held = 0;
        for (int32_t row = 0; row < info.height; ++row) {
            try {
                image.read_rows(buffer.data() + size_t(held) * size_t(info.stride), 1, info.stride,
                                0, nullptr);
            } catch (const twhost::error &) {
                rows(row - held, held, buffer.data());
                throw;
            }
            if (++held == strip || row + 1 == info.height) {
                rows(row + 1 - held, held, buffer.data());
                held = 0;
            }
        }
        return;
    }
    // Stored rows from `first` on are image rows upwards from the one
    // TWDLset_row places (downwards in a top-down file); the module fills
    // the buffer in stored order.
    const auto read = [&](int32_t first, int32_t n) {
        image.set_row(info.top_down ? first : info.height - first - n);
        image.read_rows(buffer.data(), n, info.stride, 0, nullptr);
        rows(first, n, buffer.data());
    };
    for (int32_t first = 0; first < info.height; first += strip) {
        const int32_t n = std::min(strip, info.height - first);
        try {
            read(first, n);
        } catch (const twhost::error &) {
            if (n == 1) {
                throw;
            }
            // The strip is read from its last stored row down: again row by
            // row, to keep those before the end of the file.
            for (int32_t k = 0; k < n; ++k) {
                read(first + k, 1);
            }
            throw;
        }
    }
}

void read_forwards(twhost::image &image, const row_sink &row) {
    const twhost::image_info &info = image.info();
    const bool stored = info.stored == twhost::compression::none;
    if (!stored) {
        image.open();
    }
    std::vector<uint8_t> buffer(size_t(info.stride));
    for (int32_t k = 0; k < info.height; ++k) {
        if (stored) {
            image.set_row(info.top_down ? k : info.height - 1 - k);
        }
        image.read_rows(buffer.data(), 1, info.stride, 0, nullptr);
        row(k, buffer.data());
    }
}

}  // namespace twplugin
