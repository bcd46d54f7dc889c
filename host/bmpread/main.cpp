// bmpread: reads BMP files through the BMP reader module, loaded at run time.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "png_deflate.h"
#include "progress.h"
#include "system.h"

#ifndef BMPREAD_VERSION
// Turns the command line into a command_line record, loads the reader module and runs one of three
// commands with it. main calls run, which has parse read the arguments, answers a request for
// help, checks the command's name and the scope of its options, and only then loads the module, so
// mistakes in usage are reported without one. The value parsers, parse and check_scope refuse bad
// input by throwing usage_error, which run turns into a message and kExitUsage. What run does not
// answer itself ends in main's handlers as a message and kExitFailed.
#define BMPREAD_VERSION "unknown"
#endif

namespace {

using namespace bmpread;

// Goes to standard output for --help, and to standard error when no command is given. The limits
// and defaults in it are plain text, so a change to the parsing below, such as the range of
// --level, has to be made here as well.
const char kUsage[] =
    "Usage: bmpread info [--json] [--digest] [LIMITS] FILE...\n"
    "       bmpread check [LIMITS] FILE...\n"
    "       bmpread convert [OPTIONS] IN.bmp OUT[.png|.pam|.ppm|.pgm|.pnm]\n"
    "       bmpread convert [OPTIONS] -o OUTDIR [-r] [--files-from LIST] FILE...\n"
    "       bmpread --help | --version\n"
    "\n"
    "Reads BMP files (1, 2, 4, 8 and 24 bits per pixel; uncompressed, RLE8, RLE4;\n"
    "info and core headers) through the BMP reader module; the extended module,\n"
    "loaded by default, also reads 16- and 32-bit pixels with or without bit-field\n"
    "masks and alpha, and 52-, 56-, 108-, 124-byte and OS/2 2.x headers. A FILE or\n"
    "IN of '-' is standard input.\n"
    "\n"
    "info prints, for each file: size, row order, bit count, stored compression\n"
    "(none, RLE8, RLE4, bit fields, alpha bit fields), header version, masks and\n"
    "alpha (16 and 32 bits), stride of the delivered and of the stored rows,\n"
    "palette entries, resolution, how much of a truncated file is present, and the\n"
    "module's version.\n"
    "  --json              one JSON object per file, on one line\n"
    "  --digest            add the SHA-256 of the decoded pixels (RGB, top row\n"
    "                      first, 3 bytes a pixel, no padding), and for images\n"
    "                      with alpha that of the alpha values (a byte a pixel)\n"
    "\n"
    "check decodes every row of each file, walks its stored data, and prints\n"
    "'OK: FILE (...)' for a clean file, else a line for each error (the file cannot\n"
    "be read whole) and 'FILE: warning: ...' for each fault the module reads past:\n"
    "palette indices past the palette, runs past the end of a row or of the image,\n"
    "deltas out of the image, a palette shorter than declared, bfSize or biSizeImage\n"
    "other than the file's, bytes after the pixels.\n"
    "\n"
    "convert writes PNG (.png or no extension; 1-, 2-, 4- and 8-bit images as\n"
    "palette PNGs of the same bit depth, 24-bit images as RGB, images with alpha\n"
    "as RGBA, with the file's resolution), PAM (.pam; RGB_ALPHA for images with\n"
    "alpha), PPM (.ppm), PGM (.pgm, grey) or PNM (.pnm: PGM for images whose\n"
    "palette is grey, else PPM). OUT '-' is standard output (PNG unless --format\n"
    "says), never a terminal unless forced; an OUT directory means OUT/NAME.png\n"
    "(or --format's extension).\n"
    "A file appears only when complete and keeps the permissions of the file it\n"
    "replaces; an input is never overwritten.\n"
    "  -o, --output-dir DIR  convert every FILE to DIR/NAME.png, or --format's\n"
    "                      extension (DIR is created); outputs whose names clash\n"
    "                      are all named, and nothing is written\n"
    "  -r, --recursive     convert the BMP files (.bmp, .dib, .rle) under each\n"
    "                      directory FILE, keeping their paths below it in DIR\n"
    "  --files-from LIST   also the files named in LIST, one a line ('-': standard\n"
    "                      input); each keeps its path in DIR, from below its last\n"
    "                      '..' and without a leading '/'\n"
    "  -0, --null          the names in LIST end in NUL bytes (find -print0)\n"
    "  --format FORMAT     png, pam, ppm, pgm or pnm: of a batch's outputs (their\n"
    "                      extension), of '-' and of an OUT without extension\n"
    "  -n, --no-clobber    leave existing outputs as they are\n"
    "  -u, --update        leave an output as it is unless its input is newer\n"
    "  -f, --force         write image data to standard output even on a terminal\n"
    "  -j, --jobs N        convert up to N files at once (default: one per core,\n"
    "                      at most one per 64 MiB of --max-memory)\n"
    "  --strip N           rows per read from the module (default: about 256 KiB)\n"
    "  --level N           PNG compression, 0 (none, fastest) to 9 (smallest)\n"
    "                      (default 6)\n"
    "  --threads N         threads compressing each PNG at once (1 to 256; default:\n"
    "                      the cores); only images of more than 1 MiB of rows are\n"
    "                      split for them; files and PNGs share one pool of\n"
    "                      threads, one per core\n"
    "  --rows FIRST:COUNT  only COUNT rows from row FIRST (0 is the top row)\n"
    "  --window SKIP:BYTES only BYTES bytes of each stored row, after SKIP bytes\n"
    "                      (whole pixels: multiples of 3 for 24-bit images, of 4\n"
    "                      for images with alpha)\n"
    "  --partial           write what a truncated or damaged file holds (missing\n"
    "                      rows as index 0 or black); still exits 1\n"
    "  --colour MODE       keep (default): the file's profile, sRGB or calibrated\n"
    "                      colour space into the PNG (iCCP, sRGB, cHRM and gAMA);\n"
    "                      srgb: convert the pixels to sRGB and mark the PNG so;\n"
    "                      drop: write no colour information\n"
    "  -v, --verbose       a line for each file written (its size and time) or\n"
    "                      skipped\n"
    "  -q, --quiet         no progress bar (shown only when stderr is a terminal),\n"
    "                      no batch summary (on stderr)\n"
    "\n"
    "Limits (info, check, convert):\n"
    "  --max-pixels N      refuse images of more than N pixels (default 178956970;\n"
    "                      suffixes K, M, G, powers of 1024; 0: no limit)\n"
    "  --max-memory BYTES  refuse reads that would hold more than BYTES of rows at\n"
    "                      once, or of header (default 1G; suffixes K, M, G; 0: no\n"
    "                      limit)\n"
    "\n"
    "Common options:\n"
    "  --module PATH       the module to load: a path, or bmpx (the extended module)\n"
    "                      or bmp (40- and 12-byte headers only) in the modules'\n"
    "                      folder, twdl/ beside the platform library (default:\n"
    "                      $TWDL_BMP_MODULE, else bmpx)\n"
    "  -h, --help          show this help\n"
    "  --version           show the versions of bmpread and the module\n"
    "\n"
    "Ctrl-C cancels a conversion; no partial output is left behind.\n"
    "\n"
    "Exit status: 0 when every file was read, checked or converted (or skipped;\n"
    "check: every file clean), 1 when any failed (check: has an error), 2 for a\n"
    "wrong command line (outputs that clash, an input as an output, image data\n"
    "onto a terminal), 3 when the module cannot be loaded, 4 when check found\n"
    "warnings only, 130 after Ctrl-C, 128+N when signal N ends the program.\n";

// Does not derive from std::exception, so handlers for that type pass it by. run catches it around
// parse and check_scope; thrown from anywhere else it would reach only the catch-all in main and
// lose its text.
struct usage_error {
    std::string text;
};

// Reads a decimal number that must fill the whole text: "12x" stops strtol at the x and is
// refused. The comparison with INT32_MAX is made on the long, before the narrowing cast; where
// long has only 32 bits, errno reports the overflow instead.
int32_t parse_count(const std::string &option, const std::string &text, int32_t least) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < least || value > INT32_MAX) {
        throw usage_error{option + " wants a whole number of at least " + std::to_string(least) +
                          ", not '" + text + "'"};
    }
    return int32_t(value);
}

