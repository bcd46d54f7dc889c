// A directory of its own under the test program's temporary directory,
// removed with everything in it at the end. The test programs run in
// parallel, so each directory gets a name no other process takes.
#ifndef TWDL_TESTS_TEMP_DIR_H
#define TWDL_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testfs {

// A path as UTF-8 text, as the host library and the tools take it.
inline std::string utf8(const std::filesystem::path &path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

class temp_dir {
  public:
    explicit temp_dir(const std::string &prefix = "twdl") {
        const std::filesystem::path base = std::filesystem::u8path(::testing::TempDir());
        std::random_device entropy;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / (prefix + "_" + std::to_string(entropy()) + std::to_string(entropy()));
            // Creating the directory is what claims the name: it fails when
            // another process has it.
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary directory in " + base.u8string());
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace testfs

#endif
