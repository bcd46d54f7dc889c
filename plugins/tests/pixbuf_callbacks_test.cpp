// GdkPixbufLoaders driven as applications may drive them: signal handlers
// that call back into the loader they were called by, or begin a load of
// their own; a loader fed from two threads in turn; many loaders fed at
// once. The loaders cache names only our loader.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "expected_texts.h"
#include "pixbuf_support.h"
#include "test_support.h"

namespace {

using plugintest::digest_of;
using plugintest::error_ptr;
using testbmp::bytes;

// The loader's answers for a write from one of its own handlers, and for a
// close from one of them that leaves the image incomplete.
const char kWriteFromHandler[] = "The BMP loader cannot take data from its own signal handler.";
const char kClosedEarly[] = "The BMP loader was closed before the image was complete.";
const char kClosedDuringWrite[] = "The BMP loader was closed during this write.";

// More than gdk-pixbuf keeps to find the type.
constexpr size_t kPiece = 5000;

// A load in pieces of kPiece bytes: the digest of its pixels, or its error.
struct result {
    std::string digest;
    std::string error;
};

result load_in_pieces(const bytes &file) {
    result r;
    error_ptr err;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", err.out());
    if (loader == nullptr) {
        r.error = err.text();
        return r;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < file.size(); at += kPiece) {
        ok = gdk_pixbuf_loader_write(loader, file.data() + at, std::min(kPiece, file.size() - at),
                                     err.out()) != FALSE;
    }
    ok = gdk_pixbuf_loader_close(loader, ok ? err.out() : nullptr) != FALSE && ok;
    GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (ok && p != nullptr) {
        r.digest = digest_of(p);
    }
    r.error = err.text();
    g_object_unref(loader);
    return r;
}

// update_in_close: the update of the rows before the end of a file cut
// short, which comes in the close.
enum class when { size_prepared, area_prepared, first_update, last_update, update_in_close };
enum class action { write_again, close, half_size, no_size, other_load };

struct sequence {
    const char *name;
    when at;
    action what;
};

// gtest names a case by this.
void PrintTo(const sequence &s, std::ostream *out) {
    *out << s.name;
}

// The application: its handlers do `what` once, at `at`.
struct application {
    const sequence *seq = nullptr;
    GdkPixbufLoader *loader = nullptr;
    const bytes *file = nullptr;
    const bytes *other = nullptr;  // what a handler loads with a loader of its own
    size_t next = 0;               // where the bytes after the write under way begin
    int width = 0, height = 0, rows_updated = 0;
    bool acted = false;
    bool closed = false;   // a handler closed the loader
    bool closing = false;  // the application's close is under way
    bool inner_ok = false;
    std::string inner_error;
    result other_result;
};

void act(application &app, when now) {
    if (app.acted || app.seq->at != now) {
        return;
    }
    app.acted = true;
    error_ptr err;
    switch (app.seq->what) {
        case action::write_again: {
            const size_t at = std::min(app.next, app.file->size() - 16);
            app.inner_ok =
                gdk_pixbuf_loader_write(app.loader, app.file->data() + at, 16, err.out()) != FALSE;
            break;
        }
        case action::close:
            app.inner_ok = gdk_pixbuf_loader_close(app.loader, err.out()) != FALSE;
            app.closed = true;
            break;
        case action::half_size:
            gdk_pixbuf_loader_set_size(app.loader, app.width / 2, app.height / 2);
            break;
        case action::no_size:
            gdk_pixbuf_loader_set_size(app.loader, 0, 0);
            break;
        case action::other_load:
            app.other_result = load_in_pieces(*app.other);
            break;
    }
    app.inner_error = err.text();
}

void on_size(GdkPixbufLoader *, gint width, gint height, gpointer data) {
    auto &app = *static_cast<application *>(data);
    app.width = width;
    app.height = height;
    act(app, when::size_prepared);
}

void on_prepared(GdkPixbufLoader *, gpointer data) {
    act(*static_cast<application *>(data), when::area_prepared);
}

void on_updated(GdkPixbufLoader *, gint, gint, gint, gint height, gpointer data) {
    auto &app = *static_cast<application *>(data);
    const bool first = app.rows_updated == 0;
    app.rows_updated += height;
    if (app.closing) {
        act(app, when::update_in_close);
    }
    if (first) {
        act(app, when::first_update);
    }
    if (app.rows_updated == app.height) {
        act(app, when::last_update);
    }
}

// What the application's own writes and close answered.
struct outcome {
    bool writes_ok = true;
    std::string write_error;
    bool close_ok = false;
    std::string close_error;
    GdkPixbuf *pixbuf = nullptr;  // the loader's, while it lives
};

// Writes `file` in pieces of kPiece bytes until a write fails or a handler
// closes the loader, then closes it unless a handler did.
outcome drive(application &app, const bytes &file) {
    outcome o;
    error_ptr write_err, close_err;
    app.file = &file;
    for (size_t at = 0; o.writes_ok && !app.closed && at < file.size(); at += kPiece) {
        const size_t n = std::min(kPiece, file.size() - at);
        app.next = at + n;
        o.writes_ok = gdk_pixbuf_loader_write(app.loader, file.data() + at, n, write_err.out());
    }
    if (!app.closed) {
        app.closing = true;
        o.close_ok = gdk_pixbuf_loader_close(app.loader, close_err.out()) != FALSE;
    }
    o.write_error = write_err.text();
    o.close_error = close_err.text();
    o.pixbuf = gdk_pixbuf_loader_get_pixbuf(app.loader);
    return o;
}

// A loader of our type, or one that finds the type in the first bytes: the
// bytes it keeps to look at come to our loader in a write of their own, and
// the rest of the write under way in another.
GdkPixbufLoader *new_loader(application &app, bool typed) {
    error_ptr err;
    app.loader =
        typed ? gdk_pixbuf_loader_new_with_type("bmp", err.out()) : gdk_pixbuf_loader_new();
    EXPECT_NE(app.loader, nullptr) << err.text();
    if (app.loader != nullptr) {
        g_signal_connect(app.loader, "size-prepared", G_CALLBACK(on_size), &app);
        g_signal_connect(app.loader, "area-prepared", G_CALLBACK(on_prepared), &app);
        g_signal_connect(app.loader, "area-updated", G_CALLBACK(on_updated), &app);
    }
    return app.loader;
}

class PixbufCallbacks : public testing::TestWithParam<sequence> {};

// The 24-bit image of three strips (cut in half for the update in the
// close), fed in pieces that end inside strips;
// another image for a handler's own load.
TEST_P(PixbufCallbacks, AHandlerCallingBackGetsACleanAnswer) {
    const sequence &seq = GetParam();
    const auto files = plugintest::multi_strip_files();
    const bool in_close = seq.at == when::update_in_close;
    const bytes file =
        in_close ? testbmp::cut(files[0].bytes, files[0].bytes.size() / 2) : files[0].bytes;
    const bytes &other = files[1].bytes;
    const plugintest::module_answer expected = plugintest::module_reads(file);
    ASSERT_EQ(expected.error, in_close ? testtexts::kEndOfFile : "");
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "a loader of the type" : "a loader that finds the type");
        application app;
        app.seq = &seq;
        app.other = &other;
        ASSERT_NE(new_loader(app, typed), nullptr);
        const outcome o = drive(app, file);
        EXPECT_TRUE(app.acted);
        if (in_close) {
            // The close under way answers as the handler's write or close.
            EXPECT_EQ(app.inner_error,
                      seq.what == action::write_again ? kWriteFromHandler : kClosedEarly);
            EXPECT_TRUE(o.writes_ok) << o.write_error;
            EXPECT_FALSE(o.close_ok);
            EXPECT_EQ(o.close_error, app.inner_error);
            g_object_unref(app.loader);
            continue;
        }
        switch (seq.what) {
            case action::write_again:
                // Refused, which also closes the loader: the write under way
                // fails with the same answer.
                EXPECT_FALSE(app.inner_ok);
                EXPECT_EQ(app.inner_error, kWriteFromHandler);
                EXPECT_FALSE(o.writes_ok);
                EXPECT_EQ(o.write_error, kWriteFromHandler);
                break;
            case action::close:
                // The close answers for the rows shown so far; the write
                // under way ends there.
                EXPECT_EQ(app.inner_ok, seq.at == when::last_update) << app.inner_error;
                EXPECT_EQ(app.inner_error, seq.at == when::last_update ? "" : kClosedEarly);
                EXPECT_FALSE(o.writes_ok);
                EXPECT_EQ(o.write_error, kClosedDuringWrite);
                EXPECT_EQ(o.pixbuf != nullptr, seq.at != when::size_prepared);
                if (seq.at == when::last_update) {
                    ASSERT_NE(o.pixbuf, nullptr);
                    EXPECT_EQ(digest_of(o.pixbuf), expected.digest);
                }
                break;
            case action::half_size:
                EXPECT_TRUE(o.writes_ok && o.close_ok) << o.write_error << o.close_error;
                ASSERT_NE(o.pixbuf, nullptr);
                EXPECT_EQ(gdk_pixbuf_get_width(o.pixbuf), app.width / 2);
                EXPECT_EQ(gdk_pixbuf_get_height(o.pixbuf), app.height / 2);
                break;
            case action::no_size:
                EXPECT_TRUE(o.writes_ok && o.close_ok) << o.write_error << o.close_error;
                EXPECT_EQ(o.pixbuf, nullptr);
                break;
            case action::other_load:
                EXPECT_EQ(app.other_result.error, "");
                EXPECT_EQ(app.other_result.digest, plugintest::module_reads(other).digest);
                EXPECT_TRUE(o.writes_ok && o.close_ok) << o.write_error << o.close_error;
                ASSERT_NE(o.pixbuf, nullptr);
                EXPECT_EQ(digest_of(o.pixbuf), expected.digest);
                break;
        }
        g_object_unref(app.loader);
    }
}

