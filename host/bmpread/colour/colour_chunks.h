// What a PNG says about its colours, and the bytes of those chunks: iCCP
// (an ICC profile), sRGB (with the rendering intent), cHRM and gAMA
// (primaries and gamma). Both PNG writers use it: libpng writes the chunks
// it is given, and the Windows build puts them into the encoder's stream
// itself where the encoder cannot.
#ifndef BMPREAD_COLOUR_CHUNKS_H
#define BMPREAD_COLOUR_CHUNKS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bmpread {

struct png_colour {
    std::vector<uint8_t> icc;  // iCCP: the profile's bytes, unchanged
    int srgb_intent = -1;      // sRGB: 0 perceptual to 3 absolute colorimetric; -1 none
    // cHRM: white point, red, green, blue as x, y times 100000; written when
    // `chromaticities` is set.
    bool chromaticities = false;
    uint32_t chrm[8] = {};
    uint32_t gama = 0;  // gAMA: 100000 over the gamma; 0 none
    bool empty() const { return icc.empty() && srgb_intent < 0 && !chromaticities && gama == 0; }
};

struct png_chunk {
    std::string type;  // four letters
    std::vector<uint8_t> data;
};

// A zlib stream of the bytes; what iCCP holds.
using zlib_compressor = std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)>;

// A zlib stream of stored (uncompressed) blocks, which needs no library.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &bytes);

// The chunks that carry `colour`, in the order they go right after IHDR.
std::vector<png_chunk> colour_chunks(const png_colour &colour, const zlib_compressor &deflate);

// A whole chunk: length, type, data and CRC.
std::vector<uint8_t> chunk_bytes(const png_chunk &chunk);

}  // namespace bmpread

#endif
