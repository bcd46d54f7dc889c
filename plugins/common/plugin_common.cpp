// Module lookup and pixel conversion for the toolkit adapters.
#include "plugin_common.h"

#include <algorithm>
#include <cstdlib>

#include "twdl_bmp_format.h"
#include "twdl_row_convert.h"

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
    twhost::convert_row(twhost::module_row_form(info), row, info.width,
                        has_alpha(info) ? twhost::row_target::rgba : twhost::row_target::rgb, out);
}

int32_t strip_rows(const twhost::image_info &info) {
    constexpr int64_t kStripBytes = 64 * 1024;
    return int32_t(std::clamp<int64_t>(kStripBytes / info.stride, 1, info.height));
}

void read_in_file_order(twhost::image &image, const strip_sink &rows, int32_t strip) {
    const twhost::image_info &info = image.info();
    twhost::read_request request;
    request.file_order = true;
    request.strip_rows = strip > 0 ? std::min(strip, info.height) : strip_rows(info);
    // The toolkits put their own limits on images.
    request.max_pixels = 0;
    request.max_memory = 0;
    twhost::row_reader reader(image, request);
    int32_t first = 0, count = 0;
    while (const uint8_t *data = reader.next_strip(first, count)) {
        rows(first, count, data);
    }
}

void read_forwards(twhost::image &image, const row_sink &row) {
    // File order a row a strip: each stored row placed before it is read.
    twhost::read_request request;
    request.file_order = true;
    request.strip_rows = 1;
    request.max_pixels = 0;
    request.max_memory = 0;
    twhost::row_reader reader(image, request);
    int32_t first = 0, count = 0;
    while (const uint8_t *data = reader.next_strip(first, count)) {
        row(first, data);
    }
}

}  // namespace twplugin
