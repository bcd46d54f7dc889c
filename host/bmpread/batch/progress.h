// Ctrl-C and the progress bar: the module's progress procedure is where a
// cancel takes effect.
#ifndef BMPREAD_PROGRESS_H
#define BMPREAD_PROGRESS_H

#include <mutex>
#include <string>
#include <vector>

#include "twdl_host.h"

namespace bmpread {

// Makes Ctrl-C (SIGINT) ask every running conversion to stop. A second
// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT end the program at once, after removing
// its pending temporary files; on Windows a second Ctrl-C, Ctrl-Break and the
// console's close, logoff and shutdown events do.
void install_cancel_handler();
bool cancel_requested();
// Where tests stop a conversion at a known point (BMPREAD_TEST_CANCEL_AT):
// called with each progress report.
void test_cancel_point(int percent);
// Delivers a test's cancel by its name ("INT", "TERM", "BREAK"...) as the
// system would; a name the platform has no such event for is ignored. The
// platform's: cancel_posix.cpp, cancel_win32.cpp.
void send_test_cancel(const std::string &name);

// A bar on stderr, drawn only when enabled (stderr is a terminal and not
// silenced). Thread-safe: batch workers share one bar counting files.
class progress_bar {
  public:
    explicit progress_bar(bool enabled) : enabled_(enabled) {}
    void show(const std::string &label, int percent);
    void clear();
    bool enabled() const { return enabled_; }

  private:
    bool enabled_;
    std::mutex mutex_;
    int last_percent_ = -1;
    std::string last_label_;
};

// The progress of a batch: each file's share is its weight (its size), so
// the bar moves from the first row of the first file.
class batch_progress {
  public:
    batch_progress(progress_bar *bar, size_t files);
    void set_weight(size_t file, uint64_t weight);
    void update(size_t file, int percent);
    void finished(size_t file);

  private:
    void set_percent(size_t file, int percent);
    void show();

    progress_bar *bar_;
    std::mutex mutex_;
    std::vector<uint64_t> weight_;
    std::vector<int> percent_;
    // The sum of weight times percent over the files, kept as they change:
    // a batch of thousands of small files reports often.
    long double done_ = 0;
    uint64_t total_ = 0;
    size_t finished_ = 0;
};

// The progress procedure of one conversion: reports to the bar of a single
// file or to the batch, and answers a cancel.
class conversion_progress : public twhost::progress {
  public:
    conversion_progress(progress_bar *bar, std::string label, batch_progress *batch = nullptr,
                        size_t file = 0)
        : bar_(bar), label_(std::move(label)), batch_(batch), file_(file) {}
    bool report(int percent) override;

  private:
    progress_bar *bar_;
    std::string label_;
    batch_progress *batch_;
    size_t file_;
};

}  // namespace bmpread

#endif