// The lower bound is left to parse_count, so for --level, -1 gets its message "at least 0", while
// 12 passes there and is refused here with both bounds.
int32_t parse_count_in(const std::string &option, const std::string &text, int32_t least,
                       int32_t most) {
    const int32_t value = parse_count(option, text, least);
    if (value > most) {
        throw usage_error{option + " wants a whole number from " + std::to_string(least) + " to " +
                          std::to_string(most) + ", not '" + text + "'"};
    }
    return value;
}

// Splits at the first colon: "10:5" gives 10 and 5, while "1:2:3" is refused because "2:3" is not
// a number. The first part may be 0, being an offset; the second is a count and must be at least
// 1.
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
    // Whatever follows the digits is taken as the suffix. With no digits at all, as in "K",
    // strtoull leaves end at the start of the text, which the test below catches.
    const std::string suffix = end != nullptr ? end : "";
    // Stays -1 for a suffix that is not known, such as "KB" or "T", and is then refused.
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
    // UINT64_MAX >> shift is the largest value that can be shifted without losing high bits. For G
    // that is 17179869183, so "17179869183G" passes and "17179869184G" is refused.
    if (text.empty() || text[0] == '-' || end == text.c_str() || errno != 0 || shift < 0 ||
        (shift > 0 && value > (UINT64_MAX >> shift))) {
        throw usage_error{option + " wants a whole number, optionally followed by K, M or G, " +
                          "not '" + text + "'"};
    }
    // "64M" becomes 64 << 20, or 67108864.
    return uint64_t(value) << shift;
}

