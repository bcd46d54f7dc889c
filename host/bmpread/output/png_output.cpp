#include "png_output.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace bmpread {

namespace {

// libpng reports an error by calling this and expects it not to return; it
// goes back to the setjmp of the method that called into libpng, which turns
// the message into an exception outside libpng's frames.
void on_error(png_structp png, png_const_charp text) {
    auto *message = static_cast<std::string *>(png_get_error_ptr(png));
    *message = text != nullptr ? text : "PNG error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

std::vector<uint8_t> compress_profile(const std::vector<uint8_t> &bytes) {
    uLongf size = compressBound(uLong(bytes.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), Z_BEST_COMPRESSION) !=
        Z_OK) {
        return zlib_stored(bytes);
    }
    out.resize(size);
    return out;
}

}  // namespace

png_output::png_output(std::FILE *out, const twhost::image_info &info, int32_t width,
                       int32_t height, const png_deflate_settings &settings,
                       const png_colour &colour) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message_, on_error, on_warning);
    if (png_ == nullptr) {
        throw twhost::out_of_memory("cannot start the PNG output");
    }
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
        png_destroy_write_struct(&png_, nullptr);
        throw twhost::out_of_memory("cannot start the PNG output");
    }
    std::vector<png_color> palette;
    for (const twhost::rgb &c : info.palette) {
        palette.push_back(png_color{c.r, c.g, c.b});
    }
    if (setjmp(png_jmpbuf(png_))) {
        png_destroy_write_struct(&png_, &info_);  // no destructor runs for a failed constructor
        fail();
    }
    png_init_io(png_, out);
    // PNG allows 2^31 - 1 rows and columns; libpng's own default refuses
    // more than a million of either.
    png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
    if (info.bit_count == 24 || info.bit_count == 32) {
        const int type = info.bit_count == 32 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        png_set_IHDR(png_, info_, png_uint_32(width), png_uint_32(height), 8, type,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    } else {
        png_set_IHDR(png_, info_, png_uint_32(width), png_uint_32(height), info.bit_count,
                     PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png_, info_, palette.data(), int(palette.size()));
    }
    // The file's resolution, when it gives one.
    if (info.x_pels_per_meter > 0 && info.y_pels_per_meter > 0) {
        png_set_pHYs(png_, info_, png_uint_32(info.x_pels_per_meter),
                     png_uint_32(info.y_pels_per_meter), PNG_RESOLUTION_METER);
    }
    if (!colour.empty()) {
        // Written as given: libpng's own iCCP check drops a profile it finds
        // fault with, and the profile must reach the PNG unchanged.
        png_write_info_before_PLTE(png_, info_);
        for (const png_chunk &c : colour_chunks(colour, compress_profile)) {
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>(c.type.c_str()), c.data.data(),
                            c.data.size());
        }
    }
    png_write_info(png_, info_);
    png_deflate_settings s = settings;
    // Rows of 8, 24 and 32 bits take the best filter per row: on 8-bit indices
    // as well, where it made the benchmark's picture 18 % smaller than no
    // filter. Rows of fewer bits stay unfiltered: there a byte holds several
    // pixels, and filtering them gained less than it cost in time.
    s.filter = info.bit_count >= 8 ? png_filter::adaptive : png_filter::none;
    s.pixel_bytes = info.bit_count >= 8 ? info.bit_count / 8 : 1;
    // 8-bit rows judge the filters on every 8th byte: on the benchmark's
    // picture 0.4 % larger than judging every byte, and faster on one core
    // than the unfiltered output of libpng's defaults; the rows that then
    // take the up filter compress faster as well. 24- and 32-bit rows
    // judge every byte.
    s.sample_step = info.bit_count == 8 ? 8 : 1;
    const size_t row_bytes = (size_t(uint32_t(width)) * size_t(info.bit_count) + 7) / 8;
    try {
        data_ = std::make_unique<png_deflate>(
            row_bytes, s,
            [this](const uint8_t *data, size_t size) { write_chunk("IDAT", data, size); });
    } catch (...) {
        png_destroy_write_struct(&png_, &info_);  // no destructor runs for a failed constructor
        throw;
    }
}

png_output::~png_output() {
    png_destroy_write_struct(&png_, &info_);
}

void png_output::fail() {
    // libpng's texts when its allocations fail: "Out of Memory", "Out of
    // memory", "insufficient memory".
    std::string text = message_;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (text.find("out of memory") != std::string::npos ||
        text.find("insufficient memory") != std::string::npos) {
        throw twhost::out_of_memory("cannot write the PNG: " + message_);
    }
    throw twhost::error("cannot write the PNG: " + message_);
}

void png_output::write_chunk(const char *type, const uint8_t *data, size_t size) {
    if (setjmp(png_jmpbuf(png_))) {
        fail();
    }
    png_write_chunk(png_, reinterpret_cast<png_const_bytep>(type), data, size);
}

void png_output::write_row(const uint8_t *row) {
    data_->write_row(row);
}

void png_output::finish() {
    data_->finish();
    write_chunk("IEND", nullptr, 0);
    if (setjmp(png_jmpbuf(png_))) {
        fail();
    }
    png_write_flush(png_);
}

}  // namespace bmpread
