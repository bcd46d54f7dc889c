// The BMP file format as every part of this tree reads it: the sizes of its
// headers, where their fields lie, the compression codes, the masks that
// 16- and 32-bit pixels have without bit fields, how many masks a header
// gives, and little-endian field readers. C++, header only, nothing but the
// standard library: the module, the host library, bmpread, the plug-ins, the
// benchmarks and the tests' BMP writer all use it.
#ifndef TWDL_BMP_FORMAT_H
#define TWDL_BMP_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace twbmp {

// Header sizes. Every info header starts with its size; sizes from 16 to 64
// bytes other than 40, 52 and 56 are OS/2 2.x headers.
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kRgbMaskHeaderSize = 52;    // red, green and blue masks
constexpr uint32_t kAlphaMaskHeaderSize = 56;  // and an alpha mask
constexpr uint32_t kColourSpaceHeaderSize = 108;
constexpr uint32_t kProfileHeaderSize = 124;
constexpr uint32_t kOs2MinHeaderSize = 16;
constexpr uint32_t kOs2MaxHeaderSize = 64;

// The file header: "BM", the file's size, two reserved words, and where the
// pixels start (bfOffBits), counted from the start of the file header.
constexpr size_t kBfType = 0;
constexpr size_t kBfSize = 2;
constexpr size_t kBfOffBits = 10;

// Fields of the 40-byte info header, from its start; the larger headers and
// the OS/2 2.x header share them, as far as they reach.
constexpr size_t kBiSize = 0;
constexpr size_t kBiWidth = 4;
constexpr size_t kBiHeight = 8;
constexpr size_t kBiPlanes = 12;
constexpr size_t kBiBitCount = 14;
constexpr size_t kBiCompression = 16;
constexpr size_t kBiSizeImage = 20;
constexpr size_t kBiXPelsPerMeter = 24;
constexpr size_t kBiYPelsPerMeter = 28;
constexpr size_t kBiClrUsed = 32;
constexpr size_t kBiClrImportant = 36;
// Masks (red, green, blue, alpha): inside a header of 52 bytes or more, or
// right after a 40-byte one.
constexpr size_t kMasks = 40;
// The colour space of a 108- or 124-byte header.
constexpr size_t kCsType = 56;
constexpr size_t kEndpoints = 60;  // nine 32-bit fixed-point values
constexpr size_t kGammaRed = 96;
constexpr size_t kGammaGreen = 100;
constexpr size_t kGammaBlue = 104;
// A 124-byte header's rendering intent and profile; the profile's offset
// counts from the start of the info header.
constexpr size_t kIntent = 108;
constexpr size_t kProfileData = 112;
constexpr size_t kProfileSize = 116;
constexpr size_t kEndpointCount = 9;  // X, Y, Z of red, green and blue
// Endpoints are fixed-point with 30 fraction bits, gammas with 16.
constexpr double kEndpointOne = 1073741824.0;
constexpr double kGammaOne = 65536.0;

// Fields of the 12-byte core header, whose width and height are 16 bits.
constexpr size_t kBcWidth = 4;
constexpr size_t kBcHeight = 6;
constexpr size_t kBcPlanes = 8;
constexpr size_t kBcBitCount = 10;

// Bytes of a palette entry: blue, green, red, and 0 except after a core header.
constexpr uint32_t kQuadEntrySize = 4;
constexpr uint32_t kTripleEntrySize = 3;

// Values of biCompression.
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionJpeg = 4;
constexpr uint32_t kCompressionPng = 5;
constexpr uint32_t kCompressionAlphaBitFields = 6;
// In an OS/2 2.x header, 3 and 4 mean other codings.
constexpr uint32_t kOs2CompressionHuffman1D = 3;
constexpr uint32_t kOs2CompressionRle24 = 4;

// Colour-space types of a 108- or 124-byte header.
constexpr uint32_t kCsCalibratedRgb = 0;
constexpr uint32_t kCsSrgb = 0x73524742u;      // 'sRGB'
constexpr uint32_t kCsWindows = 0x57696E20u;   // 'Win '
constexpr uint32_t kCsLinked = 0x4C494E4Bu;    // 'LINK'
constexpr uint32_t kCsEmbedded = 0x4D424544u;  // 'MBED'

// Rendering intents of a 124-byte header.
constexpr uint32_t kIntentBusiness = 1;         // saturation
constexpr uint32_t kIntentGraphics = 2;         // relative colorimetric
constexpr uint32_t kIntentImages = 4;           // perceptual
constexpr uint32_t kIntentAbsColorimetric = 8;  // absolute colorimetric

// Masks in the order of the file: red, green, blue, alpha.
enum mask_index { kMaskRed, kMaskGreen, kMaskBlue, kMaskAlpha, kMaskCount };
// Without bit fields, 16-bit pixels are 5-5-5 and 32-bit pixels 8-8-8, whose
// top byte is unused (not alpha).
constexpr uint32_t kMasks555[kMaskCount] = {0x7C00u, 0x03E0u, 0x001Fu, 0};
constexpr uint32_t kMasks888[kMaskCount] = {0xFF0000u, 0x00FF00u, 0x0000FFu, 0};

constexpr bool is_os2_header_size(uint32_t size) {
    return size >= kOs2MinHeaderSize && size <= kOs2MaxHeaderSize && size != kInfoHeaderSize &&
           size != kRgbMaskHeaderSize && size != kAlphaMaskHeaderSize;
}

// The masks a header of this size gives with this compression: none without
// bit fields; after a 40-byte header three, or four with alpha bit fields;
// inside a larger Windows header three, and from 56 bytes on four. An OS/2
// 2.x or core header has none.
constexpr uint32_t mask_count(uint32_t header_size, uint32_t compression) {
    if ((compression != kCompressionBitFields && compression != kCompressionAlphaBitFields) ||
        header_size < kInfoHeaderSize || is_os2_header_size(header_size)) {
        return 0;
    }
    if (header_size == kInfoHeaderSize) {
        return compression == kCompressionAlphaBitFields ? 4 : 3;
    }
    return header_size >= kAlphaMaskHeaderSize ? 4 : 3;
}

// Bytes of masks that follow the info header, before the palette.
constexpr uint32_t masks_after_header(uint32_t header_size, uint32_t compression) {
    return header_size == kInfoHeaderSize ? 4 * mask_count(header_size, compression) : 0;
}

// Bytes of one stored row, padded to 4 bytes, in 64 bits so that no header
// can overflow it.
constexpr int64_t stride_of(uint32_t bits, int64_t width) {
    return (int64_t(bits) * width + 31) / 32 * 4;
}

inline uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace twbmp

#endif  // TWDL_BMP_FORMAT_H
