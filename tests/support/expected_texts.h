// The module's string table as hosts must see it, written out here on purpose
// rather than taken from the resource sources the tests check.
#ifndef TWDL_TESTS_EXPECTED_TEXTS_H
#define TWDL_TESTS_EXPECTED_TEXTS_H

#include <utility>

namespace testtexts {

inline constexpr std::pair<unsigned, const char *> kStringTable[] = {
    {1, "Cannot open file."},
    {2, "Error reading from file."},
    {3, "Unable to allocate memory for image."},
    {4, "Invalid image handle."},
    {5, "Unexpected End of BMP File reached."},
    {6, "Tarnwell Internal Error: Tried to print BMP file from DLL."},
    {7, "Invalid BMP header information."},
    {8, "Unsupported BMP version."},
    {1000, "Windows Bitmap~*.bmp;*.dib;*.rle~"},
};

}  // namespace testtexts

#endif
