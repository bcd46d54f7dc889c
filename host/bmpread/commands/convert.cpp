// bmpread convert: BMP to PNG or Netpbm, one file or a batch on worker
// threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "batch_list.h"
#include "commands.h"
#include "findings.h"
#include "netpbm_output.h"
#include "output_file.h"
#include "png_writer.h"
#include "progress.h"
#include "system.h"
#include "twdl_row_convert.h"
#include "work_pool.h"

namespace bmpread {

namespace {

struct job {
    std::string in;
    output_target out;
};

// Writes one image's rows in the output's format.
class image_writer {
  public:
    image_writer(output_format format, std::FILE *file, const twhost::image_info &info,
                 int32_t width, int32_t height, const png_deflate_settings &png,
                 const png_colour &colour) {
        if (format == output_format::png) {
            png_.emplace(file, info, width, height, png, colour);
        } else {
            pnm_.emplace(file, format, info, width, height);
        }
    }
    // The form write_row takes, which the reader's next(target, out) gives;
    // none when the rows go as the reader hands them out (to libpng).
    std::optional<twhost::row_target> target() const {
        if (pnm_) {
            return pnm_->target();
        }
#if defined(_WIN32)
        return png_->target();
#else
        return std::nullopt;
#endif
    }
    void write_row(const uint8_t *row) {
        if (pnm_) {
            pnm_->write_row(row);
            return;
        }
#if defined(_WIN32)
        png_->write_written(row);
#else
        png_->write_row(row);
#endif
    }
    void finish() {
        if (png_) {
            png_->finish();
        } else {
            pnm_->finish();
        }
    }

