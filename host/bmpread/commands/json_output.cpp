/*
 * Copies text into a quoted JSON string in one pass: quotes, backslashes and control bytes are
 * escaped, well-formed UTF-8 passes through unchanged, and a byte that starts no valid sequence is
 * replaced alone.
 */
#include "json_output.h"

#include <cstdio>

namespace bmpread {

namespace {

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0
// when there is none: overlong forms, surrogates and values past U+10FFFF
// are not well formed.
size_t utf8_sequence(const unsigned char *p, size_t left) {
    const unsigned c = p[0];
    size_t n;
    // Bounds of the second byte, which some lead bytes narrow: after 0xE0 it starts at 0xA0, so
    // the overlong E0 80 80 is refused, and after 0xED it stops at 0x9F, which keeps surrogates
    // out.
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) {
            return 0;
        }
    }
    return n;
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c >= 0x80) {
            const size_t n = utf8_sequence(p + i, size - i);
            // One byte is skipped, not the whole attempt: E2 82 41 gives two replacements and then
            // the letter A.
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace bmpread
