// A scripted host for the module's tests and the fuzz targets: in-memory
// files behind io_procs that record every call (procedure, arguments, result)
// and can misbehave on request (failing open, short, empty and failing reads,
// failing seeks, getc past the end). With a misuse handler set, it also
// reports what the module must never do to a host.
#ifndef TWDL_TESTS_SCRIPTED_HOST_H
#define TWDL_TESTS_SCRIPTED_HOST_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "twdl_bmp.h"

namespace testhost {

struct call {
    std::string proc;      // "open", "close", "read", "seek", "getc"
    int64_t a = 0, b = 0;  // open: mode; read: count; seek: position, whence
    int64_t result = 0;
    const void *buffer = nullptr;  // read: where the bytes went
    std::string str() const;       // "seek(1126,0)=1126", "read(12)=12", "getc()=65", ...
};

// Called with what went wrong and the procedure: a procedure on a file that
// is not open, an open by a name the host never gave or of a file that is
// open, a negative read count, an unknown whence, a seek to a negative
// position. The procedures then answer as they would without it.
using misuse_handler = void (*)(const char *what, const char *proc);
// Null (the default) checks nothing: the module's tests look at the calls.
void set_misuse_handler(misuse_handler handler);

class mem_file {
  public:
    explicit mem_file(std::vector<uint8_t> bytes);
    ~mem_file();
    mem_file(const mem_file &) = delete;
    mem_file &operator=(const mem_file &) = delete;

    // The value the host passes as `name`; open(name, ...) reopens this file.
    twdl_value name() const { return name_; }
    // Opens the file as a host would before TWDLinit_image; a new handle each time.
    twdl_value open_handle();
    static const io_procs *procs();
    bool is_open() const { return open_file != 0; }

    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<call> calls;

    // Behaviour knobs.
    int32_t open_result = 1;       // what open returns; it stores a handle only when 1
    int32_t getc_at_end = -1;      // what getc returns past the end
    int32_t max_read = INT32_MAX;  // a read delivers at most this many bytes
    // Per read, cycled: a cap on the count; with caps_are_results an entry
    // below 1 is what the read answers, without reading.
    std::vector<int32_t> read_caps;
    bool caps_are_results = false;
    uint32_t seek_fail_every = 0;  // every n-th seek answers -1 and does not move (0: never)
    bool log_getc = true;          // false: count getc calls without recording them
    bool record = true;            // false: record no calls at all, for speed
    int64_t getc_count = 0;
    int close_count = 0;
    twdl_value open_file = 0;  // the handle of the open file, 0 when closed
    size_t read_count = 0;
    uint32_t seek_count = 0;
    // Called with the procedure's name ("read", "seek", "getc") before it does
    // its work: a host that calls back into the module from its procedures.
    std::function<void(const std::string &)> on_call;

    // Rendered calls, optionally only those of one procedure.
    std::vector<std::string> log(const std::string &only = "") const;
    void clear_log() {
        calls.clear();
        getc_count = 0;
    }

  private:
    twdl_value name_;
};

}  // namespace testhost

#endif