  private:
    std::optional<png_writer> png_;
    std::optional<netpbm_output> pnm_;
};

// Converts one file; true when it is complete, false when --partial wrote
// what a damaged file holds (the failure is reported here).
bool convert_file(const twhost::module &m, const options &opts, const job &j,
                  const png_deflate_settings &png, twhost::progress *report, progress_bar &bar) {
    const auto started = std::chrono::steady_clock::now();
    const std::shared_ptr<const twhost::source> src = input_source(j.in, opts);
    const std::unique_ptr<twhost::image> img = open_image(m, src, opts.request.max_memory);
    twhost::row_reader reader(*img, opts.request, report);
    // A truncated file is named as check names it, before the module's text.
    const auto report_truncation = [&] {
        const std::string cut = truncation(*src, img->info());
        if (!cut.empty()) {
            bar.clear();
            report_failure(j.in, cut);
        }
    };
    colour_plan colour = plan_colour(img->info(), opts.colour);
    for (const std::string &w : colour.warnings) {
        bar.clear();
        report_failure(j.in, "warning: " + w);
    }
    // Palette images convert their palette, the others each row.
    twhost::image_info shown = img->info();
    const bool convert_rows = colour.transform && shown.bit_count > 8;
    if (colour.transform && !convert_rows) {
        convert_palette(*colour.transform, shown.palette);
    }
    // Rows through the colour transform are taken as RGB or RGBA.
    const twhost::row_target own = shown.alpha ? twhost::row_target::rgba : twhost::row_target::rgb;
    std::vector<uint8_t> converted(convert_rows ? twhost::target_row_bytes(own, reader.width())
                                                : 0);
    output_file output(j.out);
    try {
        image_writer writer(j.out.format, output.file(), shown, reader.width(), reader.rows(), png,
                            colour.png);
        // Each row is converted once: libpng takes the rows as the reader
        // hands them out, the other writers their own form. A palette
        // converted here is not the module's, so its rows convert through the
        // shown palette.
        const std::optional<twhost::row_target> target = writer.target();
        const bool shown_palette = colour.transform && !convert_rows;
        std::vector<uint8_t> out(target ? twhost::target_row_bytes(*target, reader.width()) : 0);
        for (;;) {
            const uint8_t *row = nullptr;
            if (convert_rows) {
                if (!reader.next(own, converted.data())) {
                    break;
                }
                colour.transform->convert(converted.data(), size_t(reader.width()));
                row = converted.data();
            } else if (!target || shown_palette) {
                row = reader.next();
                if (row == nullptr) {
                    break;
                }
            } else if (reader.next(*target, out.data())) {
                row = out.data();
            } else {
                break;
            }
            if (target && row != out.data() && !(convert_rows && *target == own)) {
                twhost::convert_row(twhost::reader_row_form(shown), row, reader.width(), *target,
                                    out.data());
                row = out.data();
            }
            writer.write_row(row);
        }
        writer.finish();
    } catch (const twhost::cancelled &) {
        throw;
    } catch (const std::exception &e) {
        if (twhost::is_shortage(e)) {
            throw;  // the file is tried again with less going on
        }
        report_truncation();
        throw twhost::error(output.describe_failure(e.what()));
    }
    if (cancel_requested()) {
        throw twhost::cancelled();
    }
    output.commit();
    if (opts.verbose) {
        bar.clear();  // the line goes where the bar was
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "bmpread: wrote %s (%llu bytes, %.3f s)\n", j.out.shown.c_str(),
                     static_cast<unsigned long long>(output.bytes_written()), seconds);
        if (j.out.format != output_format::png && !colour.carried.empty()) {
            std::fprintf(stderr, "bmpread: %s: left out %s, which the format cannot carry\n",
                         j.out.shown.c_str(), colour.carried.c_str());
        }
    }
    if (!reader.failure().empty()) {
        bar.clear();
        report_truncation();
        report_failure(j.in, reader.failure() + " " + j.out.shown +
                                 " has what the file holds, missing rows as index 0 or black "
                                 "(--partial)");
        return false;
    }
    return true;
}

uint64_t input_weight(const std::string &in) {
    const uint64_t size = in != "-" ? file_size(in) : 0;
    return size > 0 ? size : 1;
}

void report_same_file(const output_target &out, const std::string &in) {
    report_failure(out.shown, "is the same file as the input " + in + ", which it would overwrite");
}

// Refuses an output that is also an input: it would be destroyed.
bool overwrites_an_input(const output_target &out, const std::vector<std::string> &inputs) {
    if (out.standard_output || !out.exists) {
        return false;
    }
    for (const std::string &in : inputs) {
        if (in != "-" && same_file(in, out.path)) {
            report_same_file(out, in);
            return true;
        }
    }
    return false;
}

// Why an existing output is left as it is (-n, -u); empty when it is written.
// As make and cp -u judge it, an output as new as its input is up to date.
std::string skip_reason(const options &opts, const job &j) {
    if (j.out.standard_output || !j.out.exists) {
        return "";
    }
    if (opts.no_clobber) {
        return "it exists (--no-clobber)";
    }
    if (opts.update && j.in != "-") {
        std::error_code in_error, out_error;
        const auto in_time =
            std::filesystem::last_write_time(std::filesystem::u8path(j.in), in_error);
        const auto out_time =
            std::filesystem::last_write_time(std::filesystem::u8path(j.out.path), out_error);
        if (!in_error && !out_error && out_time >= in_time) {
            return "it is not older than " + j.in + " (--update)";
        }
    }
    return "";
}

// True when the job is skipped, said with -v.
bool skipped(const options &opts, const job &j) {
    const std::string why = skip_reason(opts, j);
    if (why.empty()) {
        return false;
    }
    if (opts.verbose) {
        std::fprintf(stderr, "bmpread: skipped %s: %s\n", j.out.shown.c_str(), why.c_str());
    }
    return true;
}

void report_directory_failure(const std::string &dir) {
    std::fprintf(stderr, "bmpread: cannot create the directory %s: %s\n", dir.c_str(),
                 std::strerror(errno));
}

// About what converting the file alone takes: the rows read at once (every
// row of a run-length image), the PNG compressor's band and its output, and
// a megabyte for the header block, zlib and libpng.
uint64_t memory_needed(const twhost::module &m, const options &opts, const job &j,
                       const png_deflate_settings &png) {
    constexpr uint64_t kStripBytes = 256 * 1024;
    uint64_t rows = j.in != "-" ? file_size(j.in) : kStripBytes;
    try {
        twhost::image img(m, input_source(j.in, opts), 0, 0);
        const twhost::image_info &info = img.info();
        const uint64_t image = uint64_t(info.stride) * uint64_t(info.height);
        rows = info.stored != twhost::compression::none ? image : std::min(image, kStripBytes);
    } catch (...) {
        // Not even the header could be read: the file's size stands for it.
    }
    return rows + 2 * uint64_t(png.band_bytes) + (uint64_t(1) << 20);
}

// Reports a failure when even reporting may lack memory: then with a fixed text.
void report_plainly(const std::string &file, const char *text) noexcept {
    try {
        report_failure(file, text);
    } catch (...) {
        std::fputs("bmpread: a file could not be converted: not enough memory\n", stderr);
    }
}

// Files converted at once: -j, else one per core and no more than one per
// 64 MiB of --max-memory (what a large file's rows and PNG bands take), so
// that small files keep every core busy.
size_t files_at_once(const options &opts) {
    if (opts.jobs > 0) {
        return size_t(opts.jobs);
    }
    constexpr uint64_t kFileMemory = uint64_t(64) << 20;
    size_t n = size_t(available_cores());
    if (opts.request.max_memory > 0) {
        n = size_t(
            std::min<uint64_t>(n, std::max<uint64_t>(opts.request.max_memory / kFileMemory, 1)));
    }
    return n;
}

// One worker's loop over the jobs, as a task of the pool.
template <typename Work>
class file_loop final : public work_pool::task {
  public:
    explicit file_loop(const Work &w) : work_(w) {}
    void run() noexcept override { work_(false); }

