/*
 * Turns an image's colour description into PNG chunks, and a chunk into the bytes a PNG stream
 * holds. colour_chunks fills in types and data, calling the compressor it is handed for an ICC
 * profile; chunk_bytes then frames one chunk with length and CRC. zlib_stored has the signature of
 * that compressor, so it can be passed where no zlib is at hand. Multi-byte numbers go through
 * put_be32, high byte first, except the block lengths inside the deflate data, which are low byte
 * first.
 */
#include "colour_chunks.h"

#include <algorithm>

namespace bmpread {

namespace {

// The profile's name in iCCP: Latin-1, 1 to 79 bytes; the PNG readers of
// other tools name it so.
constexpr char kProfileName[] = "ICC profile";
// A stored block gives its length in 16 bits, so longer input is split.
constexpr size_t kStoredBlock = 65535;

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Updates the raw CRC register; the caller supplies the starting value and the final inversion.
// The table is built once, on the first call.
uint32_t crc_update(uint32_t crc, const uint8_t *p, size_t n) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t k = 0; k < 256; ++k) {
            uint32_t c = k;
            for (int b = 0; b < 8; ++b) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[k] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> out = {0x78, 0x01};  // deflate, 32 KiB window, no preset dictionary
    size_t at = 0;
    // The body runs at least once, so empty input still gets the final block a deflate stream must
    // end with. 70000 bytes become blocks of 65535 and 4465.
    do {
        const size_t n = std::min(kStoredBlock, bytes.size() - at);
        const bool last = at + n == bytes.size();
        out.push_back(last ? 1 : 0);
        out.push_back(uint8_t(n));
        out.push_back(uint8_t(n >> 8));
        // The length is repeated with its bits inverted, which a decoder checks.
        out.push_back(uint8_t(~n));
        out.push_back(uint8_t(~n >> 8));
        out.insert(out.end(), bytes.begin() + std::ptrdiff_t(at),
                   bytes.begin() + std::ptrdiff_t(at + n));
        at += n;
    } while (at < bytes.size());
    // The Adler-32 of the uncompressed bytes; reducing at each step keeps both sums below 65521,
    // so b fits the upper 16 bits.
    uint32_t a = 1, b = 0;
    for (const uint8_t c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(out, b << 16 | a);
    return out;
}

std::vector<png_chunk> colour_chunks(const png_colour &colour, const zlib_compressor &deflate) {
    std::vector<png_chunk> chunks;
    if (colour.gama != 0) {
        png_chunk c{"gAMA", {}};
        put_be32(c.data, colour.gama);
        chunks.push_back(c);
    }
    if (colour.chromaticities) {
        png_chunk c{"cHRM", {}};
        for (const uint32_t v : colour.chrm) {
            put_be32(c.data, v);
        }
        chunks.push_back(c);
    }
    if (!colour.icc.empty()) {
        png_chunk c{"iCCP", {}};
        c.data.assign(kProfileName, kProfileName + sizeof kProfileName);  // with its 0 byte
        c.data.push_back(0);                                              // zlib
        const std::vector<uint8_t> stream = deflate(colour.icc);
        c.data.insert(c.data.end(), stream.begin(), stream.end());
        chunks.push_back(c);
    }
    if (colour.srgb_intent >= 0) {
        chunks.push_back(png_chunk{"sRGB", {uint8_t(colour.srgb_intent)}});
    }
    return chunks;
}

std::vector<uint8_t> chunk_bytes(const png_chunk &chunk) {
    std::vector<uint8_t> out;
    put_be32(out, uint32_t(chunk.data.size()));
    out.insert(out.end(), chunk.type.begin(), chunk.type.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    // The CRC covers type and data but not the length, hence the 4 bytes left out.
    const uint32_t crc = crc_update(0xFFFFFFFFu, out.data() + 4, out.size() - 4) ^ 0xFFFFFFFFu;
    put_be32(out, crc);
    return out;
}

}  // namespace bmpread
