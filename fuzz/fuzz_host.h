// The fuzz targets' host: an in-memory file behind io_procs whose behaviour
// (what getc answers past the end, short and failing reads, failing seeks,
// failing reopen) is chosen per run, and which stops the run when the module
// uses the interface wrongly (a negative count or position, a file it closed).
#ifndef TWDL_FUZZ_FUZZ_HOST_H
#define TWDL_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "twdl_bmp.h"

namespace fuzzhost {

// Stops the run with a message; a finding for the fuzzer.
[[noreturn]] void violation(const char *what, const char *call);

struct behaviour {
    int32_t getc_at_end = -1;        // what getc answers past the end, forever
    std::vector<int32_t> read_caps;  // per read, cycled: a cap on the count, or 0 or -1 returned
    bool caps_are_results = false;   // read_caps entries below 1 are returned as they are
    uint32_t seek_fail_every = 0;    // every n-th seek answers -1 and does not move (0: never)
    bool reopen_fails = false;       // open by name answers 0
};

class file {
  public:
    file(const uint8_t *data, size_t size, const behaviour &how);
    ~file();
    file(const file &) = delete;
    file &operator=(const file &) = delete;

    twdl_value name() const { return name_; }
    // Opens the file as a host does before TWDLinit_image.
    twdl_value open();
    bool is_open() const { return open_handle_ != 0; }
    static const io_procs *procs();

    // Used by the procedures.
    int32_t do_open(int32_t mode, twdl_value *out);
    void do_close(twdl_value handle);
    int32_t do_read(twdl_value handle, void *buffer, int32_t count);
    int32_t do_seek(twdl_value handle, int32_t position, int32_t whence);
    int32_t do_getc(twdl_value handle);

  private:
    void check_handle(twdl_value handle, const char *call) const;

    std::vector<uint8_t> bytes_;
    behaviour how_;
    int64_t position_ = 0;
    size_t read_calls_ = 0;
    uint32_t seek_calls_ = 0;
    twdl_value name_;
    twdl_value open_handle_ = 0;
    twdl_value next_handle_;
};

}  // namespace fuzzhost

#endif
