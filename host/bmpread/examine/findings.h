// What bmpread says after the module's text: what the file holds that the
// module refused, and how much of a truncated file is there.
#ifndef BMPREAD_FINDINGS_H
#define BMPREAD_FINDINGS_H

#include <memory>
#include <string>

#include "twdl_host.h"

namespace bmpread {

// What the headers hold that explains a refusal, in a user's terms: "16 bits
// per pixel, which the extended module reads", "compression 9 is not a BMP
// compression", "the red mask has holes", "a 66-byte header, which no module
// reads". Empty when the headers explain nothing.
std::string finding(const twhost::module &m, const twhost::source &src);

// The image, its header built; a refusal of the module's is rethrown with
// the finding after the module's text: "Unsupported BMP version. (16 bits
// per pixel, which the extended module reads)".
std::unique_ptr<twhost::image> open_image(const twhost::module &m,
                                          const std::shared_ptr<const twhost::source> &src,
                                          uint64_t max_memory);

// "truncated: ..." as check says it, or empty for a file that holds every
// row (or cannot be opened again).
std::string truncation(const twhost::source &src, const twhost::image_info &info);

}  // namespace bmpread

#endif
