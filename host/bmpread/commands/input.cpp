// Where bmpread reads a file from, and the texts of its limits.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "commands.h"
#include "system.h"

namespace bmpread {

namespace {

// Standard input can be read once; every use of "-" shares what it held.
std::shared_ptr<const twhost::source> read_standard_input(uint64_t max_bytes) {
    static std::mutex mutex;
    static std::shared_ptr<const twhost::source> held;
    std::lock_guard<std::mutex> lock(mutex);
    if (held) {
        return held;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        const int64_t n = read_stdin(chunk.data(), chunk.size());
        if (n < 0) {
            throw twhost::error(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        if (max_bytes != 0 && bytes.size() + size_t(n) > max_bytes) {
            throw twhost::limit_exceeded("standard input holds more than the limit of " +
                                             std::to_string(max_bytes) + " bytes of memory",
                                         twhost::limit_exceeded::limit::memory);
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
        // Whatever follows other first bytes is no BMP file: the module's
        // verdict on them comes without waiting for the rest.
        if (bytes.size() >= 2 && (bytes[0] != 'B' || bytes[1] != 'M')) {
            break;
        }
    }
    held = std::make_shared<twhost::memory_source>(std::move(bytes), "-");
    return held;
}

}  // namespace

std::shared_ptr<const twhost::source> input_source(const std::string &name, const options &opts) {
    if (name == "-") {
        return read_standard_input(opts.request.max_memory);
    }
    return std::make_shared<twhost::file_source>(name);
}

std::string limit_text(const twhost::limit_exceeded &e) {
    const char *option =
        e.which() == twhost::limit_exceeded::limit::pixels ? "--max-pixels" : "--max-memory";
    return std::string(e.what()) + "; " + option + " sets the limit, 0 lifts it";
}

}  // namespace bmpread
