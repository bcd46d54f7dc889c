// bmpread info: what the header says, and a digest of the decoded pixels.
#include <cstdio>
#include <mutex>

#include "commands.h"
#include "progress.h"
#include "sha256.h"

namespace bmpread {

namespace {

// Prints what the header of each named file says, as text or as one JSON object on a line, with
// SHA-256 digests of the decoded pixels when asked. run_info opens a file as an image, has
// pixel_digests decode it if wanted, and hands header data and digests to print_text or
// print_json, which leave out a digest whose string is empty. Printing starts only after opening
// and decoding have succeeded, so a file that fails there gets an error and not half a report.
// File names, version texts and error messages pass through json_string, which escapes quotes,
// backslashes and control bytes and leaves other bytes as they are.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative without the cast, pass the
        // test for < 0x20 and be escaped as a control character.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Both strings are empty when no digest was asked for: run_info then passes a default-made one.
struct digests {
    std::string rgb;
    std::string alpha;  // empty for an image without alpha
};

// SHA-256 of the image's pixels as RGB, top row first, three bytes a pixel,
// no padding: the same for a file whatever its bit count, order or encoding.
// For an image with alpha, also the SHA-256 of its alpha values, a byte a
// pixel, in the same order.
digests pixel_digests(twhost::image &img) {
    conversion_progress report(nullptr, "");
    twhost::row_reader reader(img, twhost::read_request{}, &report);
    // The cast comes before the multiplication, so the product is taken in size_t: a width of
    // 800,000,000 needs 2,400,000,000 bytes, more than a 32-bit int holds.
    std::vector<uint8_t> rgb(size_t(reader.width()) * 3), alpha(size_t(reader.width()));
    sha256 rgb_hash, alpha_hash;
    // Feeding the hashes row by row gives the same digest as hashing all the rows at once, so one
    // row's buffers are enough here.
    while (const uint8_t *row = reader.next()) {
        twhost::to_rgb(img.info(), row, reader.width(), rgb.data());
        rgb_hash.update(rgb.data(), rgb.size());
        if (img.info().alpha) {
            twhost::to_alpha(img.info(), row, reader.width(), alpha.data());
            alpha_hash.update(alpha.data(), alpha.size());
        }
    }
    // The SHA-256 of no data is still a full hex string, so an image without alpha must be given
    // "" explicitly or the printers would show it.
    return {rgb_hash.hex(), img.info().alpha ? alpha_hash.hex() : ""};
}

// 16- and 32-bit files, whose pixels are converted by their masks.
bool has_masks(const twhost::image_info &info) {
    return info.stored_bit_count == 16 || info.stored_bit_count == 32;
}

// The 40- and 12-byte headers that every module reads.
bool plain_header(const twhost::image_info &info) {
    return info.header_size == 40 || info.header_size == 12;
}

// Pads to eight hex digits: 0xff00 becomes 0x0000ff00.
std::string mask_text(uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(mask));
    return text;
}

void print_text(const std::string &file, const twhost::image_info &info, const std::string &module,
                const digests &digest) {
    std::printf("%s\n", file.c_str());
    std::printf("  size         %d x %d\n", int(info.width), int(info.height));
    std::printf("  row order    %s\n", info.top_down ? "top-down" : "bottom-up");
    if (has_masks(info)) {
        std::printf("  bit count    %d (rows of %d)\n", info.stored_bit_count, info.bit_count);
    } else {
        std::printf("  bit count    %d\n", info.bit_count);
    }
    std::printf("  compression  %s\n", twhost::compression_name(info.stored));
    std::printf("  header       %s (%u bytes)\n", twhost::header_version_name(info.header_size),
                unsigned(info.header_size));
    if (has_masks(info)) {
        std::printf("  masks        red %s green %s blue %s alpha %s\n",
                    mask_text(info.masks[0]).c_str(), mask_text(info.masks[1]).c_str(),
                    mask_text(info.masks[2]).c_str(), mask_text(info.masks[3]).c_str());
        std::printf("  alpha        %s\n", info.alpha ? "yes" : "no");
    }
    std::printf("  stride       %d bytes\n", int(info.stride));
    std::printf("  palette      %u entries\n", unsigned(info.palette_entries));
    std::printf("  module       %s\n", module.c_str());
    if (!digest.rgb.empty()) {
        std::printf("  sha256       %s\n", digest.rgb.c_str());
    }
    if (!digest.alpha.empty()) {
        std::printf("  alpha sha256 %s\n", digest.alpha.c_str());
    }
}

void print_json(const std::string &file, const twhost::image_info &info, const twhost::module &m,
                const digests &digest) {
    // The object is left open here. Each optional part below brings its own leading comma, so any
    // of them can be absent, and the brace closes the object last.
    std::printf(
        "{\"file\":%s,\"width\":%d,\"height\":%d,\"row_order\":\"%s\",\"bit_count\":%d,"
        "\"compression\":\"%s\",\"header\":\"%s\",\"stride\":%d,\"palette_entries\":%u,"
        "\"module\":%s,\"module_version\":%s",
        json_string(file).c_str(), int(info.width), int(info.height),
        info.top_down ? "top-down" : "bottom-up", info.bit_count,
        twhost::compression_name(info.stored), twhost::header_version_name(info.header_size),
        int(info.stride), unsigned(info.palette_entries), json_string(m.version_text()).c_str(),
        json_string(m.file_version()).c_str());
    if (!plain_header(info)) {
        std::printf(",\"header_size\":%u", unsigned(info.header_size));
    }
    if (has_masks(info)) {
        // JSON has no hexadecimal numbers, so the masks are printed in decimal: 0x00ff0000 appears
        // as 16711680.
        std::printf(",\"stored_bit_count\":%d,\"masks\":[%u,%u,%u,%u],\"alpha\":%s",
                    info.stored_bit_count, unsigned(info.masks[0]), unsigned(info.masks[1]),
                    unsigned(info.masks[2]), unsigned(info.masks[3]),
                    info.alpha ? "true" : "false");
    }
    if (!digest.rgb.empty()) {
        std::printf(",\"sha256\":\"%s\"", digest.rgb.c_str());
    }
    if (!digest.alpha.empty()) {
        std::printf(",\"alpha_sha256\":\"%s\"", digest.alpha.c_str());
    }
    std::printf("}\n");
}

}  // namespace

