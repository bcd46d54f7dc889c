// The file gdk-pixbuf hands its loader, read where the module asks.
#include "stdio_source.h"

#include <algorithm>
#include <new>

#include "copy_bytes.h"

namespace twpixbuf {

int32_t stdio_stream::read(void *buffer, int32_t count) {
    if (count <= 0 || !place()) {
        return 0;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    size_t n = 0;
    // The system copies slowly into memory at some distances from the
    // file's bytes: then through a buffer on a page, and out in pieces.
    if (size_t(count) >= kBounceBytes / 64 &&
        twdl_common::copies_slowly(reinterpret_cast<uintptr_t>(out), uintptr_t(base_ + at_)) &&
        bounce()) {
        while (n < size_t(count)) {
            const size_t want = std::min(kBounceBytes, size_t(count) - n);
            const size_t got = std::fread(bounce_, 1, want, f_);
            twdl_common::copy_bytes(out + n, bounce_, got);
            n += got;
            if (got < want) {
                break;
            }
        }
    } else {
        n = std::fread(buffer, 1, size_t(count), f_);
    }
    at_ += off_t(n);
    file_at_ = at_;
    return int32_t(n);
}

// A buffer that starts on a page, made on first use; false when memory is
// short (the read then goes straight in, slowly).
bool stdio_stream::bounce() {
    if (bounce_ == nullptr) {
        bounce_storage_.reset(new (std::nothrow) uint8_t[kBounceBytes + kPage]);
        if (!bounce_storage_) {
            return false;
        }
        const auto at = reinterpret_cast<uintptr_t>(bounce_storage_.get());
        bounce_ = bounce_storage_.get() + (kPage - at % kPage) % kPage;
    }
    return true;
}

std::unique_ptr<twhost::stream> stdio_source::open() const {
    if (fseeko(f_, base_, SEEK_SET) != 0) {
        file_at_ = -1;
        return nullptr;
    }
    file_at_ = 0;
    return std::make_unique<stdio_stream>(f_, base_, file_at_);
}

}  // namespace twpixbuf
