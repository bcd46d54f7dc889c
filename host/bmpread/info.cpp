// bmpread info: what the header says, and a digest of the decoded pixels.
#include <cstdio>
#include <mutex>

#include "commands.h"
#include "progress.h"
#include "sha256.h"

namespace bmpread {

namespace {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char ch : text) {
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

// SHA-256 of the image's pixels as RGB, top row first, three bytes a pixel,
// no padding: the same for a file whatever its bit count, order or encoding.
std::string pixel_digest(twhost::image &img) {
    conversion_progress report(nullptr, "");
    twhost::row_reader reader(img, twhost::read_request{}, &report);
    std::vector<uint8_t> rgb(size_t(reader.width()) * 3);
    sha256 hash;
    while (const uint8_t *row = reader.next()) {
        twhost::to_rgb(img.info(), row, reader.width(), rgb.data());
        hash.update(rgb.data(), rgb.size());
    }
    return hash.hex();
}

void print_text(const std::string &file, const twhost::image_info &info, const std::string &module,
                const std::string &digest) {
    std::printf("%s\n", file.c_str());
    std::printf("  size         %d x %d\n", int(info.width), int(info.height));
    std::printf("  row order    %s\n", info.top_down ? "top-down" : "bottom-up");
    std::printf("  bit count    %d\n", info.bit_count);
    std::printf("  compression  %s\n", twhost::compression_name(info.stored));
    std::printf("  header       %s\n",
                info.form == twhost::header_form::core ? "core (12 bytes)" : "info (40 bytes)");
    std::printf("  stride       %d bytes\n", int(info.stride));
    std::printf("  palette      %u entries\n", unsigned(info.palette_entries));
    std::printf("  module       %s\n", module.c_str());
    if (!digest.empty()) {
        std::printf("  sha256       %s\n", digest.c_str());
    }
}

void print_json(const std::string &file, const twhost::image_info &info, const twhost::module &m,
                const std::string &digest) {
    std::printf(
        "{\"file\":%s,\"width\":%d,\"height\":%d,\"row_order\":\"%s\",\"bit_count\":%d,"
        "\"compression\":\"%s\",\"header\":\"%s\",\"stride\":%d,\"palette_entries\":%u,"
        "\"module\":%s,\"module_version\":%s",
        json_string(file).c_str(), int(info.width), int(info.height),
        info.top_down ? "top-down" : "bottom-up", info.bit_count,
        twhost::compression_name(info.stored),
        info.form == twhost::header_form::core ? "core" : "info", int(info.stride),
        unsigned(info.palette_entries), json_string(m.version_text()).c_str(),
        json_string(m.file_version()).c_str());
    if (!digest.empty()) {
        std::printf(",\"sha256\":\"%s\"", digest.c_str());
    }
    std::printf("}\n");
}

}  // namespace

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
        if (!opts.json && !first) {
            std::printf("\n");
        }
        first = false;
        try {
            twhost::image img(m, std::make_shared<twhost::file_source>(file));
            const std::string digest = opts.digest ? pixel_digest(img) : "";
            if (opts.json) {
                print_json(file, img.info(), m, digest);
            } else {
                print_text(file, img.info(), module, digest);
            }
        } catch (const twhost::cancelled &) {
            std::fprintf(stderr, "bmpread: cancelled\n");
            return kExitCancelled;
        } catch (const std::exception &e) {
            report_failure(file, e.what());
            if (opts.json) {
                std::printf("{\"file\":%s,\"error\":%s}\n", json_string(file).c_str(),
                            json_string(e.what()).c_str());
            }
            status = kExitFailed;
        }
        std::fflush(stdout);
    }
    return status;
}

void report_failure(const std::string &file, const std::string &text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "bmpread: %s: %s\n", file.c_str(), text.c_str());
}

}  // namespace bmpread
