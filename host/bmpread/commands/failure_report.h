// What bmpread says on standard error when a file fails.
#ifndef BMPREAD_FAILURE_REPORT_H
#define BMPREAD_FAILURE_REPORT_H

#include <exception>
#include <string>
#include <vector>

namespace bmpread {

// "bmpread: FILE: TEXT" on stderr, whole lines even from several threads.
void report_failure(const std::string &file, const std::string &text);

// The text of a failure: a limit's refusal with the option that lifts it,
// else the failure's own text.
std::string failure_text(const std::exception &e);

// False, after saying so, when a command that reads files is given none.
bool needs_files(const char *command, const std::vector<std::string> &files);

}  // namespace bmpread

#endif
