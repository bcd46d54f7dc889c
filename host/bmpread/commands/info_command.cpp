// bmpread info: what the header says, how much of the image the file holds,
// and a digest of the decoded pixels.
#include <cstdio>

#include "commands.h"
#include "failure_report.h"
#include "findings.h"
#include "json_output.h"
#include "pixel_digests.h"
#include "scan.h"
#include "twdl_bmp_format.h"

namespace bmpread {

namespace {

// 16- and 32-bit files, whose pixels are converted by their masks.
bool has_masks(const twhost::image_info &info) {
    return info.stored_bit_count == 16 || info.stored_bit_count == 32;
}

// The 40- and 12-byte headers that every module reads.
bool plain_header(const twhost::image_info &info) {
    return info.header_size == twbmp::kInfoHeaderSize || info.header_size == twbmp::kCoreHeaderSize;
}

std::string mask_text(uint32_t mask) {
    // "0x", eight digits and the terminator take 11 of the 16 bytes; a mask of 0xff0000 comes out
    // as 0x00ff0000.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(mask));
    return text;
}

// A name from the file on one line: control characters become '?'.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // hence below 0x20, and turn every UTF-8 letter into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

// A non-empty problem holds back the endpoints and the linked name and ends the block as a
// warning; intent and profile size are printed either way.
void print_colour_text(const twhost::colour_info &c) {
    if (c.space == twhost::colour_space::none) {
        return;
    }
    std::printf("  colour       %s\n", twhost::colour_space_name(c.space));
    if (c.space == twhost::colour_space::calibrated && c.problem.empty()) {
        for (size_t k = 0; k < 3; ++k) {
            std::printf("  %-12s x %.4f y %.4f z %.4f, gamma %.4f\n",
                        k == 0   ? "red"
                        : k == 1 ? "green"
                                 : "blue",
                        c.endpoints[k][0], c.endpoints[k][1], c.endpoints[k][2], c.gamma[k]);
        }
    }
    if (c.intent != twhost::rendering_intent::none) {
        std::printf("  intent       %s\n", twhost::intent_name(c.intent));
    }
    if (!c.profile.empty()) {
        std::printf("  profile      %zu bytes%s%s\n", c.profile.size(),
                    c.description.empty() ? "" : ": ", c.description.c_str());
    }
    if (c.space == twhost::colour_space::linked && c.problem.empty()) {
        std::printf("  linked name  %s (not opened)\n", printable(c.linked_name).c_str());
    }
    if (!c.problem.empty()) {
        std::printf("  warning      %s\n", c.problem.c_str());
    }
}

// Continues the object that print_json has opened, so each piece starts with its own comma and
// printing nothing at all still leaves valid JSON. The conditions match those of
// print_colour_text.
void print_colour_json(const twhost::colour_info &c) {
    if (c.space == twhost::colour_space::none) {
        return;
    }
    std::printf(",\"colour_space\":\"%s\"", twhost::colour_space_name(c.space));
    if (c.intent != twhost::rendering_intent::none) {
        std::printf(",\"intent\":\"%s\"", twhost::intent_name(c.intent));
    }
    if (c.space == twhost::colour_space::calibrated && c.problem.empty()) {
        std::printf(",\"endpoints\":[");
        for (size_t k = 0; k < 9; ++k) {
            // Flattens the 3 x 3 table colour by colour: k / 3 picks the colour and k % 3 its x, y
            // or z, so k = 5 is endpoints[1][2], the z of green.
            std::printf("%s%.6f", k == 0 ? "" : ",", c.endpoints[k / 3][k % 3]);
        }
        std::printf("],\"gamma\":[%.6f,%.6f,%.6f]", c.gamma[0], c.gamma[1], c.gamma[2]);
    }
    if (!c.profile.empty()) {
        std::printf(",\"profile_size\":%zu,\"profile_description\":%s", c.profile.size(),
                    json_string(c.description).c_str());
    }
    if (c.space == twhost::colour_space::linked && c.problem.empty()) {
        std::printf(",\"linked_profile\":%s", json_string(c.linked_name).c_str());
    }
    if (!c.problem.empty()) {
        std::printf(",\"colour_warning\":%s", json_string(c.problem).c_str());
    }
}

// Takes no failure text, unlike print_json: in text mode a failed digest shows here only as a
// missing sha256 line, and run_info sends the reason to stderr.
void print_text(const std::string &file, const twhost::image_info &info, const std::string &module,
                const extent &ext, const digests &digest) {
    std::printf("%s\n", file.c_str());
    // array_chosen counts from 0 and the output from 1, so a chosen index of 0 reads as image 1.
    if (info.array_elements != 0) {
        std::printf("  array        %u images, %u of them bitmaps; image %u read\n",
                    unsigned(info.array_elements), unsigned(info.array_bitmaps),
                    unsigned(info.array_chosen + 1));
    }
    std::printf("  size         %d x %d\n", int(info.width), int(info.height));
    std::printf("  row order    %s\n", info.top_down ? "top-down" : "bottom-up");
    if (has_masks(info)) {
        // The first number is the depth in the file, the second that of the rows after conversion
        // by the masks.
        std::printf("  bit count    %d (rows of %d)\n", info.stored_bit_count, info.bit_count);
    } else {
        std::printf("  bit count    %d\n", info.bit_count);
    }
    std::printf("  compression  %s\n", twhost::stored_compression_name(info));
    std::printf("  header       %s (%u bytes)\n", twhost::header_version_name(info.header_size),
                unsigned(info.header_size));
    if (has_masks(info)) {
        std::printf("  masks        red %s green %s blue %s alpha %s\n",
                    mask_text(info.masks[0]).c_str(), mask_text(info.masks[1]).c_str(),
                    mask_text(info.masks[2]).c_str(), mask_text(info.masks[3]).c_str());
        std::printf("  alpha        %s\n", info.alpha ? "yes" : "no");
    }
    std::printf("  stride       %d bytes (stored %d bytes)\n", int(info.stride),
                int(info.stored_stride));
    std::printf("  palette      %u entries\n", unsigned(info.palette_entries));
    // Both directions must be positive; a zero or negative value in either one drops the whole
    // line.
    if (info.x_pels_per_meter > 0 && info.y_pels_per_meter > 0) {
        std::printf("  resolution   %d x %d pixels per metre\n", int(info.x_pels_per_meter),
                    int(info.y_pels_per_meter));
    }
    print_colour_text(info.colour);
    if (!ext.complete) {
        std::printf("  %s\n", describe(ext, info).c_str());
    }
    std::printf("  module       %s\n", module.c_str());
    if (!digest.rgb.empty()) {
        std::printf("  sha256       %s\n", digest.rgb.c_str());
    }
    if (!digest.alpha.empty()) {
        std::printf("  alpha sha256 %s\n", digest.alpha.c_str());
    }
}

// Writes one object on one line, piece by piece: the first printf opens it with the keys that are
// always there, the optional pieces each bring a leading comma, and the last printf closes it. A
// new optional key has to go between those two and follow the same pattern.
void print_json(const std::string &file, const twhost::image_info &info, const twhost::module &m,
                const extent &ext, const digests &digest, const std::string &failure) {
    // json_string brings its own quotes, so its %s stands bare in the format, while the fixed
    // names are quoted here. The temporary strings behind c_str() live until the call ends.
    std::printf(
        "{\"file\":%s,\"width\":%d,\"height\":%d,\"row_order\":\"%s\",\"bit_count\":%d,"
        "\"compression\":\"%s\",\"header\":\"%s\",\"stride\":%d,\"stored_stride\":%d,"
        "\"palette_entries\":%u,\"module\":%s,\"module_version\":%s",
        json_string(file).c_str(), int(info.width), int(info.height),
        info.top_down ? "top-down" : "bottom-up", info.bit_count,
        twhost::stored_compression_name(info), twhost::header_version_name(info.header_size),
        int(info.stride), int(info.stored_stride), unsigned(info.palette_entries),
        json_string(m.version_text()).c_str(), json_string(m.file_version()).c_str());
    // The size is added only when it is neither of the two plain ones; the "header" key above is
    // there for any size.
    if (!plain_header(info)) {
        std::printf(",\"header_size\":%u", unsigned(info.header_size));
    }
    if (info.array_elements != 0) {
        std::printf(",\"array\":{\"images\":%u,\"bitmaps\":%u,\"read\":%u}",
                    unsigned(info.array_elements), unsigned(info.array_bitmaps),
                    unsigned(info.array_chosen + 1));
    }
    if (has_masks(info)) {
        // JSON has no hexadecimal numbers, so the masks go out in decimal: 0x00ff0000 appears as
        // 16711680.
        std::printf(",\"stored_bit_count\":%d,\"masks\":[%u,%u,%u,%u],\"alpha\":%s",
                    info.stored_bit_count, unsigned(info.masks[0]), unsigned(info.masks[1]),
                    unsigned(info.masks[2]), unsigned(info.masks[3]),
                    info.alpha ? "true" : "false");
    }
    if (info.x_pels_per_meter > 0 && info.y_pels_per_meter > 0) {
        std::printf(",\"pixels_per_metre\":[%d,%d]", int(info.x_pels_per_meter),
                    int(info.y_pels_per_meter));
    }
    print_colour_json(info.colour);
    if (!ext.complete) {
        // rows_present is given for any incomplete file, bytes_missing only when it is above zero,
        // so a reader can't count on the second key.
        std::printf(",\"truncated\":{\"rows_present\":%d", int(ext.rows_present));
        if (ext.bytes_missing > 0) {
            std::printf(",\"bytes_missing\":%lld", static_cast<long long>(ext.bytes_missing));
        }
        std::printf("}");
    }
    if (!digest.rgb.empty()) {
        std::printf(",\"sha256\":\"%s\"", digest.rgb.c_str());
    }
    if (!digest.alpha.empty()) {
        std::printf(",\"alpha_sha256\":\"%s\"", digest.alpha.c_str());
    }
    // This error sits beside the header fields and means that only the digest failed; a file that
    // could not be opened gets a shorter object from run_info.
    if (!failure.empty()) {
        std::printf(",\"error\":%s", json_string(failure).c_str());
    }
    std::printf("}\n");
}

}  // namespace

// Handles the files one after another, each in its own try block, so a bad file sets the exit
// status and the loop goes on. Once set to kExitFailed the status stays so, even if later files
// succeed; only a cancel stops the run early.
int run_info(const twhost::module &m, const options &opts, const std::vector<std::string> &files) {
    if (!needs_files("info", files)) {
        return kExitUsage;
    }
    const std::string version = m.file_version();
    // The text form joins both versions in one string, leaving out the brackets when the file
    // version is empty; print_json gets the module itself and keeps them as two keys.
    const std::string module =
        m.version_text() + (version.empty() ? "" : " (file version " + version + ")");
    int status = kExitOk;
    bool first = true;
    for (const std::string &file : files) {
        // A blank line separates text blocks, but JSON output stays at one object per line.
        if (!opts.json && !first) {
            std::printf("\n");
        }
        first = false;
        try {
            const std::shared_ptr<const twhost::source> src = input_source(file, opts);
            const std::unique_ptr<twhost::image> opened =
                open_image(m, src, opts.request.max_memory);
            twhost::image &img = *opened;
            // Measured before any pixels are decoded, so the extent can be reported even when the
            // digest then fails.
            const extent ext = measure(*src, img.info());
            digests digest;
            std::string failure;
            if (opts.digest) {
                // The inner try keeps a decoding failure from losing the header facts: the text is
                // saved and the report is still printed.
                try {
                    digest = pixel_digests(img, opts.request);
                } catch (const twhost::cancelled &) {
                    // Handlers are tried in order, so this one comes before std::exception and
                    // passes a cancel on to the outer handler instead of recording it as a failed
                    // digest.
                    throw;
                } catch (const std::exception &e) {
                    failure = failure_text(e);
                }
            }
            if (opts.json) {
                print_json(file, img.info(), m, ext, digest, failure);
            } else {
                print_text(file, img.info(), module, ext, digest);
            }
            // Pushes the report out before the complaints below, so the two keep their order when
            // stdout and stderr share a terminal or file.
            std::fflush(stdout);
            // A truncated file is reported in full and still counts as failed. If its digest fails
            // too, stderr gets two lines for it.
            if (!ext.complete) {
                report_failure(file, describe(ext, img.info()));
                status = kExitFailed;
            }
            if (!failure.empty()) {
                report_failure(file, failure);
                status = kExitFailed;
            }
        } catch (const twhost::cancelled &) {
            std::fprintf(stderr, "bmpread: cancelled\n");
            // Leaves at once: the remaining files are not read, and this code replaces whatever
            // status earlier files had set.
            return kExitCancelled;
        } catch (const std::exception &e) {
            const std::string text = failure_text(e);
            report_failure(file, text);
            // Gives a JSON reader an entry for the failed file as well; in text mode the stderr
            // line is all there is.
            if (opts.json) {
                std::printf("{\"file\":%s,\"error\":%s}\n", json_string(file).c_str(),
                            json_string(text).c_str());
            }
            status = kExitFailed;
        }
        // Also reached after the handler above, so its error object is out before work on the next
        // file starts.
        std::fflush(stdout);
    }
    return status;
}

}  // namespace bmpread
