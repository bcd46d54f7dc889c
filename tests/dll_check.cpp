// The Windows module as a host meets it: loaded by name, its operations found
// by ordinal and by name, its texts and version block read with the system's
// own calls, and its error slot as a new thread finds it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "twdl_bmp.h"

namespace {

// Checks the built module from outside, through the system loader, instead of linking to it. A
// fixture loads the module for each of its tests and looks up two operations by name: one that
// fails on demand and one that reads back the calling thread's error text. The first tests compare
// exports, string table and version block with expected values. The later ones put a text in one
// thread's slot, then look from another thread or after a reload, where the slot must be empty.
// The last test uses no fixture, because it must exhaust the thread-local indexes before the
// module loads.
struct export_entry {
    unsigned ordinal;
    const char *name;
};

// The build writes the initialisers from the module's export table.
const export_entry kExports[] = {
#include "twdl_exports.inc"
};

template <typename F>
F find(HMODULE module, const char *name) {
    // The step through void * keeps compilers from warning about a cast between unrelated function
    // types. A name that is not exported comes back as null.
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

class LoadedModule : public ::testing::Test {
  protected:
    // Tests also call this directly after FreeLibrary to load again. The lookups are repeated each
    // time because pointers from the earlier load are invalid once the module is unmapped.
    void SetUp() override {
        module_ = LoadLibraryA(TWDL_TEST_MODULE_DLL);
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
        error_string_ = find<decltype(&TWDLerror_string)>(module_, "TWDLerror_string");
        close_image_ = find<decltype(&TWDLclose_image)>(module_, "TWDLclose_image");
        ASSERT_NE(error_string_, nullptr);
        ASSERT_NE(close_image_, nullptr);
    }
    // Releases one load, so a test that frees the module itself must call SetUp again before it
    // ends.
    void TearDown() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }

    std::string error_text() const {
        char buffer[128];
        // The filler makes an empty result meaningful: it can only come from a terminator the
        // module wrote.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(error_string_(buffer, sizeof buffer), RES_OK);
        return buffer;
    }

    // Leaves testtexts::kBadHandle in the calling thread's slot.
    void fail_on_this_thread() const { EXPECT_EQ(close_image_(0), RES_BAD_HANDLE); }

    HMODULE module_ = nullptr;
    decltype(&TWDLerror_string) error_string_ = nullptr;
    decltype(&TWDLclose_image) close_image_ = nullptr;
};

TEST_F(LoadedModule, EachOrdinalLeadsWhereItsNameDoes) {
    // Indexed by ordinal, so each ordinal in the export table must be below 128. Index 0 stays
    // unused.
    std::vector<bool> assigned(128, false);
    for (const export_entry &e : kExports) {
        const FARPROC by_ordinal = GetProcAddress(module_, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(by_ordinal, nullptr) << e.name;
        EXPECT_EQ(by_ordinal, GetProcAddress(module_, e.name)) << e.name;
        assigned[e.ordinal] = true;
    }
    // Probes the gaps: an ordinal from 1 to 127 that the table does not list must lead nowhere.
    for (unsigned ordinal = 1; ordinal < assigned.size(); ++ordinal) {
        if (!assigned[ordinal]) {
            EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
        }
    }
}

TEST_F(LoadedModule, StringTableHoldsEachText) {
    for (const auto &[id, text] : testtexts::kStringTable) {
        char buffer[128] = {};
        // LoadStringA returns the characters copied without the terminator, so a text cut to fit
        // the buffer would fail here too.
        EXPECT_EQ(LoadStringA(module_, id, buffer, sizeof buffer), int(std::strlen(text))) << id;
        EXPECT_STREQ(buffer, text) << id;
    }
    char buffer[16] = {};
    EXPECT_EQ(LoadStringA(module_, 9, buffer, sizeof buffer), 0);
    EXPECT_EQ(LoadStringA(module_, 999, buffer, sizeof buffer), 0);
}

TEST_F(LoadedModule, VersionBlockReadsFiveZeroZeroZero) {
    char file[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module_, file, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file, 0, size, block.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The query returns a pointer into block, not a copy, so block must outlive fixed.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID *>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    // The high word is the major and the low word the minor number: 0x00050000 is 5.0, and the
    // zero LS half completes 5.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00050000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00050000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
    const std::pair<const char *, const char *> values[] = {
        {"FileVersion", "5.0.0.0"},
        {"ProductVersion", "5.0.0.0"},
        {"FileDescription", "Tarnwell BMP File Reader"},
    };
    for (const auto &[key, expected] : values) {
        char *text = nullptr;
        const std::string path = std::string("\\StringFileInfo\\040904b0\\") + key;
        ASSERT_TRUE(
            VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<LPVOID *>(&text), &length))
            << key;
        EXPECT_STREQ(text, expected) << key;
    }
}

// Lives on the test's stack and is shared with the thread, so the test waits for the thread to end
// before it reads result and text or returns.
struct thread_result {
    decltype(&TWDLerror_string) error_string;
    HANDLE go;  // null: start at once
    int32_t result;
    char text[64];
};

DWORD WINAPI fetch_text(LPVOID arg) {
    auto *r = static_cast<thread_result *>(arg);
    if (r->go != nullptr) {
        WaitForSingleObject(r->go, INFINITE);
    }
    std::memset(r->text, 'x', sizeof r->text);
    r->result = r->error_string(r->text, sizeof r->text);
    return 0;
}

TEST_F(LoadedModule, ThreadCreatedAfterLoadStartsWithNoText) {
    // Fills this thread's slot first; a slot shared by all threads would then show its text in the
    // new one.
    fail_on_this_thread();
    thread_result r{error_string_, nullptr, 0, {}};
    HANDLE thread = CreateThread(nullptr, 0, fetch_text, &r, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(r.result, RES_OK);
    EXPECT_STREQ(r.text, "");
    EXPECT_EQ(error_text(), testtexts::kBadHandle);  // the loading thread keeps its own
}

// A thread that was running before the load gets no attach notification; its
// slot still starts empty.
TEST_F(LoadedModule, ThreadRunningBeforeLoadStartsWithNoText) {
    FreeLibrary(module_);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    thread_result r{nullptr, go, 0, {}};
    HANDLE thread = CreateThread(nullptr, 0, fetch_text, &r, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    SetUp();
    // Set before the event is signalled; the thread reads this field only after its wait, so it
    // never sees the initial null.
    r.error_string = error_string_;
    fail_on_this_thread();
    SetEvent(go);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(go);
    EXPECT_EQ(r.result, RES_OK);
    EXPECT_STREQ(r.text, "");
}

// Unloading frees the slot; the next load starts every thread afresh.
TEST_F(LoadedModule, ReloadStartsWithNoText) {
    fail_on_this_thread();
    // Proves the slot held a text before the unload, so the empty one afterwards comes from the
    // reload.
    ASSERT_EQ(error_text(), testtexts::kBadHandle);
    FreeLibrary(module_);
    SetUp();
    EXPECT_EQ(error_text(), "");
}

// With no thread-local index left the process attach fails, and with it the load.
TEST(ModuleLoad, RefusedWithoutAThreadLocalIndex) {
    std::vector<DWORD> taken;
    // Takes indexes until the system has none left for this process.
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    HMODULE refused = LoadLibraryA(TWDL_TEST_MODULE_DLL);
    // Read at once, before another system call can overwrite it.
    const DWORD refused_error = GetLastError();
    ASSERT_FALSE(taken.empty());
    // Giving back a single index is enough for the second load to succeed, which ties the refusal
    // to the missing index.
    TlsFree(taken.back());
    taken.pop_back();
    HMODULE loaded = LoadLibraryA(TWDL_TEST_MODULE_DLL);
    // The rest are released before the checks, so a failing one cannot leave the process without
    // indexes.
    for (DWORD index : taken) {
        TlsFree(index);
    }
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(refused_error, DWORD(ERROR_DLL_INIT_FAILED));
    if (refused != nullptr) {
        FreeLibrary(refused);
    }
    ASSERT_NE(loaded, nullptr);
    auto error_string = find<decltype(&TWDLerror_string)>(loaded, "TWDLerror_string");
    char buffer[16] = "x";
    EXPECT_EQ(error_string(buffer, sizeof buffer), RES_OK);
    EXPECT_STREQ(buffer, "");
    FreeLibrary(loaded);
}

}  // namespace
