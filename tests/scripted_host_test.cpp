// The scripted host's own faults, through its procedures directly: the
// module's tests and the fuzz targets rely on them doing what they say.
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testhost::mem_file;

// Shared by collect and the tests. It outlives a single test, so a test that reads it has to empty
// it first.
std::vector<std::string> g_misuses;

void collect(const char *what, const char *proc) {
    g_misuses.push_back(std::string(proc) + ": " + what);
}

// Sets the collecting handler for one test and clears it afterwards.
struct collecting {
    collecting() {
        g_misuses.clear();
        testhost::set_misuse_handler(collect);
    }
    // Runs on every way out of the test, so the handler cannot leak into a later test that expects
    // none to be set.
    ~collecting() { testhost::set_misuse_handler(nullptr); }
};

}  // namespace

TEST(ScriptedHost, ReadCapsCycleAndCanBeTheAnswer) {
    const struct {
        const char *what;
        std::vector<int32_t> caps;
        bool caps_are_results;
        std::vector<int32_t> answers;  // of reads of 4 bytes
    } cases[] = {
        {"caps cycle", {1, 3}, false, {1, 3, 1, 3, 1, 1}},
        {"a cap of 0 reads nothing", {0, 2}, false, {0, 2, 0, 2, 0, 2}},
        {"entries below 1 answered", {2, -1, 0}, true, {2, -1, 0, 2, -1, 0}},
        {"no caps", {}, false, {4, 4, 2, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Ten bytes show the caps and the end of the data together: with caps 1 and 3 the first
        // five reads take 1+3+1+3+1 = 9 bytes, so the sixth, capped at 3, gets the one byte left.
        // Without caps the reads give 4, 4 and 2, then 0.
        mem_file f(std::vector<uint8_t>(10, 0x41));
        f.read_caps = c.caps;
        f.caps_are_results = c.caps_are_results;
        const twdl_value h = f.open_handle();
        std::vector<int32_t> answers;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            uint8_t buffer[4];
            answers.push_back(mem_file::procs()->read(h, buffer, 4));
        }
        EXPECT_EQ(answers, c.answers);
        // A read answered with 0 or -1 is logged like one that delivers bytes.
        EXPECT_EQ(f.log("read").size(), c.answers.size());
    }
}

TEST(ScriptedHost, EveryNthSeekFailsWithoutMoving) {
    mem_file f(std::vector<uint8_t>(100, 0));
    f.seek_fail_every = 3;
    const twdl_value h = f.open_handle();
    std::vector<int32_t> answers;
    for (int32_t to : {10, 20, 30, 40, 50, 60}) {
        answers.push_back(mem_file::procs()->seek(h, to, 0));
    }
    EXPECT_EQ(answers, (std::vector<int32_t>{10, 20, -1, 40, 50, -1}));
    // The fifth seek set 50 and the refused sixth left it there. The seek below is the seventh, so
    // the every-third rule does not explain its refusal; 50 + INT32_MAX not fitting an int32_t
    // does.
    EXPECT_EQ(f.position, 50);
    // A position past what the answer holds is refused too.
    EXPECT_EQ(mem_file::procs()->seek(h, INT32_MAX, 1), -1);
    EXPECT_EQ(f.position, 50);
}

TEST(ScriptedHost, MisuseGoesToTheHandler) {
    collecting c;
    mem_file f(std::vector<uint8_t>(8, 9));
    const io_procs *p = mem_file::procs();
    const twdl_value h = f.open_handle();
    uint8_t buffer[4];
    // A misuse is reported and still answered, so the calls below check the return values first
    // and the messages together at the end.
    EXPECT_EQ(p->read(h, buffer, -1), 0);
    EXPECT_EQ(p->seek(h, 0, 2), -1);
    EXPECT_EQ(p->seek(h, -1, 0), -1);
    twdl_value reopened = 0;
    EXPECT_EQ(p->open(f.name(), 0, &reopened), 1);
    // The earlier handle is no longer the open one: reported, and answered as
    // without a handler.
    EXPECT_EQ(p->getc(h), 9);
    // The first close is proper and adds no message; the second is reported, yet answers 1 as
    // well.
    EXPECT_EQ(p->close(reopened), 1);
    EXPECT_EQ(p->close(reopened), 1);
    EXPECT_EQ(p->open(f.name() + 1000, 0, &reopened), 0);
    // Messages come in call order: eight procedure calls, seven entries, because the first close
    // is correct.
    EXPECT_EQ(g_misuses, (std::vector<std::string>{
                             "read: negative read count",
                             "seek: seek with an unknown whence",
                             "seek: seek to a negative position",
                             "open: reopen of a file that is open",
                             "getc: procedure on a file that is not open",
                             "close: procedure on a file that is not open",
                             "open: open with a name the host never gave",
                         }));
}

TEST(ScriptedHost, WithoutAHandlerNothingIsChecked) {
    // Entries left by an earlier test would make the emptiness check below fail.
    g_misuses.clear();
    mem_file f(std::vector<uint8_t>(8, 7));
    const twdl_value h = f.open_handle();
    uint8_t buffer[4];
    EXPECT_EQ(mem_file::procs()->read(h, buffer, -1), 0);
    EXPECT_EQ(mem_file::procs()->getc(h), 7);
    EXPECT_TRUE(g_misuses.empty());
    EXPECT_EQ(f.log(), (std::vector<std::string>{"read(-1)=0", "getc()=7"}));
}
