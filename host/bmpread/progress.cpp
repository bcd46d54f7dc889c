#include "progress.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace bmpread {

namespace {

volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_interrupt(int) {
    g_cancel = 1;
}

// Tests cancel a conversion at a known point: BMPREAD_TEST_CANCEL_AT=P sends
// the program SIGINT at the first progress report of P percent or more, so
// the whole path of a real Ctrl-C runs.
int cancel_at_percent() {
    const char *value = std::getenv("BMPREAD_TEST_CANCEL_AT");
    return value != nullptr ? std::atoi(value) : -1;
}

}  // namespace

void install_cancel_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool cancel_requested() {
    return g_cancel != 0;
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
    last_percent_ = -1;
}

bool conversion_progress::report(int percent) {
    static const int kCancelAt = cancel_at_percent();
    if (kCancelAt >= 0 && percent >= kCancelAt) {
        std::raise(SIGINT);
    }
    if (cancel_requested()) {
        return false;
    }
    if (bar_ != nullptr) {
        bar_->show(label_, percent);
    }
    return true;
}

}  // namespace bmpread
