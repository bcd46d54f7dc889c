// The module's string table as hosts must see it, written out here on purpose
// rather than taken from the resource sources the tests check. Every test
// that expects one of the module's texts takes it from here.
#ifndef TWDL_TESTS_EXPECTED_TEXTS_H
#define TWDL_TESTS_EXPECTED_TEXTS_H

#include <utility>

namespace testtexts {

inline constexpr char kCannotOpen[] = "Cannot open file.";
inline constexpr char kReadError[] = "Error reading from file.";
inline constexpr char kNoMemory[] = "Unable to allocate memory for image.";
inline constexpr char kBadHandle[] = "Invalid image handle.";
inline constexpr char kEndOfFile[] = "Unexpected End of BMP File reached.";
inline constexpr char kPrintFromDll[] =
    "Tarnwell Internal Error: Tried to print BMP file from DLL.";
inline constexpr char kBadHeader[] = "Invalid BMP header information.";
inline constexpr char kUnsupported[] = "Unsupported BMP version.";
inline constexpr char kFileType[] = "Windows Bitmap~*.bmp;*.dib;*.rle~";

inline constexpr std::pair<unsigned, const char *> kStringTable[] = {
    {1, kCannotOpen},   {2, kReadError}, {3, kNoMemory},    {4, kBadHandle},   {5, kEndOfFile},
    {6, kPrintFromDll}, {7, kBadHeader}, {8, kUnsupported}, {1000, kFileType},
};

}  // namespace testtexts

#endif