  private:
    const Work &work_;
};

// Runs the jobs on up to files_at_once() workers. Each failure is reported by the
// worker that met it, with the text the module left on that thread. A file
// that lacks memory or threads is put aside and converted again once the
// others are done, alone and compressed on the calling thread; a worker
// that met such a shortage stops, so that fewer files are converted at once.
int run_jobs(const twhost::module &m, const options &opts, const std::vector<job> &jobs,
             bool summary, size_t skipped_jobs = 0) {
    const bool terminal = !opts.quiet && stderr_is_terminal();
    progress_bar bar(terminal);
    batch_progress overall(&bar, jobs.size());
    // The inputs' sizes are looked up only for a bar that shows them.
    for (size_t i = 0; terminal && i < jobs.size(); ++i) {
        overall.set_weight(i, input_weight(jobs[i].in));
    }
    const bool per_file_bar = jobs.size() == 1;
    const size_t threads = std::min<size_t>(files_at_once(opts), jobs.size());
    // One pool for the run: the files converted at once (on the calling
    // thread and on the pool's) and the bands of their PNGs share its threads.
    png_deflate_settings png;
    png.level = opts.level;
    png.threads = opts.threads > 0 ? opts.threads : std::min(available_cores(), kMaxPngThreads);
    work_pool pool(std::max(int(threads) - 1, png.threads));
    png.pool = &pool;
    png_deflate_settings alone = png;
    alone.threads = 1;
    alone.pool = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<size_t> converted{0}, failed{0};
    std::atomic<bool> stopped{false};
    // Reserved now, so that putting a file aside never needs memory.
    std::vector<size_t> put_aside;
    put_aside.reserve(jobs.size());
    std::mutex put_aside_mutex;

    // Converts job i; false when it lacked memory or threads and last_try is
    // false: then nothing is reported and the job is not finished.
    const auto try_job = [&](size_t i, const png_deflate_settings &settings, bool last_try) {
        const job &j = jobs[i];
        try {
            conversion_progress report(per_file_bar ? &bar : nullptr, base_name(j.in),
                                       per_file_bar ? nullptr : &overall, i);
            if (convert_file(m, opts, j, settings, &report, bar)) {
                ++converted;
            } else {
                ++failed;
            }
        } catch (const twhost::cancelled &) {
            stopped = true;
            return true;
        } catch (const twhost::limit_exceeded &e) {
            bar.clear();
            report_plainly(j.in, limit_text(e).c_str());
            ++failed;
        } catch (const std::exception &e) {
            if (twhost::is_shortage(e) && !last_try) {
                return false;
            }
            bar.clear();
            if (twhost::is_shortage(e)) {
                try {
                    const uint64_t mib =
                        (memory_needed(m, opts, j, settings) + (1u << 20) - 1) >> 20;
                    report_failure(j.in, "not enough memory to convert " + j.in + " (needs about " +
                                             std::to_string(mib) + " MiB)");
                } catch (...) {
                    report_plainly(j.in, "not enough memory to convert it");
                }
            } else {
                report_plainly(j.in, e.what());
            }
            ++failed;
        } catch (...) {
            report_plainly(j.in, "the conversion failed");
            ++failed;
        }
        if (!per_file_bar) {
            overall.finished(i);
        }
        return true;
    };
    // Nothing leaves a worker: what the reports themselves cannot say for
    // lack of memory is said with a fixed text.
    const auto convert_job = [&](size_t i, const png_deflate_settings &settings,
                                 bool last_try) noexcept {
        try {
            return try_job(i, settings, last_try);
        } catch (...) {
            report_plainly(jobs[i].in, "not enough memory to report on it");
            ++failed;
            return true;
        }
    };
    const auto work = [&](bool calling_thread) noexcept {
        while (!cancel_requested() && !stopped) {
            const size_t i = next++;
            if (i >= jobs.size()) {
                break;
            }
            if (!convert_job(i, png, false)) {
                {
                    std::lock_guard<std::mutex> lock(put_aside_mutex);
                    put_aside.push_back(i);
                }
                if (!calling_thread) {
                    break;
                }
            }
        }
    };
    // The loops beyond the calling thread's, as many as the pool has threads
    // for: a thread the system could not start lowers the parallelism.
    std::vector<file_loop<decltype(work)>> loops;
    try {
        loops.reserve(std::min(threads > 1 ? threads - 1 : 0, size_t(pool.capacity())));
        while (loops.size() < loops.capacity()) {
            loops.emplace_back(work);
        }
    } catch (const std::exception &) {
        // Fewer files at once.
    }
    for (auto &loop : loops) {
        pool.submit_long(loop);
    }
    work(true);
    for (auto &loop : loops) {
        pool.run_or_wait(loop);
    }
    std::sort(put_aside.begin(), put_aside.end());
    if (!put_aside.empty()) {
        // The idle threads' stacks and the kept compressors are memory that
        // the files short of it may need.
        pool.stop();
        release_png_writer_memory();
    }
    for (const size_t i : put_aside) {
        if (cancel_requested() || stopped) {
            break;
        }
        convert_job(i, alone, true);
    }
    bar.clear();
    if (stopped || cancel_requested()) {
        std::fprintf(stderr, "bmpread: cancelled\n");
        return kExitCancelled;
    }
    if (summary && !opts.quiet) {
        const std::string skips =
            skipped_jobs > 0 ? ", " + std::to_string(skipped_jobs) + " skipped" : "";
        std::fprintf(stderr, "bmpread: converted %zu of %zu files, %zu failed%s\n",
                     converted.load(), jobs.size() + skipped_jobs, failed.load(), skips.c_str());
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

int convert_batch(const twhost::module &m, const options &opts,
                  const std::vector<std::string> &args) {
    const batch_list list = collect_batch(opts, args);
    if (list.status != kExitOk) {
        return list.status;
    }
    // Nothing is created before the batch is known to be sound.
    if (!make_directories(opts.out_dir)) {
        report_directory_failure(opts.out_dir);
        return kExitFailed;
    }
    std::vector<job> jobs;
    size_t skips = 0;
    // The inputs by identity, looked up once an output exists.
    std::map<std::pair<uint64_t, uint64_t>, std::string> inputs;
    bool inputs_known = false;
    for (const batch_entry &e : list.entries) {
        const std::string out = opts.out_dir + "/" + e.out;
        job j{e.in, output_target{}};
        std::string why;
        // A batch names each output file itself: a directory of that name is
        // in the way, not a place to write into.
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::u8path(out), ec)) {
            report_failure(out, std::strerror(EISDIR));
            return kExitFailed;
        }
        if (resolve_output(e.in, out, opts.format, j.out, why) != resolved::ok) {
            report_failure(out, why);
            return kExitFailed;
        }
        std::pair<uint64_t, uint64_t> id;
        if (j.out.exists && file_identity(j.out.path, id)) {
            if (!inputs_known) {
                for (const batch_entry &other : list.entries) {
                    std::pair<uint64_t, uint64_t> input_id;
                    if (file_identity(other.in, input_id)) {
                        inputs.emplace(input_id, other.in);
                    }
                }
                inputs_known = true;
            }
            const auto found = inputs.find(id);
            if (found != inputs.end()) {
                report_same_file(j.out, found->second);
                return kExitUsage;
            }
        }
        if (skipped(opts, j)) {
            ++skips;
            continue;
        }
        jobs.push_back(j);
    }
    // The directories of the paths kept below DIR, for the files converted.
    std::set<std::string> made;
    for (const job &j : jobs) {
        const std::string &out = j.out.shown;
        const size_t slash = out.rfind('/');
        if (slash == std::string::npos || slash <= opts.out_dir.size()) {
            continue;
        }
        const std::string dir = out.substr(0, slash);
        if (made.insert(dir).second && !make_directories(dir)) {
            report_directory_failure(dir);
            return kExitFailed;
        }
    }
    const int status = run_jobs(m, opts, jobs, true, skips);
    return status == kExitOk && list.unreadable ? kExitFailed : status;
}

}  // namespace

