// The commands of bmpread.
#ifndef BMPREAD_COMMANDS_H
#define BMPREAD_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

#include "colour_plan.h"
#include "failure_report.h"
#include "output_file.h"
#include "twdl_host.h"

namespace bmpread {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // one or more files could not be read or converted
constexpr int kExitUsage = 2;        // the command line is wrong
constexpr int kExitNoModule = 3;     // the module cannot be loaded
constexpr int kExitWarnings = 4;     // check: every file was read, some with warnings
constexpr int kExitCancelled = 130;  // Ctrl-C, as a shell reports SIGINT

struct options {
    bool json = false;
    bool digest = false;
    bool quiet = false;
    bool verbose = false;
    std::string out_dir;                  // batch conversion when not empty
    bool recursive = false;               // -r: directories' BMP files, their paths kept
    std::string files_from;               // a list of names ("-": standard input)
    bool null_separated = false;          // -0: the list's names end in NUL, not newline
    bool no_clobber = false;              // -n: an existing output is skipped
    bool update = false;                  // -u: an output not older than its input is skipped
    bool force = false;                   // -f: image data onto a terminal too
    std::optional<output_format> format;  // --format; else the output's extension
    // Files converted at once; 0: as many as the cores and the memory limit allow.
    int jobs = 0;
    int level = 6;    // PNG compression level, 0 to 9
    int threads = 0;  // bands of one PNG compressed at once by the run's threads; 0: the cores
    twhost::read_request request;            // with the limits, and --partial
    colour_mode colour = colour_mode::keep;  // --colour
};

int run_info(const twhost::module &m, const options &opts, const std::vector<std::string> &files);
int run_check(const twhost::module &m, const options &opts, const std::vector<std::string> &files);
int run_convert(const twhost::module &m, const options &opts, const std::vector<std::string> &args);

// A file to read: "-" is standard input, read into memory (no more than the
// memory limit). Throws twhost::error.
std::shared_ptr<const twhost::source> input_source(const std::string &name, const options &opts);

// A limit's refusal, with the option that lifts it.
std::string limit_text(const twhost::limit_exceeded &e);

}  // namespace bmpread

#endif
