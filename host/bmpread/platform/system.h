// What bmpread needs from the system where POSIX and Windows differ:
// system_posix.cpp and system_win32.cpp. Text is UTF-8 on both.
#ifndef BMPREAD_SYSTEM_H
#define BMPREAD_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bmpread {

// The program's arguments (Windows: from the wide command line, so that any
// file name arrives whole). Also readies the standard streams: binary, and
// UTF-8 text on a Windows console.
std::vector<std::string> program_arguments(int argc, char **argv);

// An environment variable; false when it is not set.
bool environment_variable(const char *name, std::string &value);

// Standard error is a terminal (a console) that can show the progress bar.
bool stderr_is_terminal();

// The width of standard error's terminal (console window) in columns, asked
// anew at each call so that a resized window is followed; 0 when unknown.
int terminal_columns();

// Standard output is a terminal (a console), where image data must not go.
bool stdout_is_terminal();

// The cores this process may run on; at least 1.
int available_cores();

// The size of a file; 0 when it has none or cannot be asked.
uint64_t file_size(const std::string &path);

// The last component of a path: after the last '/' (on Windows also after a
// '\\' or a drive's ':').
std::string base_name(const std::string &path);

// Reads standard input: bytes read, 0 at its end, -1 with errno set.
int64_t read_stdin(void *buffer, size_t size);

}  // namespace bmpread

#endif
