// What outputs share on every system: the formats their names ask for.
#include "output_file.h"

#include <cctype>

#include "system.h"

namespace bmpread {

// Compares the lowered extension with format_extension's texts, so "A.PPM" gives ppm. On false,
// format keeps its old value.
bool format_of(const std::string &name, output_format &format) {
    const std::string base = base_name(name);
    const size_t dot = base.rfind('.');
    // A leading dot marks a hidden name, so ".png" counts as having no extension. "a." goes on
    // with an empty one, which matches nothing and returns false.
    if (dot == std::string::npos || dot == 0) {
        format = output_format::png;
        return true;
    }
    std::string ext = base.substr(dot + 1);
    for (char &c : ext) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const output_format f :
         {output_format::png, output_format::pam, output_format::ppm, output_format::pgm}) {
        if (ext == format_extension(f)) {
            format = f;
            return true;
        }
    }
    return false;
}

const char *format_extension(output_format format) {
    switch (format) {
        case output_format::pam:
            return "pam";
        case output_format::ppm:
            return "ppm";
        case output_format::pgm:
            return "pgm";
        case output_format::png:
            break;
    }
    return "png";
}

}  // namespace bmpread
