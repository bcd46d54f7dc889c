// Reading an image through the module while its bytes are still arriving.
//
// The module reads through file procedures that cannot wait for data, so the
// bytes are kept in memory and the module is only asked for what is already
// there: the header once the bytes up to the pixel data have come, and then
// rows in the order the file stores them. Uncompressed rows have known
// places, so each is read as soon as its bytes are complete. Run-length rows
// have no known ends: a row whose codes run past the bytes so far fails,
// and the rows from there are decoded again from the start of the codes once
// enough further bytes have come that the repeated work stays in proportion.
#ifndef TWDL_PIXBUF_INCREMENTAL_H
#define TWDL_PIXBUF_INCREMENTAL_H

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "twdl_host.h"

namespace twpixbuf {

struct shared_bytes;

class incremental_reader {
  public:
    class events {
      public:
        virtual ~events() = default;
        // The header is known; false: read no further (the caller wants only
        // the size).
        virtual bool header(const twhost::image_info &info) = 0;
        // count stored rows from stored row `first` (0 is the first row in
        // the file), one stride apart, in file order.
        virtual void rows(int32_t first, int32_t count, const uint8_t *data) = 0;
    };

    incremental_reader(const twhost::module &m, events &sink);
    ~incremental_reader();
    incremental_reader(const incremental_reader &) = delete;
    incremental_reader &operator=(const incremental_reader &) = delete;

    // More bytes of the file; reads what they complete. Throws twhost::error
    // with the module's text when the file is refused, std::bad_alloc when
    // memory runs out.
    void add(const uint8_t *data, size_t size);
    // No more bytes will come: reads the rest, and throws twhost::error when
    // the file ends before its last row.
    void finish();
    // The colour description the bytes so far hold: a profile after the
    // pixels is there only at the end.
    twhost::colour_info colour() const { return twhost::read_colour(*source_); }

  private:
    // Runs a step of the reading, remembering its failure: a reader that
    // failed once (the file refused, or memory out halfway through a step)
    // throws the same again and reads nothing more.
    template <class F>
    void run(F step);
    void advance();
    bool try_header();
    void read_uncompressed();
    void read_run_length();
    bool starved() const;

    const twhost::module &module_;
    events &sink_;
    std::shared_ptr<shared_bytes> bytes_;
    std::shared_ptr<const twhost::source> source_;
    std::unique_ptr<twhost::image> image_;
    std::exception_ptr failure_;  // what the reading failed with, once it failed
    bool stopped_ = false;        // header() asked to read no further
    size_t retry_at_ = 0;         // bytes to wait for before asking the module again
    int32_t next_row_ = 0;        // next stored row to read
    bool placed_ = false;         // the file stands at next_row_'s codes
    int32_t strip_rows_ = 0;      // rows handed out together
    std::vector<uint8_t> strip_;  // rows read and not yet handed out
    int32_t strip_first_ = 0;
    int32_t strip_count_ = 0;
};

}  // namespace twpixbuf

#endif