const sequence kSequences[] = {
    {"write_in_size_prepared", when::size_prepared, action::write_again},
    {"write_in_area_prepared", when::area_prepared, action::write_again},
    {"write_in_area_updated", when::first_update, action::write_again},
    {"close_in_size_prepared", when::size_prepared, action::close},
    {"close_in_area_prepared", when::area_prepared, action::close},
    {"close_in_area_updated", when::first_update, action::close},
    {"close_in_the_last_area_updated", when::last_update, action::close},
    {"write_in_area_updated_in_the_close", when::update_in_close, action::write_again},
    {"close_in_area_updated_in_the_close", when::update_in_close, action::close},
    {"half_size_in_size_prepared", when::size_prepared, action::half_size},
    {"no_size_in_size_prepared", when::size_prepared, action::no_size},
    {"other_load_in_size_prepared", when::size_prepared, action::other_load},
    {"other_load_in_area_prepared", when::area_prepared, action::other_load},
    {"other_load_in_area_updated", when::first_update, action::other_load},
};

INSTANTIATE_TEST_SUITE_P(Handlers, PixbufCallbacks, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<sequence> &param) {
                             return std::string(param.param.name);
                         });

// Each write on the other thread than the last, one at a time: the reading
// goes on wherever the application calls from.
TEST(PixbufLoaderCalls, WritesFromTwoThreadsInTurnGiveTheModulesPixels) {
    for (const auto &file : plugintest::multi_strip_files()) {
        SCOPED_TRACE(file.name);
        error_ptr err;
        GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", err.out());
        ASSERT_NE(loader, nullptr) << err.text();
        bool ok = true;
        size_t k = 0;
        for (size_t at = 0; ok && at < file.bytes.size(); at += kPiece, ++k) {
            const auto write = [&] {
                ok = gdk_pixbuf_loader_write(loader, file.bytes.data() + at,
                                             std::min(kPiece, file.bytes.size() - at),
                                             err.out()) != FALSE;
            };
            if (k % 2 == 1) {
                std::thread(write).join();
            } else {
                write();
            }
        }
        std::thread([&] { ok = gdk_pixbuf_loader_close(loader, err.out()) != FALSE && ok; }).join();
        EXPECT_TRUE(ok) << err.text();
        GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(digest_of(p), plugintest::module_reads(file.bytes).digest);
        g_object_unref(loader);
    }
}

