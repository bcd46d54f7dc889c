#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system.h"

namespace bmpread {

// Tests stop a conversion at a known point: BMPREAD_TEST_CANCEL_AT=P sends,
// at the first progress report of P percent or more, the cancels that
// BMPREAD_TEST_SIGNALS names, in order ("INT,INT", "TERM"; "INT" when
// unset), so that the whole path of a real Ctrl-C runs.
void test_cancel_point(int percent) {
    static const int kCancelAt = [] {
        const char *value = std::getenv("BMPREAD_TEST_CANCEL_AT");
        return value != nullptr ? std::atoi(value) : -1;
    }();
    static std::atomic<bool> sent{false};
    if (kCancelAt < 0 || percent < kCancelAt || sent.exchange(true)) {
        return;
    }
    const char *value = std::getenv("BMPREAD_TEST_SIGNALS");
    const std::string names = value != nullptr ? value : "INT";
    size_t start = 0;
    while (start <= names.size()) {
        const size_t comma = std::min(names.find(',', start), names.size());
        send_test_cancel(names.substr(start, comma - start));
        start = comma + 1;
    }
}

namespace {

constexpr int kBarMost = 30;   // the bar's cells on a wide terminal
constexpr int kBarLeast = 10;  // fewer would not show progress
constexpr int kLabelLeast = 8;
constexpr int kUnknownColumns = 80;  // a terminal that does not tell its width

// The label as it may be shown: control characters (a file name may hold
// any) become '?', so that nothing but the bar moves the cursor.
struct shown_text {
    std::string text;
    std::vector<size_t> ends;  // byte offset after each character
    std::vector<int> columns;  // columns up to and including each character
};

shown_text shown(const std::string &label) {
    shown_text t;
    int columns = 0;
    for (size_t i = 0; i < label.size();) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        size_t n = 1;
        if (c >= 0xc0) {
            // A sequence's continuation bytes; a character outside ASCII is
            // counted as two columns, as wide (CJK) characters take.
            while (i + n < label.size() &&
                   (static_cast<unsigned char>(label[i + n]) & 0xc0) == 0x80) {
                ++n;
            }
        }
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xc0)) {
            t.text += '?';
            columns += 1;
        } else {
            t.text.append(label, i, n);
            columns += c < 0x80 ? 1 : 2;
        }
        i += n;
        t.ends.push_back(t.text.size());
        t.columns.push_back(columns);
    }
    return t;
}

// The label cut to `room` columns, "..." marking the cut.
std::string fitted(const shown_text &t, int room) {
    if (t.columns.empty() || t.columns.back() <= room) {
        return t.text;
    }
    if (room < 3) {
        return "";
    }
    size_t keep = 0;
    for (size_t i = 0; i < t.columns.size() && t.columns[i] <= room - 3; ++i) {
        keep = t.ends[i];
    }
    return t.text.substr(0, keep) + "...";
}

// The line drawn at a width: "[####    ]  42% LABEL" in the columns but the
// last (writing there leaves some terminals at the start of the next line),
// the bar narrower and then the label cut as the width shrinks; below room
// for a usable bar the percentage and what fits of the label; below that
// nothing.
std::string progress_line(const std::string &label, int percent, int terminal) {
    const int usable = (terminal > 0 ? terminal : kUnknownColumns) - 1;
    const shown_text t = shown(label);
    const int label_columns = t.columns.empty() ? 0 : t.columns.back();
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", std::clamp(percent, 0, 100));
    // "[" bar "] " number " " label
    const int around = 1 + 2 + 4 + 1;
    if (usable >= around + kBarLeast + std::min(label_columns, kLabelLeast)) {
        const int cells = std::clamp(usable - around - label_columns, kBarLeast, kBarMost);
        const int filled = std::clamp(percent, 0, 100) * cells / 100;
        return "[" + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), ' ') +
               "] " + number + " " + fitted(t, usable - around - cells);
    }
    if (usable >= 4) {
        const std::string rest = fitted(t, usable - 5);
        return rest.empty() ? std::string(number) : std::string(number) + " " + rest;
    }
    return "";
}

}  // namespace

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
    // The width is asked at each redraw: a resized terminal is followed.
    const std::string line = progress_line(label, percent, terminal_columns());
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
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
    last_percent_ = -1;
}

batch_progress::batch_progress(progress_bar *bar, size_t files)
    : bar_(bar), weight_(files, 1), percent_(files, 0), total_(files) {}

void batch_progress::set_weight(size_t file, uint64_t weight) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total_ - weight_[file] + weight;
    done_ += (static_cast<long double>(weight) - static_cast<long double>(weight_[file])) *
             percent_[file];
    weight_[file] = weight;
}

void batch_progress::update(size_t file, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_percent(file, std::clamp(percent, 0, 100));
    show();
}

void batch_progress::finished(size_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_percent(file, 100);
    ++finished_;
    show();
}

void batch_progress::set_percent(size_t file, int percent) {
    done_ += static_cast<long double>(weight_[file]) * (percent - percent_[file]);
    percent_[file] = percent;
}

void batch_progress::show() {
    // Without a bar nothing is drawn, and nothing need be worked out.
    if (bar_ == nullptr || !bar_->enabled()) {
        return;
    }
    const int percent = total_ == 0 ? 100 : int(done_ / static_cast<long double>(total_));
    bar_->show(std::to_string(finished_) + "/" + std::to_string(weight_.size()) + " files",
               percent);
}

bool conversion_progress::report(int percent) {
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