// A file that fails sets the status to kExitFailed and the loop goes on; a later success does not
// reset it.
int run_info(const twhost::module &m, const options &opts, const std::vector<std::string> &files) {
    if (files.empty()) {
        std::fprintf(stderr, "bmpread: info needs files\nTry 'bmpread --help'.\n");
        return kExitUsage;
    }
    const std::string version = m.file_version();
    const std::string module =
        m.version_text() + (version.empty() ? "" : " (file version " + version + ")");
    int status = kExitOk;
    bool first = true;
    for (const std::string &file : files) {
        // Only the text reports are set apart by a blank line; in JSON it would break the rule of
        // one object per line.
        if (!opts.json && !first) {
            std::printf("\n");
        }
        first = false;
        try {
            twhost::image img(m, std::make_shared<twhost::file_source>(file));
            const digests digest = opts.digest ? pixel_digests(img) : digests{};
            if (opts.json) {
                print_json(file, img.info(), m, digest);
            } else {
                print_text(file, img.info(), module, digest);
            }
        } catch (const twhost::cancelled &) {
            // A cancel ends the whole run, leaving the later files unread.
            std::fprintf(stderr, "bmpread: cancelled\n");
            return kExitCancelled;
        } catch (const std::exception &e) {
            report_failure(file, e.what());
            // Standard output gets an object for the failed file too, so a program reading it can
            // still match lines to files in order.
            if (opts.json) {
                std::printf("{\"file\":%s,\"error\":%s}\n", json_string(file).c_str(),
                            json_string(e.what()).c_str());
            }
            status = kExitFailed;
        }
        // Without the flush, reports going to a pipe would sit in the buffer and appear after
        // messages on stderr that belong to later files.
        std::fflush(stdout);
    }
    return status;
}

// The lock is shared by all callers in the process, so messages reported from several threads at
// once come out one after the other.
void report_failure(const std::string &file, const std::string &text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "bmpread: %s: %s\n", file.c_str(), text.c_str());
}

}  // namespace bmpread
