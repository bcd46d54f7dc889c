// What outputs share on every system: the formats their names ask for,
// temporary names, a failed commit.
#include "output_file.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "system.h"
#include "twdl_host.h"

namespace bmpread {

namespace {

// The formats format_named can find; one left out here could not be chosen by an extension.
constexpr output_format kFormats[] = {output_format::png, output_format::pam, output_format::ppm,
                                      output_format::pgm, output_format::pnm};

const char *format_title(output_format format) {
    switch (format) {
        case output_format::pam:
            return "PAM";
        case output_format::ppm:
            return "PPM";
        case output_format::pgm:
            return "PGM";
        case output_format::pnm:
            return "PNM";
        case output_format::png:
            break;
    }
    return "PNG";
}

}  // namespace

// Keeps the case as given: "a.tar.PNG" gives "PNG". A dot in first place marks a hidden name, so
// ".png" has no extension, and "a." gives an empty one as well.
std::string extension_of(const std::string &name) {
    const std::string base = base_name(name);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1);
}

bool format_named(const std::string &extension, output_format &format) {
    std::string ext = extension;
    for (char &c : ext) {
        // tolower is undefined for negative values, which a plain char above 127 can be; hence the
        // cast.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const output_format f : kFormats) {
        if (ext == format_extension(f)) {
            format = f;
            return true;
        }
    }
    return false;
}

bool format_of(const std::string &name, output_format &format) {
    const std::string ext = extension_of(name);
    // format_named refuses an empty extension, so the PNG default has to be settled before it is
    // called.
    if (ext.empty()) {
        format = output_format::png;
        return true;
    }
    return format_named(ext, format);
}

const char *format_extension(output_format format) {
    switch (format) {
        case output_format::pam:
            return "pam";
        case output_format::ppm:
            return "ppm";
        case output_format::pgm:
            return "pgm";
        case output_format::pnm:
            return "pnm";
        case output_format::png:
            break;
    }
    return "png";
}

std::string converted_name(const std::string &in, output_format format) {
    std::string name = base_name(in);
    const size_t dot = name.rfind('.');
    // The same dot rule as extension_of: "a.b.bmp" becomes "a.b.png", while ".bmp" keeps its whole
    // name and becomes ".bmp.png".
    if (dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return name + "." + format_extension(format);
}

bool standard_output(const std::string &out, std::optional<output_format> wanted,
                     output_target &target) {
    // The reset and the shown name apply to an ordinary output too: false leaves a fresh target
    // for the caller to fill in.
    target = output_target{};
    target.shown = out;
    if (out != "-") {
        return false;
    }
    target.path = out;
    target.format = wanted.value_or(output_format::png);
    target.standard_output = true;
    target.in_place = true;
    return true;
}

resolved output_name(const std::string &in, const std::string &out, bool directory,
                     const char *separators, std::optional<output_format> wanted,
                     output_target &target, std::string &path, std::string &why) {
    path = out;
    if (directory) {
        if (in == "-") {
            why = "is a directory, and standard input has no name to convert to";
            return resolved::failed;
        }
        // out must not be empty when directory is set, as back() needs a character. With "/" as
        // separators, "out" and "out/" both give "out/a.png" for a.bmp.
        const bool ends = std::strchr(separators, out.back()) != nullptr;
        target.format = wanted.value_or(output_format::png);
        path = (ends ? out : out + separators[std::strlen(separators) - 1]) +
               converted_name(in, target.format);
        // Messages then name the file inside the directory, not the directory the user gave.
        target.shown = path;
    } else if (!format_of(out, target.format)) {
        // An unknown extension is refused even when a format was asked for: --format does not
        // rescue "a.jpg".
        why =
            "bmpread writes PNG (.png or no extension), PAM (.pam), PPM (.ppm), PGM (.pgm) and "
            "PNM (.pnm), not ." +
            extension_of(out);
        return resolved::bad_name;
    } else if (wanted) {
        // format_of reports PNG for a bare name, so the extension is checked first: "pic" accepts
        // whichever format is wanted, while "pic.png" with pam is refused. The formats must match
        // exactly, so "pic.pnm" with pgm is refused too.
        if (!extension_of(out).empty() && target.format != *wanted) {
            why = std::string("names a ") + format_title(target.format) + " file, and --format " +
                  format_extension(*wanted) + " asks for " + format_title(*wanted);
            return resolved::bad_name;
        }
        target.format = *wanted;
    }
    return resolved::ok;
}

std::string reason(int error_number) {
    return std::strerror(error_number);
}

void throw_output_error(const std::string &text, int error_number) {
    if (error_number == ENOMEM) {
        throw twhost::out_of_memory(text);
    }
    throw twhost::error(text);
}

std::string temporary_suffix(uint64_t process) {
    static std::atomic<uint64_t> counter{0};
    // The products are formed before the XOR, and unsigned overflow just wraps. The atomic
    // increment gives concurrent calls different counter values. Only six base-36 digits are kept,
    // about 2.2 billion suffixes, so one can still repeat.
    uint64_t x = process * 0x9E3779B97F4A7C15ull ^ ++counter * 0xBF58476D1CE4E5B9ull ^
                 uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        // Lowest digit first: an x of 37 would give "bbaaaa".
        suffix += "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
        x /= 36;
    }
    return suffix;
}

output_file::~output_file() {
    // Runs after a commit or a fail_commit as well, so discard has to cope with an output that is
    // already dealt with.
    discard();
}

void output_file::fail_commit(int error_number) {
    // The text is made before discard, while the output's state is still intact. An error_number
    // of 0 reads as EIO in the text but is passed on as 0, which throws the plain error.
    const std::string text = describe_failure("cannot write " + target_.shown + ": " +
                                              reason(error_number != 0 ? error_number : EIO));
    discard();
    throw_output_error(text, error_number);
}

}  // namespace bmpread
