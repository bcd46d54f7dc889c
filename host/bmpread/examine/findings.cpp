/*
 * Explains a refusal by the module from the file's own headers. open_image tries to build the
 * image and, when the module fails with a result code, has finding read the headers again through
 * a stream of its own and appends the text to the error. finding tests one property after another
 * and returns at the first that explains the refusal, so later tests rely on what earlier ones let
 * pass. truncation separately puts scan's measurements into words.
 */
#include "findings.h"

#include <cstdio>

#include "scan.h"
#include "twdl_bmp_format.h"

namespace bmpread {

namespace {

// Whether the module reads 16-bit pixels: the extended one does.
bool reads_extended_forms(const twhost::module &m) {
    try {
        // The answer for 16 bits stands for the whole group that finding credits to the extended
        // module: deep pixels, longer headers, embedded streams and the OS/2 codings. A query that
        // throws counts as no.
        return twhost::module_reads(m, twbmp::kInfoHeaderSize, 16);
    } catch (const std::exception &) {
        return false;
    }
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", unsigned(v));
    return text;
}

bool one_of(uint32_t bits, std::initializer_list<uint32_t> counts) {
    for (const uint32_t c : counts) {
        if (bits == c) {
            return true;
        }
    }
    return false;
}

// What is wrong with the masks of 16- or 32-bit pixels, as the extended
// module judges them: each one run of bits, within the pixel, none sharing a
// bit with another.
std::string mask_fault(const uint32_t (&masks)[twbmp::kMaskCount], uint32_t bits) {
    static const char *const names[] = {"red", "green", "blue", "alpha"};
    const uint64_t limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    for (size_t c = 0; c < twbmp::kMaskCount; ++c) {
        const uint32_t m = masks[c];
        if (m > limit) {
            return std::string("the ") + names[c] + " mask " + hex(m) + " reaches past the " +
                   std::to_string(bits) + "-bit pixel";
        }
        // An empty mask is left out, since the shift below would never end on 0.
        if (m != 0) {
            uint32_t run = m;
            while ((run & 1) == 0) {
                run >>= 1;
            }
            // A solid run plus one shares no bit with the run: 0xF800 is shifted to 0x1F, and 0x1F
            // & 0x20 is 0. With 0xF0F0 the test is 0xF0F & 0xF10, which leaves 0xF00 and so shows
            // a hole. A full 32-bit mask wraps to 0 and passes.
            if ((run & (run + 1)) != 0) {
                return std::string("the ") + names[c] + " mask " + hex(m) + " has holes";
            }
        }
        // Comparing with the earlier masks alone tests each pair once; an empty mask overlaps
        // none.
        for (size_t k = 0; k < c; ++k) {
            if ((masks[k] & m) != 0) {
                return std::string("the ") + names[k] + " and " + names[c] + " masks overlap";
            }
        }
    }
    return "";
}

}  // namespace

std::string finding(const twhost::module &m, const twhost::source &src) {
    std::unique_ptr<twhost::stream> s = src.open();
    uint8_t raw[twbmp::kFileHeaderSize + twbmp::kProfileHeaderSize] = {};
    const int32_t got = s ? s->read_at(0, raw, int32_t(sizeof raw)) : 0;
    // Only the header's size field has to be there. The buffer starts zeroed, so fields that a
    // short file lacks read as 0.
    if (got < int32_t(twbmp::kFileHeaderSize + 4)) {
        return "";
    }
    const uint8_t *fields = raw + twbmp::kFileHeaderSize;
    const uint32_t size = twbmp::le32(fields + twbmp::kBiSize);
    const bool core = size == twbmp::kCoreHeaderSize;
    const bool os2 = twbmp::is_os2_header_size(size);
    const bool windows = size == twbmp::kInfoHeaderSize || size == twbmp::kRgbMaskHeaderSize ||
                         size == twbmp::kAlphaMaskHeaderSize ||
                         size == twbmp::kColourSpaceHeaderSize || size == twbmp::kProfileHeaderSize;
    const std::string header = "a " + std::to_string(size) + "-byte header";
    if (!core && !os2 && !windows) {
        return header + ", which no module reads";
    }
    // The module is asked at most once, and only when a test depends on the answer; later tests
    // reuse it.
    bool extended_known = false, extended = false;
    const auto extended_reads = [&] {
        if (!extended_known) {
            extended = reads_extended_forms(m);
            extended_known = true;
        }
        return extended;
    };
    if (!core && size != twbmp::kInfoHeaderSize && !extended_reads()) {
        return header + " (" + twhost::header_version_name(size) +
               "), which the extended module reads";
    }
    // Core headers hold unsigned 16-bit dimensions, the others signed 32-bit ones. Kept in 64
    // bits, a height of -2147483648 can still be negated further down.
    const int64_t width = core ? twbmp::le16(fields + twbmp::kBcWidth)
                               : int32_t(twbmp::le32(fields + twbmp::kBiWidth));
    const int64_t height = core ? twbmp::le16(fields + twbmp::kBcHeight)
                                : int32_t(twbmp::le32(fields + twbmp::kBiHeight));
    const uint32_t bits =
        core ? twbmp::le16(fields + twbmp::kBcBitCount) : twbmp::le16(fields + twbmp::kBiBitCount);
    // A header too short to hold this field counts as uncompressed; otherwise the bytes behind the
    // header would be taken for a compression code.
    const uint32_t code = !core && size >= twbmp::kBiCompression + 4
                              ? twbmp::le32(fields + twbmp::kBiCompression)
                              : twbmp::kCompressionNone;
    const std::string per_pixel = std::to_string(bits) + " bits per pixel";
    // 0 passes here because embedded JPEG and PNG streams use it; for other codings it is refused
    // once the compression is known.
    if (!one_of(bits, {0, 1, 2, 4, 8, 16, 24, 32, 64})) {
        return per_pixel + ", which no module reads";
    }
    const bool deep = bits == 16 || bits == 32 || bits == 64;
    if (deep && core) {
        return per_pixel + " behind a core header, which no module reads";
    }
    if (deep && !extended_reads()) {
        return per_pixel + ", which the extended module reads";
    }
    // The header family decides what a code means: 4 is JPEG behind a Windows header but 24-bit
    // runs behind an OS/2 one. The tests below therefore pair the code with os2.
    const char *name = twhost::stored_compression_name(code, os2);
    if (name == nullptr) {
        return "compression " + std::to_string(code) + " is not a BMP compression";
    }
    const std::string coding = std::string(name) + " (compression " + std::to_string(code) + ")";
    const bool bit_fields =
        !os2 && (code == twbmp::kCompressionBitFields || code == twbmp::kCompressionAlphaBitFields);
    // The extended module decodes embedded streams (with libjpeg and libpng,
    // on Windows with WIC) and the OS/2 codings.
    const bool embedded =
        !os2 && (code == twbmp::kCompressionJpeg || code == twbmp::kCompressionPng);
    const bool os2_coded =
        os2 && (code == twbmp::kOs2CompressionHuffman1D || code == twbmp::kOs2CompressionRle24);
    if (bits == 0 && !embedded) {
        return per_pixel + ", which no module reads";
    }
    if (embedded && bits != 0) {
        return coding + " at " + per_pixel + ", which no module reads";
    }
    if ((embedded || os2_coded) && !extended_reads()) {
        return coding + ", which the extended module reads";
    }
    if ((code == twbmp::kCompressionRle8 && bits != 8) ||
        (code == twbmp::kCompressionRle4 && bits != 4) || (bit_fields && !deep)) {
        return coding + " at " + per_pixel + ", which no module reads";
    }
    if (width <= 0) {
        return "a width of " + std::to_string(width);
    }
    if (height == 0) {
        return "a height of 0";
    }
    const bool run_length = code == twbmp::kCompressionRle8 || code == twbmp::kCompressionRle4;
    if (run_length && height < 0) {
        return "run-length rows stored top-down";
    }
    const int64_t pixels_at = twbmp::le32(raw + twbmp::kBfOffBits);
    // With a 14-byte file header and a 40-byte info header, the first byte that pixels can take is
    // 54.
    if (pixels_at < int64_t(twbmp::kFileHeaderSize + size)) {
        return "the pixels start at byte " + std::to_string(pixels_at) + ", inside the headers";
    }
    if (bit_fields) {
        const uint32_t count = twbmp::mask_count(size, code);
        // Three masks behind a 40-byte header end at byte 66, so pixels said to start at 54 would
        // overlap them. This comes before the masks are read, as pixel bytes would make no
        // meaningful masks.
        if (int64_t(twbmp::kFileHeaderSize + twbmp::kMasks + 4 * count) > pixels_at) {
            return "the masks reach past the start of the pixels";
        }
        uint32_t masks[twbmp::kMaskCount] = {};
        for (uint32_t k = 0; k < count; ++k) {
            masks[k] = twbmp::le32(fields + twbmp::kMasks + 4 * k);
        }
        const std::string fault = mask_fault(masks, bits);
        if (!fault.empty()) {
            return fault;
        }
    }
    // The module names positions and delivers rows in 32 bits.
    const int64_t rows = height < 0 ? -height : height;
    const int64_t stride = twbmp::stride_of(bits, width);
    // Deep pixels are delivered as 32-bit ones, so the wider of the two forms counts: a 16-bit row
    // of 600000000 pixels takes 1200000000 bytes in the file, which fits, but 2400000000
    // delivered, which does not.
    const int64_t delivered = deep ? twbmp::stride_of(32, width) : stride;
    if (std::max(stride, delivered) > INT32_MAX) {
        return "rows of " + std::to_string(std::max(stride, delivered)) +
               " bytes, more than the 2147483647 that the module delivers at once";
    }
    // The test above bounds the stride, so the product stays below 2^62 and the sum cannot
    // overflow 64 bits.
    if (pixels_at + stride * rows > INT32_MAX) {
        return std::to_string(rows) + " rows of " + std::to_string(stride) + " bytes from byte " +
               std::to_string(pixels_at) +
               (run_length ? ", past byte 2147483647, the last that the module names; run-length "
                             "codes cannot be read in bands"
                           : ", past byte 2147483647, the last that the module names");
    }
    return "";
}

std::unique_ptr<twhost::image> open_image(const twhost::module &m,
                                          const std::shared_ptr<const twhost::source> &src,
                                          uint64_t max_memory) {
    try {
        return std::make_unique<twhost::image>(m, src, 0, max_memory);
    } catch (const twhost::cancelled &) {
        // Cancellation and lack of memory say nothing about the file, so they leave with their own
        // type before the general handler can reword them.
        throw;
    } catch (const twhost::out_of_memory &) {
        throw;
    } catch (const twhost::error &e) {
        if (e.result() == 0) {
            throw;
        }
        const std::string found = finding(m, *src);
        if (found.empty()) {
            throw;
        }
        // The result code is kept for callers that act on it, while the type becomes plain
        // twhost::error whatever was caught.
        throw twhost::error(std::string(e.what()) + " (" + found + ")", e.result());
    }
}

std::string truncation(const twhost::source &src, const twhost::image_info &info) {
    try {
        const extent ext = measure(src, info);
        return ext.complete ? "" : describe(ext, info);
    } catch (const twhost::error &) {
        // Any twhost::error while measuring gives the empty text, so an empty answer alone does
        // not prove that the file is whole.
        return "";
    }
}

}  // namespace bmpread