int run_convert(const twhost::module &m, const options &opts,
                const std::vector<std::string> &args) {
    const char *usage = nullptr;
    if (opts.out_dir == "-") {
        usage =
            "-o - names no directory: standard output takes one file, as 'bmpread convert "
            "IN -' (a directory named '-' is -o ./-)";
    } else if (opts.out_dir.empty() && (opts.recursive || !opts.files_from.empty())) {
        usage = "-r and --files-from convert into a directory: add -o DIR";
    } else if (opts.null_separated && opts.files_from.empty()) {
        usage = "-0 is for the names of --files-from";
    }
    if (usage != nullptr) {
        std::fprintf(stderr, "bmpread: %s\nTry 'bmpread --help'.\n", usage);
        return kExitUsage;
    }
    if (!opts.out_dir.empty()) {
        if (args.empty() && opts.files_from.empty()) {
            std::fprintf(stderr, "bmpread: convert -o %s needs files to convert\n",
                         opts.out_dir.c_str());
            return kExitUsage;
        }
        return convert_batch(m, opts, args);
    }
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "bmpread: convert takes IN.bmp OUT.png, or -o OUTDIR FILE...\n"
                     "Try 'bmpread --help'.\n");
        return kExitUsage;
    }
    if (args[0] != "-" && args[1] != "-" && same_file(args[0], args[1])) {
        report_failure(args[1], "is the same file as the input " + args[0] +
                                    ", which it would "
                                    "overwrite");
        return kExitUsage;
    }
    job j{args[0], {}};
    std::string why;
    const resolved r = resolve_output(args[0], args[1], opts.format, j.out, why);
    if (r != resolved::ok) {
        report_failure(args[1], why);
        return r == resolved::bad_name ? kExitUsage : kExitFailed;
    }
    if (overwrites_an_input(j.out, {args[0]})) {
        return kExitUsage;
    }
    // Image data would garble the terminal, as compressors judge it too.
    if (j.out.standard_output && !opts.force && stdout_is_terminal()) {
        report_failure(args[1],
                       "standard output is a terminal, where image data is not written; "
                       "redirect it, or add --force");
        return kExitUsage;
    }
    if (skipped(opts, j)) {
        return kExitOk;
    }
    return run_jobs(m, opts, {j}, false);
}

}  // namespace bmpread
