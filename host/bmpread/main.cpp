// bmpread: reads BMP files through the BMP reader module, loaded at run time.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "png_deflate.h"
#include "progress.h"
#include "system.h"

#ifndef BMPREAD_VERSION
#define BMPREAD_VERSION "unknown"
#endif

namespace {

using namespace bmpread;

const char kUsage[] =
    "Usage: bmpread info [--json] [--digest] [LIMITS] FILE...\n"
    "       bmpread check [LIMITS] FILE...\n"
    "       bmpread convert [OPTIONS] IN.bmp OUT[.png|.pam|.ppm|.pgm]\n"
    "       bmpread convert [OPTIONS] -o OUTDIR FILE...\n"
    "       bmpread --help | --version\n"
    "\n"
    "Reads BMP files (1, 2, 4, 8 and 24 bits per pixel; uncompressed, RLE8, RLE4;\n"
    "info and core headers) through the BMP reader module; the extended module,\n"
    "loaded by default, also reads 16- and 32-bit pixels with or without bit-field\n"
    "masks and alpha, and 52-, 56-, 108-, 124-byte and OS/2 2.x headers. A FILE or\n"
    "IN of '-' is standard input.\n"
    "\n"
    "info prints, for each file: size, row order, bit count, stored compression,\n"
    "header version, masks and alpha (16 and 32 bits), stride, palette entries,\n"
    "resolution, how much of a truncated file is present, and the module's version.\n"
    "  --json              one JSON object per file, on one line\n"
    "  --digest            add the SHA-256 of the decoded pixels (RGB, top row\n"
    "                      first, 3 bytes a pixel, no padding), and for images\n"
    "                      with alpha that of the alpha values (a byte a pixel)\n"
    "\n"
    "check decodes every row of each file and prints 'OK: FILE (...)' or each\n"
    "problem found.\n"
    "\n"
    "convert writes PNG (.png or no extension; 1-, 2-, 4- and 8-bit images as\n"
    "palette PNGs of the same bit depth, 24-bit images as RGB, images with alpha\n"
    "as RGBA, with the file's resolution), PAM (.pam), PPM (.ppm) or PGM (.pgm,\n"
    "grey). OUT '-' is PNG on standard output; an OUT directory means\n"
    "OUT/NAME.png. A file appears only when complete and keeps the permissions of\n"
    "the file it replaces; an input is never overwritten.\n"
    "  -o, --output-dir DIR  convert every FILE to DIR/NAME.png (DIR is created)\n"
    "  -j, --jobs N        convert up to N files at once (default 1)\n"
    "  --strip N           rows per read from the module (default: about 256 KiB)\n"
    "  --level N           PNG compression, 0 (none, fastest) to 9 (smallest)\n"
    "                      (default 6)\n"
    "  --threads N         threads compressing each PNG (1 to 256; default: the\n"
    "                      cores, shared among the files converted at once)\n"
    "  --rows FIRST:COUNT  only COUNT rows from row FIRST (0 is the top row)\n"
    "  --window SKIP:BYTES only BYTES bytes of each stored row, after SKIP bytes\n"
    "                      (whole pixels: multiples of 3 for 24-bit images, of 4\n"
    "                      for images with alpha)\n"
    "  --partial           write what a truncated or damaged file holds (missing\n"
    "                      rows as index 0 or black); still exits 1\n"
    "  -v, --verbose       a line for each file written: its size and time\n"
    "  -q, --quiet         no progress bar (shown only when stderr is a terminal)\n"
    "\n"
    "Limits (info, check, convert):\n"
    "  --max-pixels N      refuse images of more than N pixels (default 178956970;\n"
    "                      0: no limit)\n"
    "  --max-memory BYTES  refuse reads that would hold more than BYTES of rows at\n"
    "                      once, or of header (default 1G; suffixes K, M, G; 0: no\n"
    "                      limit)\n"
    "\n"
    "Common options:\n"
    "  --module PATH       the module to load: a path, or bmpx (the extended module)\n"
    "                      or bmp (40- and 12-byte headers only) beside the platform\n"
    "                      library (default: $TWDL_BMP_MODULE, else bmpx)\n"
    "  -h, --help          show this help\n"
    "  --version           show the versions of bmpread and the module\n"
    "\n"
    "Ctrl-C cancels a conversion; no partial output is left behind.\n"
    "\n"
    "Exit status: 0 when every file was read, checked or converted, 1 when any\n"
    "failed, 2 for a wrong command line, 3 when the module cannot be loaded, 130\n"
    "after Ctrl-C.\n";

struct usage_error {
    std::string text;
};

int32_t parse_count(const std::string &option, const std::string &text, int32_t least) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < least || value > INT32_MAX) {
        throw usage_error{option + " wants a whole number of at least " + std::to_string(least) +
                          ", not '" + text + "'"};
    }
    return int32_t(value);
}

