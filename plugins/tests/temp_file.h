// Files the toolkit tests write for a toolkit to open by path.
#ifndef TWDL_PLUGIN_TEMP_FILE_H
#define TWDL_PLUGIN_TEMP_FILE_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bmp_writer.h"
#include "temp_dir.h"

namespace plugintest {

// A file in the process's own temporary directory, removed when the program
// ends; its path.
inline std::string write_temporary(const std::string &name, const testbmp::bytes &contents) {
    static const testfs::temp_dir folder("plugin_test");
    const std::filesystem::path path = folder.path() / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(contents.data()), std::streamsize(contents.size()));
    EXPECT_TRUE(out.good()) << testfs::utf8(path);
    return testfs::utf8(path);
}

}  // namespace plugintest

#endif
