// The embedded forms' fixtures: JPEG and PNG streams made in code by
// libjpeg and libpng (embedded_encoders.h), each with the rows the same
// library decodes from it, the reference the module's rows are held to.
// Outside Windows they are made when asked for; the Windows builds, which
// have neither library, get the same list as arrays that the Linux encoders
// write at build time (make_embedded_fixtures.cpp).
#ifndef TWDL_TESTS_EMBEDDED_FIXTURES_H
#define TWDL_TESTS_EMBEDDED_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"

namespace testbmp {

struct embedded_fixture {
    std::string name;
    uint32_t compression;  // 4 (JPEG) or 5 (PNG)
    int32_t width, height;
    int32_t pixel;  // bytes of a delivered pixel: 3, or 4 with alpha
    bytes stream;
    bytes expected;  // the library's rows, top row first, unpadded; empty for a stream not read
};

// The list; the fixtures each test takes by name.
std::vector<embedded_fixture> embedded_fixtures();
const embedded_fixture &embedded_fixture_named(const std::vector<embedded_fixture> &list,
                                               const std::string &name);

}  // namespace testbmp

#endif