// The match is exact and case counts: "sRGB" is refused.
colour_mode parse_colour(const std::string &option, const std::string &text) {
    if (text == "keep") {
        return colour_mode::keep;
    }
    if (text == "srgb") {
        return colour_mode::srgb;
    }
    if (text == "drop") {
        return colour_mode::drop;
    }
    throw usage_error{option + " wants keep, srgb or drop, not '" + text + "'"};
}

// What parse gathers for run. Options may stand before the command's name, so whether they suit it
// is known only when parsing is over; that is why they are kept in scoped for check_scope and not
// judged as they are met.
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
    // The names in a list are separated by single spaces, which check_scope relies on. Options
    // arrive as parse names them, a long one with "--" and a short one as its letter, so an option
    // with both forms may need both here, as -h and --help do.
    if (option == "--json" || option == "--digest") {
        return "info";
    }
    if (option == "--max-pixels" || option == "--max-memory") {
        return "info check convert";
    }
    if (option == "--module" || option == "-h" || option == "--help" || option == "--version") {
        return "";
    }
    // Everything not named above lands here, so a new option for another command needs a test of
    // its own, or it is refused there as an option of convert.
    return "convert";
}

// Stops at the first option that does not fit. The spaces put around both the list and the command
// make the search match whole names: " info " is found in " info check convert ", but " in " would
// not be.
void check_scope(const command_line &cl) {
    for (const auto &[option, commands] : cl.scoped) {
        const std::string list = " " + commands + " ";
        if (list.find(" " + cl.command + " ") == std::string::npos) {
            throw usage_error{cl.command + " does not take " + option + " (an option of " +
                              commands + ")"};
        }
    }
}

// Values of the options that have no short form.
enum : int {
    // Starting at 256 keeps these above every character code, so they cannot collide with a short
    // option's letter or with the 1, '?' and ':' that getopt_long also returns.
    kVersion = 256,
    kJson,
    kDigest,
    kPartial,
    kMaxPixels,
    kMaxMemory,
    kLevel,
    kThreads,
    kStrip,
    kRows,
    kWindow,
    kModule,
    kFilesFrom,
    kFormat,
    kColour,
};

