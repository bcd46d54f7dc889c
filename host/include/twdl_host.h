// Host library of the BMP reader module: loads the module at run time,
// serves its file procedures over real files and memory, and reads images
// as top-down rows whatever order the file stores them in.
//
// Exceptions report failures inside the host; none crosses into the module:
// the procedures the module calls catch everything.
#ifndef TWDL_HOST_H
#define TWDL_HOST_H

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "twdl_bmp.h"
#include "twdl_bmp_format.h"
#include "twdl_platform.h"

namespace twhost {

// A failure, with the text to show the user. result() is the module's result
// code when the module refused (RES_FILE_ERROR and the others), 0 when the
// host itself failed.
class error : public std::runtime_error {
  public:
    explicit error(const std::string &text, int32_t result = 0)
        : std::runtime_error(text), result_(result) {}
    int32_t result() const { return result_; }

  private:
    int32_t result_;
};

// A read_request limit refused the image before anything large was
// allocated.
class limit_exceeded : public error {
  public:
    enum class limit { pixels, memory };
    limit_exceeded(const std::string &text, limit which) : error(text), which_(which) {}
    limit which() const { return which_; }

  private:
    limit which_;
};

// Memory, or a thread, could not be had: the module answered
// RES_NO_MEMORY, or the host could not start what it needed. The same work
// may succeed with less going on at once.
class out_of_memory : public error {
  public:
    explicit out_of_memory(const std::string &text, int32_t result = 0) : error(text, result) {}
};

// Whether a failure is a shortage that less work at once may avoid:
// std::bad_alloc, out_of_memory, or a thread the system could not start.
bool is_shortage(const std::exception &e);

// The progress procedure asked the module to stop.
class cancelled : public error {
  public:
    cancelled() : error("Cancelled.", RES_CANCELLED) {}
};

// The sixteen operations of the module, resolved by name.
struct operations {
    decltype(&TWDLset_ext) set_ext;
    decltype(&TWDLinit_image) init_image;
    decltype(&TWDLclose_image) close_image;
    decltype(&TWDLopen) open;
    decltype(&TWDLclose_keep) close_keep;
    decltype(&TWDLread_rows) read_rows;
    decltype(&TWDLset_row) set_row;
    decltype(&TWDLbuildDIBhead) build_dib_head;
    decltype(&TWDLprint) print;
    decltype(&TWDLrender) render;
    decltype(&TWDLerror_string) error_string;
    decltype(&TWDLget_ver) get_ver;
    decltype(&TWDLimg_name) img_name;
    decltype(&TWDLescape) escape;
    decltype(&TWDLverify_img) verify_img;
    decltype(&WEP) wep;
};

// The loaded module. Loading refuses a library that lacks any of the sixteen
// operations. One module serves any number of images on any threads.
class module {
  public:
    explicit module(const std::string &path);
    ~module();
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    const operations &ops() const { return ops_; }
    const std::string &path() const { return path_; }
    // TWDLget_ver: "Bitmap File Reader V1.0".
    std::string version_text() const;
    // The version block's file version, "5.0.0.0"; empty when there is none.
    std::string file_version() const;
    // String 1000 of the module's string table: "description~patterns~".
    std::string file_type() const;
    // The calling thread's last error text (TWDLerror_string).
    std::string last_error() const;
    // TWDLverify_img on the first two bytes of a file.
    bool verify(const uint8_t first_bytes[2]) const;

