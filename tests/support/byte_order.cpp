/*
 * Turns hex text into bytes, skipping spaces between pairs and ending the program with a message
 * at the first malformed pair.
 */
#include "byte_order.h"

#include <cstdio>
#include <cstdlib>

namespace testbmp {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[noreturn]] void bad_text(const char *text) {
    std::fprintf(stderr, "hex(\"%s\"): not pairs of hex digits\n", text);
    std::abort();
}

}  // namespace

bytes hex(const char *text) {
    bytes out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const int high = digit(p[0]);
        // Reads the second character only after a valid first; a lone last digit then meets the
        // terminating zero, which is refused.
        const int low = high < 0 ? -1 : digit(p[1]);
        if (low < 0) {
            bad_text(text);
        }
        out.push_back(uint8_t(high << 4 | low));
        p += 2;
    }
    return out;
}

}  // namespace testbmp