// The last field is what getopt_long returns. An option with a short form gives that letter, so
// both forms reach the same case in parse; the others give a value from the enum. The entry of
// nulls ends the table both for getopt_long and for the loop in refusal.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"json", no_argument, nullptr, kJson},
    {"digest", no_argument, nullptr, kDigest},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"partial", no_argument, nullptr, kPartial},
    {"max-pixels", required_argument, nullptr, kMaxPixels},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"level", required_argument, nullptr, kLevel},
    {"threads", required_argument, nullptr, kThreads},
    {"strip", required_argument, nullptr, kStrip},
    {"rows", required_argument, nullptr, kRows},
    {"window", required_argument, nullptr, kWindow},
    {"module", required_argument, nullptr, kModule},
    {"recursive", no_argument, nullptr, 'r'},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"update", no_argument, nullptr, 'u'},
    {"force", no_argument, nullptr, 'f'},
    {"format", required_argument, nullptr, kFormat},
    {"colour", required_argument, nullptr, kColour},
    {nullptr, 0, nullptr, 0},
};
// '-': operands come back in order, so that the first names the command and
// any after "--" never does; ':': a missing value is told apart.
const char kShortOptions[] = "-:ho:j:qvrnu0f";

// "--name" of an option given as ELEMENT ("--name" or "--name=value").
std::string long_name(const char *element) {
    // "--level=9" gives "--level". Without an '=' find returns npos, and substr then takes the
    // whole text.
    const std::string text = element;
    return text.substr(0, text.find('='));
}

// Why the option in ELEMENT (or OPTOPT, for short ones) was refused.
std::string refusal(const char *element, int short_option) {
    // A name found in the table is not itself the trouble, so the fault must lie with its value:
    // "--json=1" takes none, and "--level" as the last argument lacks one.
    if (std::strncmp(element, "--", 2) == 0) {
        const std::string name = long_name(element);
        for (const option *o = kLongOptions; o->name != nullptr; ++o) {
            if (name == std::string("--") + o->name) {
                return name + (o->has_arg == no_argument ? " takes no value" : " needs a value");
            }
        }
        return "unknown option " + name;
    }
    const std::string name = std::string("-") + char(short_option);
    // ':' and '-' occur in kShortOptions as markers, not as options, and strchr would find the
    // string's ending NUL for 0. All three are ruled out before the search.
    const char *known = short_option != ':' && short_option != '-' && short_option != 0
                            ? std::strchr(kShortOptions, short_option)
                            : nullptr;
    // In kShortOptions a colon after a letter means that the option takes a value, so "-j" alone
    // gives "-j needs a value" and "-x" gives "unknown option -x".
    return known != nullptr && known[1] == ':' ? name + " needs a value" : "unknown option " + name;
}