  private:
    std::string path_;
    void *library_;
    operations ops_;
    twp_instance instance_;
};

// Where a module sits by default: in the folder twdl inside the directory of
// the platform library this host is linked against (<libdir>/twdl when
// installed, wherever the tree has been moved), or beside the program on
// Windows. The extended module (libtwdl_bmpx.so, twdl_bmpx.dll), which also
// reads the larger and OS/2 2.x headers and 16- and 32-bit pixels, unless
// extended is false: then the module that reads 40- and 12-byte headers only.
std::string default_module_path(bool extended = true);

// An open file as the module sees it: the value it receives as `file`.
class stream {
  public:
    virtual ~stream() = default;
    // As the io_procs procedures: bytes read; new position or -1; byte or -1.
    virtual int32_t read(void *buffer, int32_t count) = 0;
    virtual int32_t seek(int32_t position, int32_t whence) = 0;
    virtual int32_t getc() = 0;
    // For the host's own reading, at positions past the 2^31 - 1 that the
    // module can name: the file's size in bytes, -1 when it is not known; up
    // to `count` bytes at `position` (bytes read, -1 on an error), leaving the
    // stream's position where it may. The defaults reach 32-bit positions only.
    virtual int64_t size();
    virtual int32_t read_at(int64_t position, void *buffer, int32_t count);
    // getc's answer, taken from the stream's window without a call while the
    // window holds the next byte: the module's byte-by-byte fetches of
    // run-length codes come here, so the common case is a compare and a load.
    int32_t next_byte() { return next_ != end_ ? *next_++ : getc(); }

  protected:
    // The bytes from the stream's position on that it holds in memory, which
    // next_byte takes without a call; the stream counts what was taken from
    // where next_ stands. Equal (both null by default): every byte is a call.
    const uint8_t *next_ = nullptr;
    const uint8_t *end_ = nullptr;
};

// The little-endian fields of a BMP file's headers, as the format header
// reads them; kept under these names for the hosts that call them here.
using twbmp::le16;
using twbmp::le32;

// The position a seek from `current` reaches (whence 0: from the start, 1:
// from `current`), or -1 when the module could not name it in 32 bits.
int32_t seek_target(int64_t current, int32_t position, int32_t whence);

// What the module receives as `name`: something that can be opened, again
// and again (TWDLopen reopens a file after TWDLclose_keep).
class source {
  public:
    virtual ~source() = default;
    // A new stream at position 0; null when the file cannot be opened.
    virtual std::unique_ptr<stream> open() const = 0;
    // For messages.
    virtual std::string describe() const = 0;