int32_t parse_count_in(const std::string &option, const std::string &text, int32_t least,
                       int32_t most) {
    const int32_t value = parse_count(option, text, least);
    if (value > most) {
        throw usage_error{option + " wants a whole number from " + std::to_string(least) + " to " +
                          std::to_string(most) + ", not '" + text + "'"};
    }
    return value;
}

void parse_pair(const std::string &option, const std::string &text, int32_t &first,
                int32_t &second) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw usage_error{option + " wants A:B, not '" + text + "'"};
    }
    first = parse_count(option, text.substr(0, colon), 0);
    second = parse_count(option, text.substr(colon + 1), 1);
}

// "1048576", "1024K", "1M", "1G": a count of bytes, the suffixes powers of 1024.
uint64_t parse_bytes(const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    const std::string suffix = end != nullptr ? end : "";
    int shift = -1;
    if (suffix.empty()) {
        shift = 0;
    } else if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    }
    if (text.empty() || text[0] == '-' || end == text.c_str() || errno != 0 || shift < 0 ||
        (shift > 0 && value > (UINT64_MAX >> shift))) {
        throw usage_error{option + " wants a whole number, optionally followed by K, M or G, " +
                          "not '" + text + "'"};
    }
    return uint64_t(value) << shift;
}

struct command_line {
    std::string command;
    std::string module_path;
    options opts;
    std::vector<std::string> args;
    bool help = false;
    bool version = false;
    // Each option given that belongs to some commands only, with those commands.
    std::vector<std::pair<std::string, std::string>> scoped;
};

// The commands an option belongs to; empty for options of every command.
const char *commands_of(const std::string &option) {
    if (option == "--json" || option == "--digest") {
        return "info";
    }
    if (option == "--max-pixels" || option == "--max-memory") {
        return "info check convert";
    }
    if (option == "--module" || option == "-h" || option == "--help" || option == "--version") {
        return "";
    }
    return "convert";
}

void check_scope(const command_line &cl) {
    for (const auto &[option, commands] : cl.scoped) {
        const std::string list = " " + commands + " ";
        if (list.find(" " + cl.command + " ") == std::string::npos) {
            throw usage_error{cl.command + " does not take " + option + " (an option of " +
                              commands + ")"};
        }
    }
}

command_line parse(const std::vector<std::string> &argv) {
    const int argc = int(argv.size());
    command_line cl;
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[size_t(i)];
        if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
            if (cl.command.empty() && !only_files) {
                cl.command = arg;
            } else {
                cl.args.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            only_files = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        if (arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.erase(eq);
                has_value = true;
            }
        } else if (arg.size() > 2) {  // -j4, -oDIR
            value = arg.substr(2);
            arg.erase(2);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value) {
                return value;
            }
            if (i + 1 >= argc) {
                throw usage_error{arg + " needs a value"};
            }
            return argv[size_t(++i)];
        };
        if (*commands_of(arg) != '\0') {
            cl.scoped.emplace_back(arg, commands_of(arg));
        }
        if (arg == "-h" || arg == "--help") {
            cl.help = true;
        } else if (arg == "--version") {
            cl.version = true;
        } else if (arg == "--json") {
            cl.opts.json = true;
        } else if (arg == "--digest") {
            cl.opts.digest = true;
        } else if (arg == "-q" || arg == "--quiet") {
            cl.opts.quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            cl.opts.verbose = true;
        } else if (arg == "--partial") {
            cl.opts.request.partial = true;
        } else if (arg == "--max-pixels") {
            cl.opts.request.max_pixels = parse_bytes(arg, take());
        } else if (arg == "--max-memory") {
            cl.opts.request.max_memory = parse_bytes(arg, take());
        } else if (arg == "-o" || arg == "--output-dir") {
            cl.opts.out_dir = take();
            if (cl.opts.out_dir.empty()) {
                throw usage_error{arg + " needs a directory"};
            }
        } else if (arg == "-j" || arg == "--jobs") {
            cl.opts.jobs = parse_count(arg, take(), 1);
        } else if (arg == "--level") {
            cl.opts.level = parse_count_in(arg, take(), 0, 9);
        } else if (arg == "--threads") {
            cl.opts.threads = parse_count_in(arg, take(), 1, kMaxPngThreads);
        } else if (arg == "--strip") {
            cl.opts.request.strip_rows = parse_count(arg, take(), 1);
        } else if (arg == "--rows") {
            parse_pair(arg, take(), cl.opts.request.first_row, cl.opts.request.row_count);
        } else if (arg == "--window") {
            parse_pair(arg, take(), cl.opts.request.skip, cl.opts.request.bytes);
        } else if (arg == "--module") {
            cl.module_path = take();
        } else {
            throw usage_error{"unknown option " + arg};
        }
        if (has_value && (arg == "-h" || arg == "--help" || arg == "--version" || arg == "--json" ||
                          arg == "--digest" || arg == "-q" || arg == "--quiet" || arg == "-v" ||
                          arg == "--verbose" || arg == "--partial")) {
            throw usage_error{arg + " takes no value"};
        }
    }
    return cl;
}