// Loaders of every multi-strip file, several of each, fed a piece each in
// turn on one thread.
TEST(PixbufLoaderCalls, ManyLoadersFedInTurnEachGiveTheirPixels) {
    const auto files = plugintest::multi_strip_files();
    struct load {
        const bytes *file;
        GdkPixbufLoader *loader;
        size_t at = 0;
    };
    std::vector<load> loads;
    for (int copy = 0; copy < 4; ++copy) {
        for (const auto &f : files) {
            error_ptr err;
            loads.push_back({&f.bytes, gdk_pixbuf_loader_new_with_type("bmp", err.out())});
            ASSERT_NE(loads.back().loader, nullptr) << err.text();
        }
    }
    // Pieces of a size that ends each write at another place in its strip.
    const size_t piece = 1000;
    for (bool more = true; more;) {
        more = false;
        for (load &l : loads) {
            if (l.at < l.file->size()) {
                error_ptr err;
                const size_t n = std::min(piece, l.file->size() - l.at);
                EXPECT_TRUE(gdk_pixbuf_loader_write(l.loader, l.file->data() + l.at, n, err.out()))
                    << err.text();
                l.at += n;
                more = true;
            }
        }
    }
    for (load &l : loads) {
        error_ptr err;
        EXPECT_TRUE(gdk_pixbuf_loader_close(l.loader, err.out())) << err.text();
        GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(l.loader);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(digest_of(p), plugintest::module_reads(*l.file).digest);
        g_object_unref(l.loader);
    }
}