    twdl_value name_value() const { return reinterpret_cast<twdl_value>(this); }
    // The table every source shares: open, close, read, seek, getc over the
    // stream behind the module's `file` value.
    static const io_procs *procs();
};

// A file on disk by its UTF-8 path, read through a file descriptor (a Win32
// file handle on Windows) with a buffer, so that the byte-by-byte fetches of
// run-length rows do not cost a system call each.
class file_source : public source {
  public:
    explicit file_source(std::string path) : path_(std::move(path)) {}
    std::unique_ptr<stream> open() const override;
    std::string describe() const override { return path_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Bytes in memory, shared with every stream opened on them.
class memory_source : public source {
  public:
    explicit memory_source(std::vector<uint8_t> bytes, std::string label = "memory")
        : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
          label_(std::move(label)) {}
    std::unique_ptr<stream> open() const override;
    std::string describe() const override { return label_; }

  private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    std::string label_;
};

// How the rows are delivered: at fixed positions (none), or decoded in the
// order of the file from the start of their codes (every other value).
enum class compression { none, rle8, rle4, huffman1d, rle24 };
enum class header_form { info, core };

struct rgb {
    uint8_t r, g, b;
};

// What a 108- or 124-byte header says the colour values mean.
enum class colour_space {
    none,        // an older header: nothing said (sRGB by custom)
    srgb,        // 'sRGB'
    windows,     // 'Win ': the system's colour space, sRGB
    calibrated,  // 0: the primaries' endpoints and a gamma per channel
    embedded,    // 'MBED': an ICC profile in the file
    linked,      // 'LINK': an ICC profile named by a file path
    unknown,     // another type
};
enum class rendering_intent { none, perceptual, relative, saturation, absolute };

const char *colour_space_name(colour_space s);  // "none", "sRGB", "Windows", ...
const char *intent_name(rendering_intent i);    // "none", "perceptual", ...

// Embedded profiles are read up to this size at most (and up to the header
// block's memory limit).
constexpr uint64_t kMaxProfileBytes = uint64_t(16) << 20;

struct colour_info {
    colour_space space = colour_space::none;
    uint32_t type = 0;  // the header's colour-space type as stored
    rendering_intent intent = rendering_intent::none;
    // Calibrated RGB: X, Y, Z of the red, green and blue endpoints, and the
    // gamma of each channel.
    std::array<std::array<double, 3>, 3> endpoints{};
    std::array<double, 3> gamma{};
    // An embedded or linked profile: where it lies (from the start of the
    // file) and its size, as the header says.
    uint64_t profile_position = 0;
    uint32_t profile_size = 0;
    // An embedded profile's bytes, when the file holds them all and they look
    // like an ICC profile; with its description tag.
    std::vector<uint8_t> profile;
    std::string description;
    // A linked profile's file name as stored, up to its first 0 byte. It is
    // never opened: a file must not make its reader open a path it names.
    std::string linked_name;
    // Why the description cannot be used (a profile outside the file, cut
    // short, over the limit or not a profile; calibrated RGB without values;
    // an unknown type); empty when it can. The pixels read as stored.
    std::string problem;
};

// Reads the colour description of the BMP file at `base` in src: the
// header's fields, and the bytes of an embedded profile up to
// min(max_profile, kMaxProfileBytes), in pieces so that a size the file does
// not hold costs no memory. Never opens a linked profile. Throws only
// std::bad_alloc; what the file lacks is a problem.
colour_info read_colour(const source &src, int32_t base = 0,
                        uint64_t max_profile = kMaxProfileBytes);

// What the header says about an image, in the terms a host needs.
struct image_info {
    int32_t width = 0;
    int32_t height = 0;     // rows, always positive
    bool top_down = false;  // the file stores the top row first
    // Of the delivered rows: 1, 2, 4, 8, 24, or 32 (blue, green, red, alpha as the
    // module delivers them; the row reader hands them on as red, green, blue, alpha).
    int bit_count = 0;
    compression stored = compression::none;
    // biCompression as the file stores it (bit fields are delivered
    // uncompressed); 0 for a core header or an OS/2 2.x header without it.
    uint32_t stored_compression = 0;
    header_form form = header_form::info;
    // The file's info header size: 12 (core), 40, 52, 56, 108, 124, or 16 to
    // 64 for OS/2 2.x headers.
    uint32_t header_size = 0;
    int stored_bit_count = 0;  // of the file's pixels: 16 and 32 are delivered as 24 or 32
    // Red, green, blue and alpha masks of 16- and 32-bit pixels, as they are
    // read (the defaults without bit fields); 0: the channel is absent.
    std::array<uint32_t, 4> masks{};
    bool alpha = false;         // the rows carry alpha (bit_count 32)
    int32_t stride = 0;         // bytes of one delivered row as the module pads it
    int32_t stored_stride = 0;  // bytes of one row in the file (other than stride at 16, 32 bits)
    uint32_t palette_entries = 0;  // entries the header declares
    int32_t x_pels_per_meter = 0;  // the resolution the header gives; 0 or less: none
    int32_t y_pels_per_meter = 0;
    std::vector<rgb> palette;     // 2^bit_count entries, zeros past the declared ones
    colour_info colour;           // of 108- and 124-byte headers
    int32_t pixel_bytes() const;  // bytes that hold one row's pixels
    // Of a bitmap array ("BA"): its elements, of them bitmaps, which one is
    // read (from 0), and where its file header starts, from the array's
    // start; array_elements 0 for a plain file.
    uint32_t array_elements = 0;
    uint32_t array_bitmaps = 0;
    uint32_t array_chosen = 0;
    uint32_t header_offset = 0;
};

const char *compression_name(compression c);  // "none", "RLE8", "RLE4", "Huffman 1D", "RLE24"
// A biCompression value by name: "none", "RLE8", "RLE4", "bit fields",
// "JPEG", "PNG", "alpha bit fields", and in an OS/2 2.x header "Huffman 1D"
// and "RLE24" for 3 and 4; null for a value that is no BMP compression.
const char *stored_compression_name(uint32_t code, bool os2_header);
// The stored compression of an image by name.
const char *stored_compression_name(const image_info &info);
// The info header's version by its size: "core", "info", "V2", "V3", "V4",
// "V5" or "OS/2 2.x".
const char *header_version_name(uint32_t header_size);

// Safe defaults of the limits: about 178 million pixels, and 1 GiB of
// memory for an image's rows (or its header block).
constexpr uint64_t kDefaultMaxPixels = 178956970;
constexpr uint64_t kDefaultMaxMemory = uint64_t(1) << 30;

// An image handle of the module, with its header built; the module must
// outlive it. The destructor closes the file and frees the handle; the header
// block the module handed over is freed through the platform layer as soon
// as it has been read. The header block holds everything before the pixels
// (bfOffBits bytes and a little more): a file whose pixels start further than
// max_memory is refused with limit_exceeded before the module allocates it;
// 0 is no limit.
//
// The module names file positions in 32 bits. An uncompressed image whose
// stored rows reach past byte 2^31 - 1 of a file or memory source is read in
// bands: each band is a file of its own made for the module, the headers of
// the file with the band's height and then the band's rows, read from their
// place in the whole file. The image's handle is the first band's;
// band_holding() gives the others.
class image {
  public:
    image(const module &m, std::shared_ptr<const source> src, int32_t base = 0,
          uint64_t max_memory = kDefaultMaxMemory);
    ~image();
    image(const image &) = delete;
    image &operator=(const image &) = delete;

    const image_info &info() const { return info_; }
    const module &owner() const { return module_; }
    twdl_handle handle() const { return handle_; }

    // The operations on the handle; a refusal throws error with the module's
    // text, a cancel throws cancelled.
    void open();
    void close_keep();
    void set_row(int32_t row);
    void read_rows(void *buffer, int32_t count, int32_t row_bytes, int32_t skip,
                   status_info *status);

    // Whether the image is read in bands, and the band holding `row` (from
    // the top): its image, whose rows count from the band's top, the whole
    // image's row `band_top`, and `band_count` rows.
    bool banded() const { return band_rows_ != 0; }
    image &band_holding(int32_t row, int32_t &band_top, int32_t &band_count);

  private:
    void check(int32_t result) const;
    std::shared_ptr<const source> band_source(int32_t band) const;

    const module &module_;
    std::shared_ptr<const source> source_;
    std::shared_ptr<const source> named_;  // what the module opens: the source or the first band
    twdl_handle handle_ = 0;
    image_info info_;
    uint64_t max_memory_ = 0;
    // Of a banded image: stored rows per band, the file's bytes before its
    // pixels, and where the pixels start.
    int32_t band_rows_ = 0;
    int32_t base_ = 0;
    std::shared_ptr<const std::vector<uint8_t>> headers_;
    std::unique_ptr<image> band_;  // the band last asked for, other than the first
    int32_t band_index_ = 0;
};

// Whether the module reads a header of this size at this bit count: a 1 x 1
// image of that form, its other fields 0, is asked of it. Throws what
// opening an image throws other than twhost::error (std::bad_alloc).
bool module_reads(const module &m, uint32_t header_size, uint16_t bit_count);

// Called between rows with the percentage of the read so far; false cancels.
class progress {
  public:
    virtual ~progress() = default;
    virtual bool report(int percent) = 0;
};

// Which part of an image to read. Rows count from the top; the window is a
// range of bytes of each stored row.
struct read_request {
    int32_t first_row = 0;
    int32_t row_count = -1;  // -1: to the last row
    int32_t skip = 0;        // bytes skipped at the start of each row
    int32_t bytes = -1;      // -1: the rest of the row's pixel bytes
    int32_t strip_rows = 0;  // rows per TWDLread_rows call; 0: about 256 KiB
    // Images of more pixels (width x height) are refused; 0: no limit.
    uint64_t max_pixels = kDefaultMaxPixels;
    // Reads that would hold more bytes of rows at once are refused; 0: no limit.
    uint64_t max_memory = kDefaultMaxMemory;
    // A read the module refuses (a file that ends early, broken codes) goes
    // on: the rows it left, and zeros after them, are delivered, and
    // row_reader::failure() has the module's text. A cancel still stops.
    bool partial = false;
    // Rows in the order the file stores them, the first stored row first
    // (the bottom row of a bottom-up file), each whole stored row (stride
    // bytes), of the whole image: first_row, row_count, skip and bytes keep
    // their defaults. Uncompressed strips are placed with TWDLset_row (a
    // strip the module refuses is read again row by row), run-length rows
    // read one a call from TWDLopen on, so that a file that ends early gives
    // every row before its end: the refusal is thrown once those rows have
    // been handed out (with partial, the rows end there and failure() has
    // the module's text). A banded image is read through its first handle.
    bool file_order = false;
};

// The forms rows convert to, in twdl_row_convert.h.
enum class row_target : uint8_t;

// Delivers rows top-down: palette images as packed indices (the stored form,
// most significant bits first), 24-bit images as RGB, 32-bit ones as RGBA.
//
// Uncompressed images are read strip by strip from the first requested row
// down (placed with TWDLopen or TWDLset_row), each strip reversed in memory
// when the file is bottom-up; memory is one strip. A strip that covers the
// whole image is one read of the stored rows. Run-length images are stored
// bottom-up and have no row positions: TWDLset_row decodes every row below
// the one asked for, and the codes run upwards. So they are decoded once,
// upwards from the lowest requested row, in strips, straight into a buffer of
// all requested rows, which is then handed out top-down; memory is the
// requested rows, no more than the uncompressed image. In file order
// (read_request::file_order) rows come as the file stores them instead, a
// strip at a time: memory is one strip.
class row_reader {
  public:
    row_reader(image &img, const read_request &request, progress *report = nullptr);
    row_reader(const row_reader &) = delete;
    row_reader &operator=(const row_reader &) = delete;

    int32_t rows() const { return count_; }
    int32_t width() const { return width_; }          // pixels of a delivered row
    int32_t row_bytes() const { return row_bytes_; }  // bytes of a delivered row
    // The next row, or null after the last.
    const uint8_t *next();
    // In file order: the rows of the held strip not yet handed out, `count`
    // of them from stored row `first` (0 is the first row in the file),
    // row_bytes() apart; null after the last row.
    const uint8_t *next_strip(int32_t &first, int32_t &count);
    // The next row converted into `out`, which holds
    // target_row_bytes(target, width()) bytes (twdl_row_convert.h) and is
    // left as it is where the image's rows do not convert to `target`;
    // false after the last row.
    bool next(row_target target, uint8_t *out);
    // With read_request::partial: the module's text for the read it refused;
    // empty when every row was read.
    const std::string &failure() const { return failure_; }

  private:
    // The next row as the module delivered it, within the held strip.
    const uint8_t *next_stored();
    // TWDLopen for row 0, else TWDLset_row; and TWDLread_rows. False when the
    // module refused and the request is partial.
    bool place(image &target, int32_t row);
    // Runs one call to the module; a refusal of a partial request is noted
    // in failure() and answers false.
    template <typename Step>
    bool attempt(Step step);
    bool read_strip(image &target, void *buffer, int32_t count, int32_t row_bytes, int32_t skip,
                    status_info *status);
    void fill_uncompressed();
    void fill_run_length();
    void fill_file_order();
    void init_file_order(const read_request &request);
    void init_progress();
    // In file order, at the end of the held strip: throws the refusal that
    // ended it, or with partial notes it; true when no row follows.
    bool ended_in_file_order();
    // In file order: the strip that holds the next row, read once the held
    // one is used up; false when no row follows.
    bool file_order_rows_held();
    static int32_t TWDL_CALL on_progress(twdl_value self, int32_t percent, twdl_value);

    image &image_;
    progress *report_;
    int32_t first_, count_, skip_, row_bytes_, width_, strip_;
    int32_t delivered_ = 0;        // rows handed out
    int32_t strip_first_ = 0;      // first row (from the top) of the held strip
    int32_t strip_count_ = 0;      // rows held
    std::vector<uint8_t> buffer_;  // the held strip
    std::vector<uint8_t> row_;     // the row next() hands out, converted
    int32_t pitch_ = 0;            // bytes from one row of the strip to the next
    int32_t offset_ = 0;           // where a delivered row starts within its stored row
    status_info status_{};
    bool partial_ = false;
    bool unplaced_ = false;  // a partial read lost the file's place
    int32_t band_top_ = -1;  // of a banded image: the top row of the band read last
    std::string failure_;
    bool file_order_ = false;
    std::exception_ptr refusal_;  // in file order: what ended the held strip
};

// One delivered row as RGB (3 bytes a pixel), palette images through the
// padded palette; alpha is dropped.
void to_rgb(const image_info &info, const uint8_t *row, int32_t width, uint8_t *out);

// The alpha values of one delivered row of an image with alpha (1 byte a pixel).
void to_alpha(const image_info &info, const uint8_t *row, int32_t width, uint8_t *out);

// How load() hands the pixels over.
enum class pixel_layout {
    automatic,  // RGBA when the image has alpha, else RGB
    rgb,        // 3 bytes a pixel; alpha is dropped
    rgba,       // 4 bytes a pixel; 255 where the image has no alpha
};

struct load_options {
    pixel_layout layout = pixel_layout::automatic;
    // The module to load by path; empty: default_module_path().
    std::string module_path;
    // As read_request's; max_memory also bounds the pixels handed back and,
    // as for image, the header block. 0 lifts a limit.
    uint64_t max_pixels = kDefaultMaxPixels;
    uint64_t max_memory = kDefaultMaxMemory;
    // A file that ends early or holds broken codes still gives all its rows:
    // those the module read, and after them what it leaves (palette index 0,
    // or black, transparent with alpha), with the module's text in error.
    bool partial = false;
};

// An image read whole, with the facts a program needs about it.
struct loaded_image {
    int32_t width = 0;
    int32_t height = 0;
    int bit_count = 0;             // of the file's pixels: 1, 2, 4, 8, 16, 24 or 32
    int32_t x_pels_per_meter = 0;  // the resolution the header gives; 0 or less: none
    int32_t y_pels_per_meter = 0;
    bool alpha = false;  // the file has an alpha channel
    int channels = 0;    // bytes a pixel in pixels: 3 (RGB) or 4 (RGBA)
    // height rows of width * channels bytes, top row first, no padding.
    // Empty after a failure, unless load_options::partial kept the rows.
    std::vector<uint8_t> pixels;
    // Why the image could not be read, empty when it was: the module's text
    // ("Unexpected End of BMP File reached.") or the host's ("not a BMP file",
    // "No such file or directory", a limit, a module that cannot be loaded).
    // The facts above are set once the header has been read.
    std::string error;

    bool ok() const { return error.empty(); }
    const uint8_t *row(int32_t y) const {
        return pixels.data() + size_t(y) * size_t(width) * size_t(channels);
    }
};

// Reads the BMP file at path (UTF-8) in one call: loads the module, reads
// the header and every row. Failures are reported in error, not thrown.
loaded_image load(const std::string &path, const load_options &options = {});
// The same through a loaded module (options.module_path unused) from any
// source, such as bytes in memory.
loaded_image load(const module &m, std::shared_ptr<const source> src,
                  const load_options &options = {});

}  // namespace twhost

#endif
