// Reading an image through the module while its bytes are still arriving.
//
// The module reads through file procedures that answer at once, so it runs
// as a coroutine on a stack of its own, whose procedures hand the turn back
// to the caller when they lack bytes; the next add() goes on from there.
// Both run on the caller's thread, one at a time: a turn is a switch of
// stacks, with no other thread to wake. The sink's header() and shown() are
// called on the caller's stack, inside add() and finish(); rows() on the
// module's, which converts each row as it is decoded. So each byte is
// decoded once, as it arrives, and the turns pass about once for each piece
// of input. Bytes are kept
// from the lowest position the module may still read: the whole header until
// it is built, then only those of the rows not yet read. Stored rows are
// read forwards, each once: a read that waits gets the fed bytes straight
// from the piece being fed, and only what no read has taken is kept.
#ifndef TWDL_PIXBUF_INCREMENTAL_H
#define TWDL_PIXBUF_INCREMENTAL_H

#include <cstdint>
#include <exception>
#include <memory>

#include "twdl_host.h"

namespace twpixbuf {

class incremental_reader {
  public:
    class events {
      public:
        virtual ~events() = default;
        // The header is known; false: read no further (the caller wants only
        // the size).
        virtual bool header(const twhost::image_info &info) = 0;
        // count stored rows from stored row `first` (0 is the first row in
        // the file), one stride apart, in file order; called on the module's
        // coroutine.
        virtual void rows(int32_t first, int32_t count, const uint8_t *data) = 0;
        // The rows given to rows() from `first` on are to be shown.
        virtual void shown(int32_t first, int32_t count) = 0;
    };

    incremental_reader(const twhost::module &m, events &sink);
    // Stops the module's coroutine, which ends its reading as at the end of
    // the file.
    ~incremental_reader();
    incremental_reader(const incremental_reader &) = delete;
    incremental_reader &operator=(const incremental_reader &) = delete;

    // More bytes of the file; reads what they complete. Throws twhost::error
    // with the module's text when the file is refused, std::bad_alloc when
    // memory runs out (also for the coroutine's stack).
    void add(const uint8_t *data, size_t size);
    // No more bytes will come: reads the rest, and throws twhost::error when
    // the file ends before its last row.
    void finish();

    struct shared;

  private:
    // Runs a step of the reading, remembering its failure: a reader that
    // failed once throws the same again and reads nothing more.
    template <class F>
    void run(F step);
    // Gives the module's coroutine its turn and serves what it asks for,
    // until it waits for more bytes or has ended.
    void resume();
    // Makes the coroutine, which starts at entry() with its first turn.
    void start();
    static void entry(unsigned high, unsigned low);
    // On the module's coroutine: the whole reading.
    void work();
    void read_image();

    const twhost::module &module_;
    events &sink_;
    std::unique_ptr<shared> shared_;
    std::exception_ptr failure_;
};

}  // namespace twpixbuf

#endif
