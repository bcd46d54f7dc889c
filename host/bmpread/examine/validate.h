// bmpread check's walk of the stored data: what the module decodes without
// complaint but a sound file does not hold. The walk reads the stored bytes
// once, from the file's own offsets, bounded by the file's size.
#ifndef BMPREAD_VALIDATE_H
#define BMPREAD_VALIDATE_H

#include <string>
#include <vector>

#include "twdl_host.h"

namespace bmpread {

// Warnings for the file behind an image the module read: palette indices
// past the palette's entries, runs past the end of a row or of the image,
// deltas out of the image, a palette shorter than the header declares, an
// empty red, green or blue mask, size
// fields that disagree with the file, bytes after the pixels. The size fields
// and what follows the pixels are judged only when `complete` (the file holds
// every row). Throws twhost::error when the file cannot be opened.
std::vector<std::string> validate(const twhost::source &src, const twhost::image_info &info,
                                  bool complete);

}  // namespace bmpread

#endif