// The memory mappings of this process: each coroutine's stack is two.
long mappings() {
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    for (std::string line; std::getline(maps, line);) {
        ++n;
    }
    return n;
}

void count_warning(const gchar *, GLogLevelFlags, const gchar *, gpointer data) {
    ++*static_cast<int *>(data);
}

// A loader dropped half fed, without a close: gdk-pixbuf warns and never
// stops it, and the reading ends with its pixbuf, stack and all. Many such
// leave no mapping behind, and a load after them reads.
TEST(PixbufLoaderCalls, LoadersDroppedUnclosedLeaveNothingBehind) {
    const auto files = plugintest::multi_strip_files();
    int warnings = 0;
    const guint handler =
        g_log_set_handler("GdkPixbuf", G_LOG_LEVEL_WARNING, count_warning, &warnings);
    const int kTimes = 100;
    long before = 0;
    for (int k = 0; k <= kTimes; ++k) {
        if (k == 1) {
            // After the first, which may map what stays for every load.
            before = mappings();
        }
        const bytes &file = files[size_t(k) % files.size()].bytes;
        error_ptr err;
        GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", err.out());
        ASSERT_NE(loader, nullptr) << err.text();
        EXPECT_TRUE(gdk_pixbuf_loader_write(loader, file.data(), file.size() / 2, err.out()))
            << err.text();
        EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
        g_object_unref(loader);
    }
    g_log_remove_handler("GdkPixbuf", handler);
    EXPECT_EQ(warnings, kTimes + 1);
    // A stack left behind by each would be twice kTimes; the allocators may
    // map a few more of their own.
    EXPECT_LT(mappings() - before, kTimes / 2);
    EXPECT_EQ(load_in_pieces(files[0].bytes).digest,
              plugintest::module_reads(files[0].bytes).digest);
}

}  // namespace
