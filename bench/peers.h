// Peer readers decoding a BMP file held in memory, each into the output it
// allocates itself (always fresh memory), and a way to compare that output
// with the module's: every decoder's picture as top-down RGB.
#ifndef TWDL_BENCH_PEERS_H
#define TWDL_BENCH_PEERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace peers {

// What a peer's output is for a file: its own pixels (at its depth, as the
// module delivers palette, 24-bit and 8-8-8-8 rows), 8 bits a channel (RGB or
// RGBA), or neither (indices widened to 8 bits).
enum class output { own, channels, other };

struct peer {
    const char *name;
    bool reads_run_length;
    // The output for a file of this bit count.
    output (*form)(int bits);
    // Decodes the file; returns the bytes of the peer's own output, 0 on failure.
    size_t (*decode)(const uint8_t *file, size_t size);
    // Decodes the file into top-down RGB, three bytes a pixel; false on failure.
    bool (*decode_rgb)(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb);
};

// Every peer; call init() once before the first decode.
const std::vector<peer> &all();
void init();

}  // namespace peers

#endif
