// Reads a BMP file in one call and writes its pixels as a PAM file (RGB, or
// RGB_ALPHA when the image has alpha), after a line with what it read.
//
//   bmp_to_pam IN.bmp OUT.pam
//
// Built with the project, or against an installed tree:
//   c++ -std=c++17 -o bmp_to_pam bmp_to_pam.cpp $(pkg-config --cflags --libs twdl_host)
#include <cstdio>

#include "twdl_host.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bmp_to_pam IN.bmp OUT.pam\n");
        return 2;
    }
    const twhost::loaded_image image = twhost::load(argv[1]);
    if (!image.ok()) {
        std::fprintf(stderr, "bmp_to_pam: %s: %s\n", argv[1], image.error.c_str());
        return 1;
    }
    std::printf("%s: %d x %d, %d bits%s, %d x %d pixels per metre\n", argv[1], int(image.width),
                int(image.height), image.bit_count, image.alpha ? " with alpha" : "",
                int(image.x_pels_per_meter), int(image.y_pels_per_meter));

    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                 int(image.width), int(image.height), image.channels,
                 image.channels == 4 ? "RGB_ALPHA" : "RGB");
    const size_t written = std::fwrite(image.pixels.data(), 1, image.pixels.size(), out);
    if (std::fclose(out) != 0 || written != image.pixels.size()) {
        std::fprintf(stderr, "bmp_to_pam: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
