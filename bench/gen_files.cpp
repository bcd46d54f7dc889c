// Writes the benchmark's files and the conversions' into a directory:
// gen_files DIR [NAME...]
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_files.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [NAME...]\n", argv[0]);
        return 2;
    }
    std::vector<benchfiles::file_kind> kinds = benchfiles::all_kinds();
    for (const benchfiles::file_kind &kind : benchfiles::conversion_kinds()) {
        kinds.push_back(kind);
    }
    for (const benchfiles::file_kind &kind : kinds) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i) {
            wanted = wanted || std::strcmp(argv[i], kind.name) == 0;
        }
        if (!wanted) {
            continue;
        }
        const std::vector<uint8_t> bytes = benchfiles::make_file(kind);
        const std::string path = std::string(argv[1]) + "/" + kind.name + ".bmp";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s %zu bytes\n", path.c_str(), bytes.size());
    }
    return 0;
}
