// Ctrl-C, Ctrl-Break and the console's other events on Windows. The system
// calls the handler on a thread of its own, so it can do what it needs.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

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

}  // namespace

void send_test_cancel(const std::string &name) {
    const std::pair<const char *, DWORD> known[] = {
        {"INT", CTRL_C_EVENT}, {"BREAK", CTRL_BREAK_EVENT}, {"CLOSE", CTRL_CLOSE_EVENT}};
    for (const auto &[n, event] : known) {
        if (name == n) {
            on_console_event(event);
        }
    }
}

void install_cancel_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool cancel_requested() {
    return g_cancel.load();
}

}  // namespace bmpread
