// The getc floors of run-length decoding, built as a shared library of their
// own: the module calls the host's getc from its shared library into the
// host's executable, and on some machines such a call costs much more than
// one inside a single binary. Set against the module, the floors make their
// calls the same way.
#ifndef TWDL_BENCH_FLOOR_LIBRARY_H
#define TWDL_BENCH_FLOOR_LIBRARY_H

#include <cstddef>
#include <cstdint>

#include "twdl_bmp.h"

extern "C" {

// Calls getc count times; returns the sum of the results.
uint32_t twdl_bench_getc_loop(twdl_getc_proc getc, twdl_value file, size_t count);

// Follows the codes of an 8-bit (bits 8) or 4-bit run-length stream to its
// end of bitmap or the end of the file, fetching every byte with getc and
// placing no pixel: what any decoder behind getc has to do at least. Returns
// the sum of the bytes.
uint32_t twdl_bench_parse_codes(twdl_getc_proc getc, twdl_value file, int bits);
}

#endif
