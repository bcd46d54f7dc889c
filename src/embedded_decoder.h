// The decoder of an embedded JPEG or PNG stream, behind one interface with
// an implementation for each build: libjpeg and libpng outside Windows
// (embedded_decoder_libjpeg_libpng.cpp), the system's WIC decoders on
// Windows (embedded_decoder_wic.cpp). embedded_image.cpp drives it for the
// rest of the module.
#ifndef TWDL_EMBEDDED_DECODER_H
#define TWDL_EMBEDDED_DECODER_H

#include <cstddef>
#include <cstdint>

#include "twdl_bmp.h"

namespace twdl {

// The stream's bytes: from `start` in the file on, at most `size` of them
// (INT64_MAX when the stream runs to the end of the file). Each read places
// the file itself: other calls may have moved it since.
struct embedded_stream {
    const io_procs *procs;
    twdl_value file;
    int64_t start;
    int64_t size;

    // Up to n bytes from `offset` into the stream; fewer at its end or where
    // the file ends or fails.
    size_t read(int64_t offset, uint8_t *dst, size_t n) const;
};

struct embedded_decoder;

enum class embedded_open { ok, refused, no_memory };

// Reads the stream's header and, with for_rows, makes ready to decode its
// rows from the top. refused: the stream is damaged in its header, holds no
// image of width x rows pixels, or is of a kind not read (interlaced PNG,
// CMYK JPEG, a PNG behind the JPEG code or the other way round). out_bytes
// is what its rows become: 3 (blue, green, red) or 4 (and alpha, for a PNG
// with an alpha channel or a tRNS chunk). The decoder, when there is one,
// is closed with close_embedded_decoder whatever the answer.
embedded_open open_embedded_decoder(uint32_t compression, const embedded_stream &stream,
                                    int32_t width, int64_t rows, bool for_rows,
                                    embedded_decoder *&decoder, uint32_t &out_bytes);

// The next row, top row first, into `row` (width * out_bytes bytes); false
// when the stream is damaged or ends there.
bool embedded_decoder_row(embedded_decoder *decoder, uint8_t *row);

// Frees everything the decoder holds; null is no decoder.
void close_embedded_decoder(embedded_decoder *decoder);

}  // namespace twdl

#endif  // TWDL_EMBEDDED_DECODER_H
