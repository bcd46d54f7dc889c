// bmpread convert: BMP to PNG or Netpbm, one file or a batch on worker
// threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "commands.h"
#include "netpbm_output.h"
#include "output_file.h"
#include "png_writer.h"
#include "progress.h"
#include "system.h"

namespace bmpread {

namespace {

struct job {
    std::string in;
    output_target out;
    uint64_t weight = 1;  // the input's size: its share of a batch's progress
};

// Writes one image's rows in the output's format.
class image_writer {
  public:
    // Fills exactly one of the two optionals, which is why write_row and finish can take a missing
    // png_ to mean that pnm_ is set. The width and height come from the row reader and not from
    // info, because a request may select part of the image.
    image_writer(output_format format, std::FILE *file, const twhost::image_info &info,
                 int32_t width, int32_t height, const png_deflate_settings &png) {
        if (format == output_format::png) {
            png_.emplace(file, info, width, height, png);
        } else {
            pnm_.emplace(file, format, info, width, height);
        }
    }
    void write_row(const uint8_t *row) {
        if (png_) {
            png_->write_row(row);
        } else {
            pnm_->write_row(row);
        }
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
    twhost::image img(m, input_source(j.in, opts), 0, opts.request.max_memory);
    // The image and the reader are set up before the output_file, so an input that fails in either
    // of them throws before the output is touched.
    twhost::row_reader reader(img, opts.request, report);
    output_file output(j.out);
    try {
        image_writer writer(j.out.format, output.file(), img.info(), reader.width(), reader.rows(),
                            png);
        while (const uint8_t *row = reader.next()) {
            writer.write_row(row);
        }
        writer.finish();
    } catch (const twhost::cancelled &) {
        // Cancelling passes through unchanged, because run_jobs has to tell it from a failed file.
        throw;
    } catch (const std::exception &e) {
        throw twhost::error(output.describe_failure(e.what()));
    }
    // A Ctrl-C that arrives after the last row still counts: leaving by this exception skips the
    // commit.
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
    }
    // With --partial the reader can end early and keep the reason in failure(). The output is
    // already committed and stays, but the false makes run_jobs count the file as failed, so the
    // exit status is still 1.
    if (!reader.failure().empty()) {
        bar.clear();
        report_failure(j.in, reader.failure() + " " + j.out.shown +
                                 " has what the file holds, missing rows as index 0 or black "
                                 "(--partial)");
        return false;
    }
    return true;
}

uint64_t input_weight(const std::string &in) {
    const uint64_t size = in != "-" ? file_size(in) : 0;
    // Standard input and a size of 0 weigh 1, so that the job still has a share of the progress.
    return size > 0 ? size : 1;
}

// Refuses an output that is also an input: it would be destroyed.
bool overwrites_an_input(const output_target &out, const std::vector<std::string> &inputs) {
    // An output that does not exist yet cannot be one of the inputs, and standard output has no
    // path to compare.
    if (out.standard_output || !out.exists) {
        return false;
    }
    for (const std::string &in : inputs) {
        if (in != "-" && same_file(in, out.path)) {
            report_failure(out.shown, "is the same file as the input " + in +
                                          ", which it would "
                                          "overwrite");
            return true;
        }
    }
    return false;
}

// Runs the jobs on up to opts.jobs workers. Each failure is reported by the
// worker that met it, with the text the module left on that thread.
int run_jobs(const twhost::module &m, const options &opts, const std::vector<job> &jobs,
             bool summary) {
    const bool terminal = !opts.quiet && stderr_is_terminal();
    progress_bar bar(terminal);
    batch_progress overall(&bar, jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        overall.set_weight(i, jobs[i].weight);
    }
    // A single file drives the bar itself. In a batch each job reports to overall under its own
    // index, and overall draws the common bar.
    const bool per_file_bar = jobs.size() == 1;
    // There are never more workers than jobs: --jobs 8 with 3 files gives 3.
    const size_t threads = std::min<size_t>(size_t(std::max(opts.jobs, 1)), jobs.size());
    // Unless told, the files converted at once share the cores for compression.
    png_deflate_settings png;
    png.level = opts.level;
    // With 16 cores and 4 workers each PNG gets 16 / 4 = 4 threads. With 2 cores and 4 workers the
    // division gives 0, which the clamp raises to 1. The inner max keeps an empty job list from
    // dividing by zero.
    png.threads =
        opts.threads > 0
            ? opts.threads
            : std::clamp(available_cores() / int(std::max<size_t>(threads, 1)), 1, kMaxPngThreads);
    std::atomic<size_t> next{0};
    std::atomic<size_t> converted{0}, failed{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        while (!cancel_requested()) {
            // The atomic increment hands each index to one worker, so no file is converted twice.
            // Indexes past the end just end the loop.
            const size_t i = next++;
            if (i >= jobs.size()) {
                break;
            }
            const job &j = jobs[i];
            conversion_progress report(per_file_bar ? &bar : nullptr, base_name(j.in),
                                       per_file_bar ? nullptr : &overall, i);
            try {
                if (convert_file(m, opts, j, png, &report, bar)) {
                    ++converted;
                } else {
                    ++failed;
                }
            } catch (const twhost::cancelled &) {
                // This ends the current worker only; the others leave through their own look at
                // cancel_requested() or their own exception. The flag is for the exit status after
                // the join.
                stopped = true;
                break;
            } catch (const twhost::limit_exceeded &e) {
                // The handler for limits stands before the general one, since limit_exceeded is a
                // std::exception too and would lose the hint about its option there. The bar is
                // cleared first so that the message does not land on it.
                bar.clear();
                report_failure(j.in, limit_text(e));
                ++failed;
            } catch (const std::exception &e) {
                bar.clear();
                report_failure(j.in, e.what());
                ++failed;
            }
            // A failed file is finished as well, otherwise its share of the progress would stay
            // open.
            if (!per_file_bar) {
                overall.finished(i);
            }
        }
    };
    std::vector<std::thread> workers;
    // Counting starts at 1 because the calling thread is a worker too. With one job no thread is
    // started.
    for (size_t t = 1; t < threads; ++t) {
        // A thread the system cannot start lowers the parallelism.
        try {
            workers.emplace_back(work);
        } catch (const std::exception &) {
            // The workers already running and the calling thread share out the remaining jobs, so
            // nothing is skipped.
            break;
        }
    }
    work();
    // The workers use this function's locals by reference, and destroying a thread that was not
    // joined would end the program.
    for (std::thread &w : workers) {
        w.join();
    }
    bar.clear();
    // Cancelling outranks failures: the status is 130 even when some files failed before it, and
    // no summary is printed.
    if (stopped || cancel_requested()) {
        std::fprintf(stderr, "bmpread: cancelled\n");
        return kExitCancelled;
    }
    if (summary) {
        std::printf("converted %zu of %zu files, %zu failed\n", converted.load(), jobs.size(),
                    failed.load());
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

// Works in passes over all the inputs: first the names are checked against each other, then the
// directory is made and the outputs are resolved, and only then does a conversion start. A clash
// at the last file therefore stops the batch before the first one is written.
int convert_batch(const twhost::module &m, const options &opts,
                  const std::vector<std::string> &args) {
    std::vector<job> jobs;
    std::map<std::string, std::string> taken;  // output name -> input
    for (const std::string &in : args) {
        if (in == "-") {
            report_failure(in,
                           "standard input has no name to convert to in a batch; use "
                           "'bmpread convert - OUT'");
            return kExitUsage;
        }
        const std::string name = png_name(in);
        // emplace leaves an entry that is already there alone, so on a clash it->second is the
        // earlier input, which the message names.
        auto [it, fresh] = taken.emplace(name, in);
        if (!fresh) {
            report_failure(in, "converts to the same " + name + " as " + it->second);
            return kExitUsage;
        }
    }
    // Nothing is created before the batch is known to be sound.
    if (!make_directories(opts.out_dir)) {
        report_failure(opts.out_dir, std::strerror(errno));
        return kExitFailed;
    }
    for (const std::string &in : args) {
        job j{in, output_target{}, input_weight(in)};
        std::string why;
        if (resolve_output(in, opts.out_dir + "/" + png_name(in), j.out, why) != resolved::ok) {
            report_failure(opts.out_dir + "/" + png_name(in), why);
            return kExitFailed;
        }
        // Compared with all the inputs and not just its own, since writing this output could
        // destroy a file that a later job still has to read.
        if (overwrites_an_input(j.out, args)) {
            return kExitFailed;
        }
        jobs.push_back(j);
    }
    return run_jobs(m, opts, jobs, true);
}

}  // namespace

int run_convert(const twhost::module &m, const options &opts,
                const std::vector<std::string> &args) {
    if (!opts.out_dir.empty()) {
        if (args.empty()) {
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
    // Compares the names as typed. The later check uses the path that resolve_output settled on,
    // which differs when OUT is a directory.
    if (args[0] != "-" && args[1] != "-" && same_file(args[0], args[1])) {
        report_failure(args[1], "is the same file as the input " + args[0] +
                                    ", which it would "
                                    "overwrite");
        return kExitUsage;
    }
    // The weight does not matter for a single job, as its progress does not go through overall.
    job j{args[0], {}, 1};
    std::string why;
    const resolved r = resolve_output(args[0], args[1], j.out, why);
    if (r != resolved::ok) {
        report_failure(args[1], why);
        // A name that cannot be used is a mistake on the command line and gives 2; other refusals
        // count as a failed conversion and give 1.
        return r == resolved::bad_name ? kExitUsage : kExitFailed;
    }
    if (overwrites_an_input(j.out, {args[0]})) {
        return kExitUsage;
    }
    return run_jobs(m, opts, {j}, false);
}

}  // namespace bmpread
