// How much of an image a file holds, found without decoding: from the sizes
// for uncompressed rows, by following the codes for run-length rows.
#ifndef BMPREAD_SCAN_H
#define BMPREAD_SCAN_H

#include <string>

#include "twdl_host.h"

namespace bmpread {

struct extent {
    bool complete = true;
    int32_t rows_present = 0;    // whole stored rows, in file order, when not complete
    int64_t bytes_missing = -1;  // -1: not known (run-length codes without a declared size)
};

// Throws twhost::error when the file cannot be opened.
extent measure(const twhost::source &src, const twhost::image_info &info);

// "truncated: 12 of 40 rows present, 300 bytes missing".
std::string describe(const extent &e, const twhost::image_info &info);

}  // namespace bmpread

#endif
