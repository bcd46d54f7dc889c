/*
 * Puts the tool's complaints on stderr and turns a caught exception into the text they carry.
 */
#include "failure_report.h"

#include <cstdio>
#include <mutex>

#include "commands.h"

namespace bmpread {

void report_failure(const std::string &file, const std::string &text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "bmpread: %s: %s\n", file.c_str(), text.c_str());
}

std::string failure_text(const std::exception &e) {
    // The cast looks at the thrown object's real type, so a limit caught as std::exception still
    // goes through limit_text.
    if (const auto *limit = dynamic_cast<const twhost::limit_exceeded *>(&e)) {
        return limit_text(*limit);
    }
    return e.what();
}

bool needs_files(const char *command, const std::vector<std::string> &files) {
    if (files.empty()) {
        std::fprintf(stderr, "bmpread: %s needs files\nTry 'bmpread --help'.\n", command);
        return false;
    }
    return true;
}

}  // namespace bmpread
