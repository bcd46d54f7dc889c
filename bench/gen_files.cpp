// Writes the benchmark's files and the conversions' into a directory:
// gen_files [--reference] DIR [NAME...]
// With --reference, also NAME.rgb beside each: the picture as top-down RGB,
// three bytes a pixel, from the generator's own pixels and colours.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_files.h"

namespace {

bool write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s %zu bytes\n", path.c_str(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    const bool reference = argc > 1 && std::strcmp(argv[1], "--reference") == 0;
    if (reference) {
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--reference] DIR [NAME...]\n", argv[0]);
        return 2;
    }
    std::vector<benchfiles::file_kind> kinds = benchfiles::all_kinds();
    for (const benchfiles::file_kind &kind : benchfiles::conversion_kinds()) {
        kinds.push_back(kind);
    }
    const std::string dir = argv[first];
    for (const benchfiles::file_kind &kind : kinds) {
        bool wanted = argc == first + 1;
        for (int i = first + 1; i < argc; ++i) {
            wanted = wanted || std::strcmp(argv[i], kind.name) == 0;
        }
        if (!wanted) {
            continue;
        }
        if (!write(dir + "/" + kind.name + ".bmp", benchfiles::make_file(kind)) ||
            (reference &&
             !write(dir + "/" + kind.name + ".rgb", benchfiles::reference_rgb(kind)))) {
            return 1;
        }
    }
    return 0;
}
