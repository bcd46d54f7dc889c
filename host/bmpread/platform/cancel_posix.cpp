// Ctrl-C and the other signals on POSIX systems.
#include <csignal>
#include <string>
#include <utility>

#include "output_file.h"
#include "progress.h"

namespace bmpread {

namespace {

volatile std::sig_atomic_t g_cancel = 0;

// Ends the program as the signal would, without leaving temporary files.
void end_by_signal(int sig) {
    remove_pending_files();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void on_interrupt(int sig) {
    if (g_cancel != 0) {
        end_by_signal(sig);
        return;
    }
    g_cancel = 1;
}

extern "C" void on_termination(int sig) {
    end_by_signal(sig);
}

}  // namespace

void send_test_cancel(const std::string &name) {
    // STOP lets a test act at a known point of a conversion, then continue it.
    const std::pair<const char *, int> known[] = {{"INT", SIGINT},   {"TERM", SIGTERM},
                                                  {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
                                                  {"KILL", SIGKILL}, {"STOP", SIGSTOP}};
    for (const auto &[n, sig] : known) {
        if (name == n) {
            std::raise(sig);
        }
    }
}

void install_cancel_handler() {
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

}  // namespace bmpread
