// Ctrl-C and the progress bar: the module's progress procedure is where a
// cancel takes effect.
#ifndef BMPREAD_PROGRESS_H
#define BMPREAD_PROGRESS_H

#include <mutex>
#include <string>

#include "twdl_host.h"

namespace bmpread {

// Makes Ctrl-C (SIGINT) ask every running conversion to stop; a second
// Ctrl-C ends the program at once.
void install_cancel_handler();
bool cancel_requested();

// A bar on stderr, drawn only when enabled (stderr is a terminal and not
// silenced). Thread-safe: batch workers share one bar counting files.
class progress_bar {
  public:
    explicit progress_bar(bool enabled) : enabled_(enabled) {}
    void show(const std::string &label, int percent);
    void clear();

  private:
    bool enabled_;
    std::mutex mutex_;
    int last_percent_ = -1;
    std::string last_label_;
};

// The progress procedure of one conversion: reports to the bar, when it
// draws percentages, and answers a cancel.
class conversion_progress : public twhost::progress {
  public:
    conversion_progress(progress_bar *bar, std::string label)
        : bar_(bar), label_(std::move(label)) {}
    bool report(int percent) override;

  private:
    progress_bar *bar_;
    std::string label_;
};

}  // namespace bmpread

#endif
