// Copies of rows, for the module, the host library and the plug-ins alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace twdl_common {

// True when `to` lies 1 to 31 bytes further into a 4 KiB page than `from`
// in its own: where the processors' string copies slow down (below), in the
// C library and in the system's copies from its page cache alike.
inline bool copies_slowly(uintptr_t to, uintptr_t from) {
    const uintptr_t distance = (to - from) & uintptr_t(4095);
    return distance >= 1 && distance <= 31;
}

#if defined(__SSE2__)
// Out of line: the callers stay small, and no caller's own bounds are
// weighed against a path it may never take.
__attribute__((noinline)) inline void copy_in_blocks(uint8_t *to, const uint8_t *from, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, n - i);
}
#endif

// The C library's memcpy, on some x86 processors, copies blocks of 4 KiB to
// about 1 MiB at a tenth of its usual speed when the destination starts 1 to
// 31 bytes after the source within a 4 KiB page (rows of 32 KiB: 90 against
// 3 to 8 ms for 256 MB). Which rows do depends on the file's pixel offset and
// on where the host's and the module's buffers lie, so every row of an image
// can take that path. Those go through 16-byte loads and stores (12 ms).
inline void copy_bytes(void *dst, const void *src, size_t n) {
#if defined(__SSE2__)
    if (n >= 4096 && n < (size_t(1) << 20) &&
        copies_slowly(reinterpret_cast<uintptr_t>(dst), reinterpret_cast<uintptr_t>(src))) {
        copy_in_blocks(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

}  // namespace twdl_common
