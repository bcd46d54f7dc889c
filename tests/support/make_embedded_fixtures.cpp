// Writes the embedded forms' fixtures, made here by libjpeg and libpng, as a
// C++ source that defines the same list from arrays: the fixtures of the
// Windows builds, which have neither library.
#include <cstdio>
#include <fstream>

#include "embedded_fixtures.h"

namespace {

void write_array(std::ofstream &out, const char *name, size_t index, const testbmp::bytes &b) {
    out << "const uint8_t " << name << index << "[] = {";
    for (size_t k = 0; k < b.size(); ++k) {
        out << (k % 24 == 0 ? "\n    " : " ") << unsigned(b[k]) << ',';
    }
    out << "\n};\n";
}

// The bytes of an array written above, or none.
void write_bytes(std::ofstream &out, const char *name, size_t index, const testbmp::bytes &b) {
    if (b.empty()) {
        out << "bytes()";
    } else {
        out << "bytes(" << name << index << ", " << name << index << " + " << b.size() << ")";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_embedded_fixtures OUTPUT.cpp\n");
        return 2;
    }
    const std::vector<testbmp::embedded_fixture> list = testbmp::embedded_fixtures();
    std::ofstream out(argv[1]);
    out << "// Written by make_embedded_fixtures from libjpeg's and libpng's streams.\n"
           "#include <cstdlib>\n\n#include \"embedded_fixtures.h\"\n\n"
           "namespace testbmp {\n\nnamespace {\n\n";
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].stream.empty()) {
            write_array(out, "stream", i, list[i].stream);
        }
        if (!list[i].expected.empty()) {
            write_array(out, "expected", i, list[i].expected);
        }
    }
    out << "\n}  // namespace\n\nstd::vector<embedded_fixture> embedded_fixtures() {\n"
           "    std::vector<embedded_fixture> list;\n";
    // The names hold letters, digits, spaces and '-': nothing to escape.
    for (size_t i = 0; i < list.size(); ++i) {
        const testbmp::embedded_fixture &f = list[i];
        out << "    list.push_back({\"" << f.name << "\", " << f.compression << ", " << f.width
            << ", " << f.height << ", " << f.pixel << ", ";
        write_bytes(out, "stream", i, f.stream);
        out << ", ";
        write_bytes(out, "expected", i, f.expected);
        out << "});\n";
    }
    out << "    return list;\n}\n\n"
           "const embedded_fixture &embedded_fixture_named(const std::vector<embedded_fixture> "
           "&list,\n                                               const std::string &name) {\n"
           "    for (const embedded_fixture &f : list) {\n        if (f.name == name) {\n"
           "            return f;\n        }\n    }\n    std::abort();\n}\n\n"
           "}  // namespace testbmp\n";
    out.close();
    return out ? 0 : 1;
}
