// What both toolkit adapters share: finding the module and turning the rows
// it delivers into the toolkits' 8-bit channels.
#ifndef TWDL_PLUGIN_COMMON_H
#define TWDL_PLUGIN_COMMON_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "twdl_host.h"

namespace twplugin {

// The module as bmpread finds it: $TWDL_BMP_MODULE when set, else
// twhost::default_module_path(), the extended module in the folder twdl inside
// the platform library's directory. Throws twhost::error when it cannot be
// loaded, its text naming the module's path once.
std::unique_ptr<twhost::module> load_module();

// The image of a source, its header built. The module's header block never
// takes much more than the file holds, so no limit is put on it here: a file
// whose pixel offset lies past its end gets the module's own answer. A
// header that the file gives whole, of a BMP form that this module does not
// read (a 124-byte header to the module of 40- and 12-byte ones), is refused
// with RES_UNSUPPORTED and the module's text, as other forms it lacks are.
std::unique_ptr<twhost::image> open_image(const twhost::module &m,
                                          std::shared_ptr<const twhost::source> src);

// 32-bit rows hold blue, green, red and alpha; every other bit count is opaque.
inline bool has_alpha(const twhost::image_info &info) {
    return info.bit_count == 32;
}

// One stored row (palette indices, or blue-green-red with alpha at 32 bits)
// as red, green, blue and, when has_alpha, alpha: 3 or 4 bytes a pixel.
void stored_to_rgb(const twhost::image_info &info, const uint8_t *row, uint8_t *out);

// Rows handed on together: about 64 KiB of stored rows, at least one.
int32_t strip_rows(const twhost::image_info &info);

// A stream over bytes that the toolkit holds, which keeps its own position:
// seeking only moves it, reading is the toolkit's.
class positioned_stream : public twhost::stream {
  public:
    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = twhost::seek_target(position_, position, whence);
        if (target >= 0) {
            position_ = target;
        }
        return target;
    }

  protected:
    int64_t position_ = 0;
};

// Receives `count` stored rows from stored row `first` (0 is the first row in
// the file), one stride apart, in file order.
using strip_sink = std::function<void(int32_t first, int32_t count, const uint8_t *data)>;

// Reads every row in the order the file stores them, a strip at a time
// (`strip` rows; 0: strip_rows), so a file that ends early still gives every
// row before its end: a failure throws twhost::error once those rows have
// been handed on.
void read_in_file_order(twhost::image &image, const strip_sink &rows, int32_t strip = 0);

// Receives stored row `index` (0 is the first row in the file).
using row_sink = std::function<void(int32_t index, const uint8_t *row)>;

// Reads every row in the order the file stores them, one at a time, so that
// the file is read forwards only, whatever its row order: stored rows are
// each placed before they are read. A failure throws twhost::error once the
// rows before it have been handed on.
void read_forwards(twhost::image &image, const row_sink &row);

}  // namespace twplugin

#endif
