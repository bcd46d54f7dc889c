// Drives one image through every exported operation the way a host does,
// with every host buffer between guard bytes, and stops the run on anything
// the module must never do: an unknown result code, a failure without a
// text, a write outside a buffer, a header block that does not hold what it
// declares, a file left open, a block left allocated.
#ifndef TWDL_FUZZ_DRIVE_H
#define TWDL_FUZZ_DRIVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzdrive {

// Stops the run with a message; a finding for the fuzzer.
[[noreturn]] void violation(const char *what, const char *call);

// How the in-memory host misbehaves within the interface.
struct host_behaviour {
    int32_t getc_at_end = -1;        // what getc answers past the end, forever
    std::vector<int32_t> read_caps;  // per read, cycled: a cap on the count, or 0 or -1 returned
    bool caps_are_results = false;   // read_caps entries below 1 are returned as they are
    uint32_t seek_fail_every = 0;    // every n-th seek answers -1 and does not move (0: never)
    bool reopen_fails = false;       // open by name answers 0
};

struct plan {
    host_behaviour host;
    int32_t base = 0;  // offset of the BMP data in the host's file
    // Extra strip requests besides the ones derived from the header.
    std::vector<int32_t> row_bytes;
    std::vector<int32_t> skips;
    std::vector<int32_t> rows;       // for TWDLset_row
    uint32_t progress_interval = 0;  // 0: no progress procedure
    uint32_t cancel_at_report = 0;   // the report that cancels (0: none)
    bool reopen_after_close_keep = true;
    long allocations_before_failure = -1;  // the module's allocations that succeed (-1: all)
};

// Runs the file (base bytes of filler are put before it) through the module.
void run(const uint8_t *data, size_t size, const plan &p);

}  // namespace fuzzdrive

#endif
