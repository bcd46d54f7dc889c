// bmpread convert: BMP to PNG, one file or a batch on worker threads.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "commands.h"
#include "png_output.h"
#include "progress.h"

namespace bmpread {

namespace {

std::string reason() {
    return std::strerror(errno);
}

mode_t file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// The output is written under a hidden name beside its final place and
// renamed over it only when complete: a failure or a cancel leaves no file,
// and never replaces an existing one with a broken one.
class pending_output {
  public:
    explicit pending_output(const std::string &path) : path_(path) {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temp_ = dir + "." + base + ".XXXXXX";
        const int fd = mkstemp(temp_.data());
        if (fd < 0) {
            throw twhost::error("cannot create a file beside " + path + ": " + reason());
        }
        fchmod(fd, file_mode());
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            close(fd);
            unlink(temp_.c_str());
            throw twhost::error("cannot write " + path + ": " + reason());
        }
    }
    ~pending_output() {
        if (file_ != nullptr) {
            std::fclose(file_);
            unlink(temp_.c_str());
        }
    }
    pending_output(const pending_output &) = delete;
    pending_output &operator=(const pending_output &) = delete;

    std::FILE *file() const { return file_; }

    void commit() {
        std::string why;
        if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
            why = reason();
        }
        if (std::fclose(file_) != 0 && why.empty()) {
            why = reason();
        }
        file_ = nullptr;
        if (why.empty() && std::rename(temp_.c_str(), path_.c_str()) != 0) {
            why = reason();
        }
        if (!why.empty()) {
            unlink(temp_.c_str());
            throw twhost::error("cannot write " + path_ + ": " + why);
        }
    }

  private:
    std::string path_;
    std::string temp_;
    std::FILE *file_ = nullptr;
};

void convert_file(const twhost::module &m, const std::string &in, const std::string &out,
                  const twhost::read_request &request, twhost::progress *report) {
    twhost::image img(m, std::make_shared<twhost::file_source>(in));
    twhost::row_reader reader(img, request, report);
    pending_output output(out);
    {
        png_output png(output.file(), img.info(), reader.width(), reader.rows());
        while (const uint8_t *row = reader.next()) {
            png.write_row(row);
        }
        png.finish();
    }
    if (cancel_requested()) {
        throw twhost::cancelled();
    }
    output.commit();
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string png_name(const std::string &path) {
    std::string name = base_name(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return name + ".png";
}

struct job {
    std::string in;
    std::string out;
};

// Runs the jobs on up to `threads` workers. Each failure is reported by the
// worker that met it, with the text the module left on that thread.
int run_jobs(const twhost::module &m, const options &opts, const std::vector<job> &jobs,
             bool summary) {
    const bool terminal = !opts.quiet && isatty(STDERR_FILENO);
    progress_bar bar(terminal);
    const bool per_file_bar = jobs.size() == 1;
    std::atomic<size_t> next{0};
    std::atomic<size_t> converted{0}, failed{0}, finished{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        while (!cancel_requested()) {
            const size_t i = next++;
            if (i >= jobs.size()) {
                break;
            }
            const job &j = jobs[i];
            conversion_progress report(per_file_bar ? &bar : nullptr, base_name(j.in));
            try {
                convert_file(m, j.in, j.out, opts.request, &report);
                ++converted;
            } catch (const twhost::cancelled &) {
                stopped = true;
                break;
            } catch (const std::exception &e) {
                bar.clear();
                report_failure(j.in, e.what());
                ++failed;
            }
            const size_t done = ++finished;
            if (!per_file_bar) {
                bar.show(std::to_string(done) + "/" + std::to_string(jobs.size()) + " files",
                         int(done * 100 / jobs.size()));
            }
        }
    };
    const size_t threads = std::min<size_t>(size_t(std::max(opts.jobs, 1)), jobs.size());
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread &w : workers) {
        w.join();
    }
    bar.clear();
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

}  // namespace

int run_convert(const twhost::module &m, const options &opts,
                const std::vector<std::string> &args) {
    std::vector<job> jobs;
    if (opts.out_dir.empty()) {
        if (args.size() != 2) {
            std::fprintf(stderr,
                         "bmpread: convert takes IN.bmp OUT.png, or -o OUTDIR FILE...\n"
                         "Try 'bmpread --help'.\n");
            return kExitUsage;
        }
        jobs.push_back({args[0], args[1]});
        return run_jobs(m, opts, jobs, false);
    }
    if (args.empty()) {
        std::fprintf(stderr, "bmpread: convert -o %s needs files to convert\n",
                     opts.out_dir.c_str());
        return kExitUsage;
    }
    if (mkdir(opts.out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        report_failure(opts.out_dir, reason());
        return kExitFailed;
    }
    std::map<std::string, std::string> taken;  // output name -> input
    for (const std::string &in : args) {
        const std::string name = png_name(in);
        auto [it, fresh] = taken.emplace(name, in);
        if (!fresh) {
            report_failure(in, "converts to the same " + name + " as " + it->second);
            return kExitUsage;
        }
        jobs.push_back({in, opts.out_dir + "/" + name});
    }
    return run_jobs(m, opts, jobs, true);
}

}  // namespace bmpread