// Runs getopt_long over the arguments, the first of which is skipped as the program's name, and
// fills a command_line. Options may come before, between or after the operands. Throws usage_error
// at the first argument it cannot accept; whether the command exists and suits its options is left
// to run.
command_line parse(const std::vector<std::string> &arguments) {
    // getopt_long wants pointers to writable characters, so it is given a copy. argv points into
    // these strings, so texts must not grow or be changed while argv is in use.
    std::vector<std::string> texts = arguments;
    std::vector<char *> argv;
    for (std::string &text : texts) {
        argv.push_back(&text[0]);
    }
    // Ends the array as main's own argv ends; it is not counted in argc.
    argv.push_back(nullptr);
    const int argc = int(texts.size());
    command_line cl;
    auto operand = [&cl](const char *text) {
        if (cl.command.empty()) {
            cl.command = text;
        } else {
            cl.args.emplace_back(text);
        }
    };
    // Turns off the messages getopt_long would print itself, since refusal words them instead.
    opterr = 0;
    optind = 1;
    for (;;) {
        // Noted before the call, because getopt_long moves optind on past the element it reads,
        // and the error texts need that element. In a group such as "-qv" optind stays on the
        // element until its last letter is read.
        const int at = optind;
        // getopt_long sets this for long options only, so -1 after the call marks a short one.
        int index = -1;
        const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, &index);
        if (c == -1) {
            break;
        }
        // The leading '-' in kShortOptions makes getopt_long hand over each operand as code 1 with
        // its text in optarg, in place of moving operands to the end.
        if (c == 1) {
            operand(optarg);
            continue;
        }
        if (c == '?' || c == ':') {
            throw usage_error{refusal(argv[size_t(at)], optopt)};
        }
        // Right for short options only. For a long one c may be an enum value that does not fit a
        // char, and the name is replaced just below.
        std::string arg = std::string("-") + char(c);
        if (index >= 0) {
            // Only whole names: a prefix that fits one option today would
            // change its meaning when another option starting so is added.
            arg = std::string("--") + kLongOptions[index].name;
            // getopt_long accepts an unambiguous prefix, so "--dig" arrives here as --digest;
            // comparing what was typed with the full name turns it away.
            if (long_name(argv[size_t(at)]) != arg) {
                throw usage_error{"unknown option " + long_name(argv[size_t(at)])};
            }
        }
        // Options of every command give "" and are not recorded, so check_scope never sees them.
        if (*commands_of(arg) != '\0') {
            cl.scoped.emplace_back(arg, commands_of(arg));
        }
        // optarg is null for an option without a value. A value given as empty looks the same from
        // here on, so the cases that need text test for it or leave that to their parser.
        const std::string value = optarg != nullptr ? optarg : "";
        // Each case overwrites what an earlier use of the same option stored, so when one is
        // repeated the last counts.
        switch (c) {
            case 'h':
                cl.help = true;
                break;
            case kVersion:
                cl.version = true;
                break;
            case kJson:
                cl.opts.json = true;
                break;
            case kDigest:
                cl.opts.digest = true;
                break;
            case 'q':
                cl.opts.quiet = true;
                break;
            case 'v':
                cl.opts.verbose = true;
                break;
            case kPartial:
                cl.opts.request.partial = true;
                break;
            case kMaxPixels:
                // The byte parser serves here too, so "1M" means 1048576 pixels, not a million.
                cl.opts.request.max_pixels = parse_bytes(arg, value);
                break;
            case kMaxMemory:
                cl.opts.request.max_memory = parse_bytes(arg, value);
                break;
            case 'o':
                cl.opts.out_dir = value;
                // An empty value, as from an unset shell variable in quotes, is refused at once
                // and not passed on as a directory.
                if (cl.opts.out_dir.empty()) {
                    throw usage_error{arg + " needs a directory"};
                }
                break;
            case 'j':
                cl.opts.jobs = parse_count(arg, value, 1);
                break;
            case kLevel:
                cl.opts.level = parse_count_in(arg, value, 0, 9);
                break;
            case kThreads:
                // The bound comes from kMaxPngThreads, while kUsage has its number written out;
                // the two have to be changed together.
                cl.opts.threads = parse_count_in(arg, value, 1, kMaxPngThreads);
                break;
            case kStrip:
                cl.opts.request.strip_rows = parse_count(arg, value, 1);
                break;
            case kRows:
                parse_pair(arg, value, cl.opts.request.first_row, cl.opts.request.row_count);
                break;
            case kWindow:
                parse_pair(arg, value, cl.opts.request.skip, cl.opts.request.bytes);
                break;
            case kModule:
                cl.module_path = value;
                break;
            case 'r':
                cl.opts.recursive = true;
                break;
            case kFilesFrom:
                cl.opts.files_from = value;
                if (value.empty()) {
                    throw usage_error{arg + " needs a file of names, or - for standard input"};
                }
                break;
            case '0':
                cl.opts.null_separated = true;
                break;
            case 'n':
                cl.opts.no_clobber = true;
                break;
            case 'u':
                cl.opts.update = true;
                break;
            case 'f':
                cl.opts.force = true;
                break;
            case kFormat: {
                // The first value only initialises the variable. format_named returns false for a
                // name it does not know, and opts.format is set only after it has succeeded.
                output_format format = output_format::png;
                if (!format_named(value, format)) {
                    throw usage_error{arg + " wants png, pam, ppm, pgm or pnm, not '" + value +
                                      "'"};
                }
                cl.opts.format = format;
                break;
            }
            case kColour:
                cl.opts.colour = parse_colour(arg, value);
                break;
            default:
                // Reached by an option that is in the tables but has no case here.
                throw usage_error{"unknown option " + arg};
        }
    }
    // What follows "--" is files only.
    for (int i = optind; i < argc; ++i) {
        // These skip the operand helper, so in "bmpread -- info" the command stays empty and run
        // answers with the usage text.
        cl.args.push_back(texts[size_t(i)]);
    }
    return cl;
}

