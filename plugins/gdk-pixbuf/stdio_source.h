// The file gdk-pixbuf hands its loader, as the host library's source.
#ifndef TWDL_PIXBUF_STDIO_SOURCE_H
#define TWDL_PIXBUF_STDIO_SOURCE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "twdl_host.h"

namespace twpixbuf {

// The FILE gdk-pixbuf opened, from where it stands when the load begins. One
// stream is in use at a time; each seeks the FILE itself, knowing where the
// last one left it (`file_at`, from base, -1 when not known).
class stdio_stream : public twhost::stream {
  public:
    stdio_stream(FILE *f, off_t base, off_t &file_at) : f_(f), base_(base), file_at_(file_at) {}

    int32_t read(void *buffer, int32_t count) override;

    // The FILE is moved only when it is read: the module asks where it is
    // and moves past each row as it reads, and the next row placed is often
    // where the last one ended, so that most seeks would only drop the
    // FILE's buffer and ask the system where it was.
    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = twhost::seek_target(at_, position, whence);
        if (target >= 0) {
            at_ = target;
        }
        return target;
    }

    // Run-length codes are fetched a byte at a time: no lock for each, and
    // all of it here, where the compiler sees it whole.
    int32_t getc() override {
        const int c = place() ? getc_unlocked(f_) : EOF;
        if (c == EOF) {
            return -1;
        }
        file_at_ = ++at_;
        return c;
    }

  private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kBounceBytes = 256 * 1024;

    bool bounce();

    bool place() {
        if (file_at_ == at_) {
            return true;
        }
        if (fseeko(f_, base_ + at_, SEEK_SET) != 0) {
            file_at_ = -1;
            return false;
        }
        file_at_ = at_;
        return true;
    }

    FILE *f_;
    off_t base_;
    off_t &file_at_;
    off_t at_ = 0;  // the stream's position from base_
    std::unique_ptr<uint8_t[]> bounce_storage_;
    uint8_t *bounce_ = nullptr;  // the first page boundary in bounce_storage_
};

class stdio_source : public twhost::source {
  public:
    stdio_source(FILE *f, off_t base) : f_(f), base_(base) {}
    std::unique_ptr<twhost::stream> open() const override;
    std::string describe() const override { return "file"; }

  private:
    FILE *f_;
    off_t base_;
    mutable off_t file_at_ = -1;
};

}  // namespace twpixbuf

#endif
