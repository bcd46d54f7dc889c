// Ctrl-C and the other signals on POSIX systems.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "output_file.h"
#include "progress.h"

namespace bmpread {

namespace {

// Set by the first SIGINT and read through cancel_requested(). This is the type that a signal
// handler may write while the code it interrupted reads it.
volatile std::sig_atomic_t g_cancel = 0;

// Ends the program as the signal would, without leaving temporary files.
void end_by_signal(int sig) {
    remove_pending_files();
    // The default action has to be back before the raise, or the signal would run this handler
    // again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void on_interrupt(int sig) {
    if (g_cancel != 0) {
        // The first SIGINT only asks for a stop; a second one ends the program without waiting for
        // it.
        end_by_signal(sig);
        return;
    }
    g_cancel = 1;
}

extern "C" void on_termination(int sig) {
    end_by_signal(sig);
}

// Tests stop a conversion at a known point: BMPREAD_TEST_CANCEL_AT=P sends
// the program SIGINT at the first progress report of P percent or more, so
// the whole path of a real Ctrl-C runs. BMPREAD_TEST_SIGNALS names the
// signals sent there instead, in order: "INT,INT", "TERM", "KILL"...
int cancel_at_percent() {
    const char *value = std::getenv("BMPREAD_TEST_CANCEL_AT");
    return value != nullptr ? std::atoi(value) : -1;
}

void send_test_signals() {
    static std::atomic<bool> sent{false};
    if (sent.exchange(true)) {
        return;
    }
    const char *value = std::getenv("BMPREAD_TEST_SIGNALS");
    std::string names = value != nullptr ? value : "INT";
    const std::pair<const char *, int> known[] = {
        {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}};
    size_t start = 0;
    while (start <= names.size()) {
        const size_t comma = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, comma - start);
        for (const auto &[n, sig] : known) {
            if (name == n) {
                std::raise(sig);
            }
        }
        start = comma + 1;
    }
}

}  // namespace

void install_cancel_handler() {
    // Zeroed flags leave SA_RESTART off.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_termination;
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(sig, &action, nullptr);
    }
}

bool cancel_requested() {
    return g_cancel != 0;
}

void test_cancel_point(int percent) {
    static const int kCancelAt = cancel_at_percent();
    if (kCancelAt >= 0 && percent >= kCancelAt) {
        send_test_signals();
    }
}

}  // namespace bmpread
