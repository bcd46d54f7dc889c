/*
 * Turns progress reports into one redrawn line on stderr, and into the answer whether a conversion
 * should go on. conversion_progress::report goes to a batch_progress, which merges the files'
 * percentages by weight, or straight to a progress_bar. Each of those two guards its state with
 * its own mutex, the batch's being held while the bar's is taken.
 */
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bmpread {

// Tests stop a conversion at a known point: BMPREAD_TEST_CANCEL_AT=P sends,
// at the first progress report of P percent or more, the cancels that
// BMPREAD_TEST_SIGNALS names, in order ("INT,INT", "TERM"; "INT" when
// unset), so that the whole path of a real Ctrl-C runs.
void test_cancel_point(int percent) {
    // Read once, at the first call. Text that is no number gives 0, which fires at the first
    // report.
    static const int kCancelAt = [] {
        const char *value = std::getenv("BMPREAD_TEST_CANCEL_AT");
        return value != nullptr ? std::atoi(value) : -1;
    }();
    static std::atomic<bool> sent{false};
    // The exchange stands last, so the flag is set only once the threshold is reached, and just
    // one thread finds it unset.
    if (kCancelAt < 0 || percent < kCancelAt || sent.exchange(true)) {
        return;
    }
    const char *value = std::getenv("BMPREAD_TEST_SIGNALS");
    const std::string names = value != nullptr ? value : "INT";
    size_t start = 0;
    while (start <= names.size()) {
        // For "INT,TERM" the comma is at 3, then the missing one is cut to 8, the length; start
        // becomes 9 and the loop ends.
        const size_t comma = std::min(names.find(',', start), names.size());
        send_test_cancel(names.substr(start, comma - start));
        start = comma + 1;
    }
}

void progress_bar::show(const std::string &label, int percent) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (percent == last_percent_ && label == last_label_) {
        return;
    }
    last_percent_ = percent;
    last_label_ = label;
    constexpr int kWidth = 30;
    // 50 percent gives 15 marks and 15 spaces. The closing escape sequence erases what a longer
    // earlier label left behind.
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %s\033[K", filled, "##############################",
                 kWidth - filled, "", percent, label.c_str());
    std::fflush(stderr);
}

void progress_bar::clear() {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_percent_ >= 0) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    // Forgets the last report, so the next show draws even if nothing changed.
    last_percent_ = -1;
}

// Each file weighs 1 until set_weight, so the total starts as the number of files.
batch_progress::batch_progress(progress_bar *bar, size_t files)
    : bar_(bar), weight_(files, 1), percent_(files, 0), total_(files) {}

void batch_progress::set_weight(size_t file, uint64_t weight) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total_ - weight_[file] + weight;
    weight_[file] = weight;
}

void batch_progress::update(size_t file, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    percent_[file] = std::clamp(percent, 0, 100);
    show();
}

void batch_progress::finished(size_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    percent_[file] = 100;
    ++finished_;
    show();
}

// Expects the caller to hold mutex_. Weights 1 and 3 at 100 and 50 percent give 250 / 4, shown as
// 62.
void batch_progress::show() {
    long double done = 0;
    for (size_t i = 0; i < weight_.size(); ++i) {
        done += static_cast<long double>(weight_[i]) * percent_[i];
    }
    // With no weight at all the division is skipped and the batch counts as done.
    const int percent = total_ == 0 ? 100 : int(done / static_cast<long double>(total_));
    bar_->show(std::to_string(finished_) + "/" + std::to_string(weight_.size()) + " files",
               percent);
}

bool conversion_progress::report(int percent) {
    // Comes before the cancel check, so that a cancel sent here can already stop this report.
    test_cancel_point(percent);
    if (cancel_requested()) {
        return false;
    }
    if (batch_ != nullptr) {
        batch_->update(file_, percent);
    } else if (bar_ != nullptr) {
        bar_->show(label_, percent);
    }
    return true;
}

}  // namespace bmpread
