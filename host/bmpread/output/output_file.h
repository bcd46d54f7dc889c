// Where a conversion writes, and how it keeps the user's files safe: an
// output appears only when complete, a link is followed to the file it
// names, a device, FIFO or socket is written in place, and an input is never
// overwritten.
#ifndef BMPREAD_OUTPUT_FILE_H
#define BMPREAD_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bmpread {

// pnm is PGM for an image whose palette is all grey, else PPM.
enum class output_format { png, pam, ppm, pgm, pnm };

// The format an output's name asks for: its extension, case aside; none is
// PNG. False for an extension bmpread cannot write.
bool format_of(const std::string &name, output_format &format);
const char *format_extension(output_format format);  // "png", "pam", ...
// The format of an extension ("png", "pam", ...), case aside; false for none.
bool format_named(const std::string &extension, output_format &format);
// The extension of a name's last component, without the dot; "" for none.
std::string extension_of(const std::string &name);

// An output as resolved before any work: the name the user gave, the file
// that is written (links followed) and how.
struct output_target {
    std::string shown;
    std::string path;
    output_format format = output_format::png;
    bool standard_output = false;  // "-"
    bool in_place = false;         // not a regular file: written directly
    bool exists = false;
    mode_t mode = 0;  // permission bits the output gets
};

// NAME.EXT for an input DIR/NAME.BMP, EXT the format's extension.
std::string converted_name(const std::string &in, output_format format);

// "-" is standard output, written in place: true with `target` set for it,
// in the format asked for (PNG when none is).
bool standard_output(const std::string &out, std::optional<output_format> wanted,
                     output_target &target);

// Resolves OUT for the conversion of `in`: a directory means DIR/NAME.EXT.
// `wanted` is the format asked for (--format); without it the output's
// extension chooses. Anything but ok comes with a message in `why`; bad_name
// is a name whose extension asks for a format bmpread cannot write, or
// another than `wanted`.
enum class resolved { ok, bad_name, failed };
resolved resolve_output(const std::string &in, const std::string &out,
                        std::optional<output_format> wanted, output_target &target,
                        std::string &why);

// The name an output is written under: OUT itself, or the file named after
// the input in OUT when OUT is a directory (`directory`, as the platform
// found it; `separators` end a directory's name, the last of them joins).
// Not ok for a directory given standard input, or an extension bmpread
// cannot write or that is not `wanted`'s (bad_name), with the reason in `why`.
resolved output_name(const std::string &in, const std::string &out, bool directory,
                     const char *separators, std::optional<output_format> wanted,
                     output_target &target, std::string &path, std::string &why);

// The file's device and inode, through links; false when it does not exist.
bool same_file(const std::string &a, const std::string &b);
// A file's identity, through links: its device (volume) and inode (index);
// false when it does not exist.
bool file_identity(const std::string &path, std::pair<uint64_t, uint64_t> &id);

// Creates a directory and its missing parents; false with errno set.
bool make_directories(const std::string &path);

// The written output. Regular files are written to an unnamed temporary file
// in the target's directory (a named hidden one where the system has none)
// that takes the target's name only on commit; destroying an uncommitted
// output leaves nothing behind.
class output_file {
  public:
    explicit output_file(const output_target &target);  // throws twhost::error
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    std::FILE *file() const { return file_; }
    // The first write error (an errno value), 0 when none.
    int write_error() const { return write_error_; }
    uint64_t bytes_written() const { return written_; }
    // "cannot write OUT: REASON" for the first write error, else `fallback`.
    std::string describe_failure(const std::string &fallback) const;

    void commit();  // throws twhost::error

  private:
    static ssize_t on_write(void *self, const char *data, size_t size);
    void open_stream();
    void discard();
    // Discards the output and throws "cannot write OUT: REASON" (EIO for 0).
    [[noreturn]] void fail_commit(int error_number);

    output_target target_;
    int fd_ = -1;
    std::FILE *file_ = nullptr;
    bool unnamed_ = false;  // an O_TMPFILE file
    std::string temp_;      // the named temporary file, when there is one
    int slot_ = -1;
    int write_error_ = 0;
    bool dropping_ = false;
    uint64_t written_ = 0;
};

// The system's text for an errno value.
std::string reason(int error_number);
// Throws text as the failure of an output: a shortage (out_of_memory) when
// the system lacked memory (ENOMEM), so that the file is tried again alone.
[[noreturn]] void throw_output_error(const std::string &text, int error_number);

// Six random letters and digits for a temporary name; `process` (the
// process's id) and a counter keep them apart within and across programs.
std::string temporary_suffix(uint64_t process);

// Removes every named temporary file that is still pending. Async-signal-safe:
// the handlers of SIGTERM, SIGHUP, SIGQUIT and a second SIGINT call it before
// the program ends.
void remove_pending_files();

}  // namespace bmpread

#endif
