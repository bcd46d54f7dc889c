// A scripted host for the module's tests: in-memory files behind io_procs
// that record every call (procedure, arguments, result) and can misbehave on
// request (failing open, short reads, getc past the end).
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

    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<call> calls;

    // Behaviour knobs.
    int32_t open_result = 1;       // what open returns; it stores a handle only when 1
    int32_t getc_at_end = -1;      // what getc returns past the end
    int32_t max_read = INT32_MAX;  // a read delivers at most this many bytes
    bool log_getc = true;          // false: count getc calls without recording them
    int64_t getc_count = 0;
    int close_count = 0;
    twdl_value open_file = 0;  // the handle of the open file, 0 when closed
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
