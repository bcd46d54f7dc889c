// Fuzz target: arbitrary bytes as a BMP file behind a well-behaved host.
#include <cstddef>
#include <cstdint>

#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzdrive::run(data, size, fuzzdrive::plan{});
    return 0;
}
