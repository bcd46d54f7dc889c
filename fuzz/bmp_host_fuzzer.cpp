// Fuzz target: the first bytes choose how the host misbehaves within the
// interface (what getc answers past the end, short, empty and failing reads,
// failing seeks and reopen, progress and cancel, failing allocations, extra
// requests); the rest is the BMP file.
#include <cstddef>
#include <cstdint>

#include "drive.h"

namespace {

constexpr size_t kConfigSize = 16;

int32_t getc_at_end(uint8_t choice) {
    static const int32_t answers[] = {-1, 255, 0, 256, -2, 0x7FFFFFFF, INT32_MIN, 65};
    return answers[choice % 8];
}

int32_t signed_request(uint8_t lo, uint8_t hi) {
    return int32_t(int16_t(uint16_t(lo | hi << 8)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kConfigSize) {
        return 0;
    }
    const uint8_t *c = data;
    fuzzdrive::plan p;
    p.host.getc_at_end = getc_at_end(c[0]);
    if (c[1] & 1) {
        // A cap of 0 or less returns that value (an empty or failing read).
        for (int i = 0; i < 3; ++i) {
            p.host.read_caps.push_back(int32_t(c[2 + i]) - 2);
        }
        p.host.caps_are_results = (c[1] & 2) != 0;
    }
    p.host.seek_fail_every = (c[1] & 4) ? uint32_t(c[5] % 16 + 1) : 0;
    p.host.reopen_fails = (c[1] & 8) != 0;
    p.reopen_after_close_keep = (c[1] & 16) == 0;
    p.base = c[6] % 32;
    p.progress_interval = c[7] == 0 ? 0 : uint32_t(c[7]) * uint32_t(c[7]);
    p.cancel_at_report = c[8] % 8;
    p.allocations_before_failure = (c[8] >> 3) == 0 ? -1 : long(c[8] >> 3) - 1;
    p.row_bytes.push_back(signed_request(c[9], c[10]));
    p.skips.push_back(signed_request(c[11], c[12]));
    p.rows.push_back(signed_request(c[13], c[14]));
    p.rows.push_back(int32_t(c[15]));
    fuzzdrive::run(data + kConfigSize, size - kConfigSize, p);
    return 0;
}
