// Ctrl-C, Ctrl-Break and the console's other events on Windows. The system
// calls the handler on a thread of its own, so it can do what it needs.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "output_file.h"
#include "progress.h"

namespace bmpread {

namespace {

std::atomic<bool> g_cancel{false};

// The exit status of a program that a console event ended.
constexpr UINT kControlCExit = 0xC000013Au;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT && !g_cancel.exchange(true)) {
        return TRUE;  // the conversions stop and remove their files
    }
    remove_pending_files();
    ExitProcess(kControlCExit);
}

// Tests stop a conversion at a known point: BMPREAD_TEST_CANCEL_AT=P hands
// the console handler a Ctrl-C at the first progress report of P percent or
// more, as the system would; BMPREAD_TEST_SIGNALS names the events sent
// there instead, in order: "INT,INT", "BREAK", "CLOSE".
int cancel_at_percent() {
    const char *value = std::getenv("BMPREAD_TEST_CANCEL_AT");
    return value != nullptr ? std::atoi(value) : -1;
}

void send_test_events() {
    static std::atomic<bool> sent{false};
    if (sent.exchange(true)) {
        return;
    }
    const char *value = std::getenv("BMPREAD_TEST_SIGNALS");
    std::string names = value != nullptr ? value : "INT";
    const std::pair<const char *, DWORD> known[] = {
        {"INT", CTRL_C_EVENT}, {"BREAK", CTRL_BREAK_EVENT}, {"CLOSE", CTRL_CLOSE_EVENT}};
    size_t start = 0;
    while (start <= names.size()) {
        const size_t comma = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, comma - start);
        for (const auto &[n, event] : known) {
            if (name == n) {
                on_console_event(event);
            }
        }
        start = comma + 1;
    }
}

}  // namespace

void install_cancel_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool cancel_requested() {
    return g_cancel.load();
}

void test_cancel_point(int percent) {
    static const int kCancelAt = cancel_at_percent();
    if (kCancelAt >= 0 && percent >= kCancelAt) {
        send_test_events();
    }
}

}  // namespace bmpread
