/*
 * Answers the program's questions about arguments, environment, consoles, cores, files and
 * standard input with Win32 calls, turning text between UTF-8 and the system's UTF-16 on the way.
 * program_arguments also switches the standard streams to binary and the console to UTF-8, so it
 * has to run before image data is read or written.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "system.h"
#include "utf16_win32.h"

namespace bmpread {

using twhost::detail::to_utf16;
using twhost::detail::to_utf8;

std::vector<std::string> program_arguments(int argc, char **argv) {
    // Bytes, not text, on the standard streams: a PNG written to standard
    // output, a BMP read from standard input.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Messages and names are UTF-8; a console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Without the wide command line, the arguments are taken as the C runtime gave them.
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(to_utf8(wide[i], wcslen(wide[i])));
    }
    // The array is a single block that the caller of CommandLineToArgvW has to free.
    LocalFree(wide);
    return args;
}

bool environment_variable(const char *name, std::string &value) {
    std::wstring wide_name;
    to_utf16(name, wide_name);
    // Asked without a buffer, the call gives the size with the terminator: 1 for an empty value, 0
    // for a variable that is not set.
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) {
        return false;
    }
    std::wstring text(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), &text[0], n);
    // On success the length comes without the terminator, so it is below n. If the value grew
    // between the two calls, the needed size comes back instead and the value is left empty.
    value = got < n ? to_utf8(text.data(), got) : std::string();
    return true;
}

bool stderr_is_terminal() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for files and pipes, which tells them from a console.
    if (err == nullptr || err == INVALID_HANDLE_VALUE || GetConsoleMode(err, &mode) == 0) {
        return false;
    }
    // The bar redraws its line with terminal sequences, which consoles
    // since Windows 10 take once asked to.
    SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) {
        return 0;
    }
    // Both edges are inside the window: 0 to 119 is 120 columns.
    return int(info.srWindow.Right) - int(info.srWindow.Left) + 1;
}

bool stdout_is_terminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0;
}

int available_cores() {
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
        // Each step clears the lowest set bit, so the loop runs once per permitted core: 1011 in
        // binary takes three.
        for (; process != 0; process &= process - 1) {
            ++count;
        }
    }
    return count > 0 ? count : int(std::max(1u, std::thread::hardware_concurrency()));
}

uint64_t file_size(const std::string &path) {
    std::wstring wide;
    if (!to_utf16(path, wide)) {
        return 0;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) == 0 ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    // Widened before the shift, as the high half is 32 bits itself.
    return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::string base_name(const std::string &path) {
    const size_t separator = path.find_last_of("/\\:");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

int64_t read_stdin(void *buffer, size_t size) {
    // _read returns an int, so a request is capped at the largest count that fits; a larger buffer
    // is only partly filled.
    const unsigned want = size > 0x7fffffffu ? 0x7fffffffu : unsigned(size);
    return _read(_fileno(stdin), buffer, want);
}

}  // namespace bmpread