std::string module_path(const command_line &cl) {
    if (cl.module_path == "bmp" || cl.module_path == "bmpx") {
        return twhost::default_module_path(cl.module_path == "bmpx");
    }
    if (!cl.module_path.empty()) {
        return cl.module_path;
    }
    std::string env;
    return environment_variable("TWDL_BMP_MODULE", env) && !env.empty()
               ? env
               : twhost::default_module_path();
}

// "Windows Bitmap~*.bmp;*.dib;*.rle~" -> "Windows Bitmap (*.bmp;*.dib;*.rle)".
std::string file_type_text(const std::string &entry) {
    const size_t tilde = entry.find('~');
    if (tilde == std::string::npos) {
        return entry;
    }
    std::string patterns = entry.substr(tilde + 1);
    if (!patterns.empty() && patterns.back() == '~') {
        patterns.pop_back();
    }
    return entry.substr(0, tilde) + " (" + patterns + ")";
}

}  // namespace

int main(int argc, char **argv) {
    command_line cl;
    try {
        cl = parse(program_arguments(argc, argv));
    } catch (const usage_error &e) {
        std::fprintf(stderr, "bmpread: %s\nTry 'bmpread --help'.\n", e.text.c_str());
        return kExitUsage;
    }
    if (cl.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!cl.version && cl.command != "info" && cl.command != "check" && cl.command != "convert") {
        if (cl.command.empty()) {
            std::fputs(kUsage, stderr);
        } else {
            std::fprintf(stderr, "bmpread: unknown command '%s'\nTry 'bmpread --help'.\n",
                         cl.command.c_str());
        }
        return kExitUsage;
    }
    if (!cl.version) {
        try {
            check_scope(cl);
        } catch (const usage_error &e) {
            std::fprintf(stderr, "bmpread: %s\nTry 'bmpread --help'.\n", e.text.c_str());
            return kExitUsage;
        }
    }
    std::unique_ptr<twhost::module> m;
    try {
        m = std::make_unique<twhost::module>(module_path(cl));
    } catch (const std::exception &e) {
        if (cl.version) {
            std::printf("bmpread %s\n", BMPREAD_VERSION);
        }
        std::fprintf(stderr, "bmpread: %s\n", e.what());
        return kExitNoModule;
    }
    if (cl.version) {
        std::printf("bmpread %s\n", BMPREAD_VERSION);
        std::printf("module %s: %s, file version %s, reads %s\n", m->path().c_str(),
                    m->version_text().c_str(), m->file_version().c_str(),
                    file_type_text(m->file_type()).c_str());
        return kExitOk;
    }
    install_cancel_handler();
    if (cl.command == "info") {
        return run_info(*m, cl.opts, cl.args);
    }
    if (cl.command == "check") {
        return run_check(*m, cl.opts, cl.args);
    }
    return run_convert(*m, cl.opts, cl.args);
}