// Picks the module in a fixed order: the two short names, any other --module value as a path, the
// environment variable, then the default. As the short names are tested first, a file called bmp
// in the current folder has to be given as ./bmp.
std::string module_path(const command_line &cl) {
    if (cl.module_path == "bmp" || cl.module_path == "bmpx") {
        return twhost::default_module_path(cl.module_path == "bmpx");
    }
    if (!cl.module_path.empty()) {
        return cl.module_path;
    }
    std::string env;
    // A variable that is set but empty counts as not set.
    return environment_variable("TWDL_BMP_MODULE", env) && !env.empty()
               ? env
               : twhost::default_module_path();
}

// "Windows Bitmap~*.bmp;*.dib;*.rle~" -> "Windows Bitmap (*.bmp;*.dib;*.rle)".
std::string file_type_text(const std::string &entry) {
    // An entry without a tilde has no patterns to split off and is returned unchanged.
    const size_t tilde = entry.find('~');
    if (tilde == std::string::npos) {
        return entry;
    }
    std::string patterns = entry.substr(tilde + 1);
    // Only one closing tilde is dropped; those between patterns would stay in the text.
    if (!patterns.empty() && patterns.back() == '~') {
        patterns.pop_back();
    }
    return entry.substr(0, tilde) + " (" + patterns + ")";
}

// Returns the process's exit status. The order of the steps matters: help needs neither a command
// nor a module, the command must be known before its options can be judged, and the commands need
// the loaded module.
int run(int argc, char **argv) {
    command_line cl;
    try {
        cl = parse(program_arguments(argc, argv));
    } catch (const usage_error &e) {
        std::fprintf(stderr, "bmpread: %s\nTry 'bmpread --help'.\n", e.text.c_str());
        return kExitUsage;
    }
    // Help wins over a missing or unknown command, but not over a malformed option, for which
    // parse has already thrown.
    if (cl.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // With --version the command is not looked at, so it may be absent.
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
            // The command's name is known to be valid by now, so a misplaced option is not blamed
            // on a command that does not exist.
            check_scope(cl);
        } catch (const usage_error &e) {
            std::fprintf(stderr, "bmpread: %s\nTry 'bmpread --help'.\n", e.text.c_str());
            return kExitUsage;
        }
    }
    std::unique_ptr<twhost::module> m;
    try {
        // std::bad_alloc is itself a std::exception, so its handler has to stand first; in the
        // other order a lack of memory would be reported as a module that cannot be loaded.
        m = std::make_unique<twhost::module>(module_path(cl));
    } catch (const std::bad_alloc &) {
        // The module may well be there: what is missing is memory.
        std::fputs("bmpread: not enough memory to load the module\n", stderr);
        return kExitFailed;
    } catch (const std::exception &e) {
        // The program's own version is still printed when the module fails to load, but the status
        // remains kExitNoModule.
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
    // Done before any command starts, so that an interrupt can become a cancel, which run_info
    // answers with kExitCancelled.
    install_cancel_handler();
    if (cl.command == "info") {
        return run_info(*m, cl.opts, cl.args);
    }
    if (cl.command == "check") {
        return run_check(*m, cl.opts, cl.args);
    }
    // Only convert is left, as other names were turned away above. A new command has to be added
    // to that test as well as here, or it would end up in run_convert.
    return run_convert(*m, cl.opts, cl.args);
}

}  // namespace

// Nothing escapes to std::terminate: a failure no command answered for its
// file ends the run with a plain message.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("bmpread: not enough memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bmpread: %s\n", e.what());
    } catch (...) {
        std::fputs("bmpread: failed\n", stderr);
    }
    // Reached only from a handler, since the try block returns run's own status.
    return kExitFailed;
}
