// Reads a BMP through the installed host library and module: its size and
// the colour of its top left pixel.
#include <cstdio>

#include "twdl_host.h"

// Loads a module, opens an image over a file source and pulls one row from a row_reader,
// converting its first pixel to RGB. It then prints both default module paths and loads the
// extended module as well. A std::exception from any of these steps ends in the one handler and
// exit status 1.
int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    try {
        twhost::module m(TWDL_BMP_MODULE);
        twhost::image img(m, std::make_shared<twhost::file_source>(argv[1]));
        twhost::row_reader reader(img, twhost::read_request{});
        uint8_t rgb[3];
        // The count of 1 limits the conversion to a single pixel, which is why three bytes of
        // output are enough.
        twhost::to_rgb(img.info(), reader.next(), 1, rgb);
        std::printf("%s: %d x %d, %d bits, top left %u %u %u\n", m.version_text().c_str(),
                    int(img.info().width), int(img.info().height), img.info().bit_count, rgb[0],
                    rgb[1], rgb[2]);
        std::printf("default module %s\n", twhost::default_module_path().c_str());
        std::printf("described module %s\n", twhost::default_module_path(false).c_str());
        twhost::module extended(TWDL_BMPX_MODULE);
        std::printf("package extended module %s\n", extended.path().c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tiny_host: %s\n", e.what());
        return 1;
    }
}
