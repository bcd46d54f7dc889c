// The Qt image plugin inside Qt: QT_PLUGIN_PATH leads to the build's plugin,
// and QImageReader reads through it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <algorithm>
#include <cstring>
#include <functional>

#include "failing_new.h"
#include "rare_encoders.h"
#include "temp_file.h"
#include "test_support.h"
#include "twdl_host.h"

namespace {

using testbmp::bytes;

QByteArray to_array(const bytes &b) {
    return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
}

// The toolkit's reader on a file in memory, before it reads anything.
class memory_reader {
  public:
    // The buffer is opened before it is handed over, because QImageReader needs a readable device.
    // The reader only borrows the pointer and does not take ownership.
    explicit memory_reader(const bytes &file) {
        buffer_.setData(to_array(file));
        buffer_.open(QIODevice::ReadOnly);
        reader_.setDevice(&buffer_);
        reader_.setFormat("bmp");
    }
    QImageReader &reader() { return reader_; }

  private:
    // Declared before reader_, which holds a pointer to it: members are destroyed in reverse
    // order, so the buffer outlives the reader.
    QBuffer buffer_;
    QImageReader reader_;
};

// Converting to RGB888 expands palette indices and drops alpha, so images of different formats
// give comparable digests. Qt pads each scan line to a multiple of 4 bytes (3 pixels take 9 bytes
// but 12 in memory), hence bytesPerLine() as the stride.
std::string digest_of(const QImage &image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    return plugintest::rgb_digest(rgb.constBits(), rgb.width(), rgb.height(),
                                  size_t(rgb.bytesPerLine()), 3);
}

std::string module_version() {
    const twhost::module m(TWDL_TEST_MODULE);
    return m.version_text();
}

// A buffer that counts the bytes read from it.
class counting_buffer : public QBuffer {
  public:
    explicit counting_buffer(const QByteArray &data) { setData(data); }
    qint64 bytes_read = 0;

  protected:
    qint64 readData(char *data, qint64 size) override {
        const qint64 n = QBuffer::readData(data, size);
        // A failed read returns -1, which must not lower the count.
        bytes_read += std::max<qint64>(n, 0);
        return n;
    }
};

// A stream that cannot seek, like a pipe.
class stream_device : public QIODevice {
  public:
    explicit stream_device(const QByteArray &data) : data_(data) {}
    bool isSequential() const override { return true; }
    // offset_ counts what has left data_, but QIODevice may still hold some of those bytes in its
    // own buffer, after a peek for instance. The base's count adds them back.
    qint64 bytesAvailable() const override {
        return data_.size() - offset_ + QIODevice::bytesAvailable();
    }

  protected:
    qint64 readData(char *data, qint64 size) override {
        // The smaller of the two sizes keeps the copy inside data_. At the end n is 0, so nothing
        // is copied and offset_ stays put.
        const qint64 n = std::min<qint64>(size, data_.size() - offset_);
        std::memcpy(data, data_.constData() + offset_, size_t(n));
        offset_ += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

  private:
    QByteArray data_;
    qint64 offset_ = 0;
};

// A buffer whose read, once `after` bytes have been read from it, calls the
// application's `hook` before it reads.
class hooked_buffer : public QBuffer {
  public:
    hooked_buffer(const QByteArray &data, qint64 after) : after_(after) { setData(data); }
    std::function<void()> hook;

  protected:
    qint64 readData(char *data, qint64 size) override {
        if (hook && pos() >= after_) {
            const auto once = std::move(hook);
            hook = nullptr;
            once();
        }
        return QBuffer::readData(data, size);
    }

  private:
    qint64 after_;
};

// The device's reads are the application's code, called from inside the
// plugin's read: there the application asks the same reader for its size,
// reads with it again, or reads another image with a reader of its own,
// while the header or the rows are read.
TEST(QtPlugin, ADeviceCallingBackIntoItsReaderGetsACleanAnswer) {
    const auto files = plugintest::multi_strip_files();
    const bytes &file = files[0].bytes;
    const bytes &other = files[1].bytes;
    const std::string expected = plugintest::module_reads(file).digest;
    enum class action { size, read_again, other_image };
    const struct {
        const char *name;
        action what;
    } actions[] = {
        {"size", action::size},
        {"read again", action::read_again},
        {"another image", action::other_image},
    };
    for (const auto &a : actions) {
        for (const qint64 after : {qint64(0), qint64(file.size() / 2)}) {
            SCOPED_TRACE(std::string(a.name) + (after == 0 ? " in the header" : " in the rows"));
            hooked_buffer buffer(to_array(file), after);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, "bmp");
            bool inner_ok = false;
            QSize inner_size;
            std::string inner_digest;
            buffer.hook = [&] {
                switch (a.what) {
                    case action::size:
                        inner_size = reader.size();
                        break;
                    case action::read_again: {
                        QImage image;
                        inner_ok = reader.read(&image);
                        break;
                    }
                    case action::other_image: {
                        memory_reader nested(other);
                        inner_digest = digest_of(nested.reader().read());
                        break;
                    }
                }
            };
            const QImage image = reader.read();
            EXPECT_FALSE(buffer.hook) << "the hook was not called";
            ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
            EXPECT_EQ(digest_of(image), expected);
            EXPECT_EQ(image.text("Error"), QString());
            switch (a.what) {
                case action::size:
                    // Not known while the header is read.
                    EXPECT_EQ(inner_size, after == 0 ? QSize() : image.size());
                    break;
                case action::read_again:
                    // Refused: the reading under way goes on.
                    EXPECT_FALSE(inner_ok);
                    break;
                case action::other_image:
                    EXPECT_EQ(inner_digest, plugintest::module_reads(other).digest);
                    break;
            }
        }
    }
}

TEST(QtPlugin, ServesEverySampleWithTheModulesPixels) {
    const QString reader_text = QString::fromStdString(module_version());
    // With an empty version text the comparisons below would also pass for a reader that sets no
    // such key.
    ASSERT_FALSE(reader_text.isEmpty());
    for (const auto &s : plugintest::samples()) {
        SCOPED_TRACE(s.name);
        QImageReader reader(QString::fromStdString(plugintest::sample_path(s.name)));
        EXPECT_EQ(reader.format(), QByteArray("bmp"));
        // Only our plugin sets this key; Qt's own reader knows nothing of it.
        EXPECT_EQ(reader.text("Reader"), reader_text);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        // Asked of the reader above, before any pixels were read, and now of the image: the text
        // has to arrive both ways.
        EXPECT_EQ(image.text("Reader"), reader_text);
        EXPECT_EQ(digest_of(image), s.digest);
    }
}

TEST(QtPlugin, FormatsFollowTheBitCount) {
    const struct {
        const char *file;
        QImage::Format format;
        // Entries of the colour table. QImage has no 2-bit or 4-bit format, so those files come as
        // Indexed8 with a short table of 4 or 16 entries, and RGB888 has no table at all.
        int colours;
    } cases[] = {
        {"1bit.bmp", QImage::Format_Mono, 2},       {"2bit.bmp", QImage::Format_Indexed8, 4},
        {"4bit.bmp", QImage::Format_Indexed8, 16},  {"rle4.bmp", QImage::Format_Indexed8, 16},
        {"8bit.bmp", QImage::Format_Indexed8, 256}, {"core-8bit.bmp", QImage::Format_Indexed8, 256},
        {"24bit.bmp", QImage::Format_RGB888, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        QImageReader reader(QString::fromStdString(plugintest::sample_path(c.file)));
        EXPECT_EQ(reader.imageFormat(), c.format);
        const QImage image = reader.read();
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.colorCount(), c.colours);
    }
}

TEST(QtPlugin, SizeComesFromTheHeaderAlone) {
    const bytes file = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    counting_buffer buffer(to_array(file));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    // These three queries run before the byte count is checked. The rows take 64 * 48 = 3072 bytes
    // at one byte a pixel, and the check allows for some reading ahead: the count has to stay more
    // than 1536 bytes below the file's size.
    EXPECT_EQ(reader.size(), QSize(64, 48));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
    EXPECT_FALSE(reader.text("Reader").isEmpty());
    // The header and palette, not the rows.
    EXPECT_LT(buffer.bytes_read, qint64(file.size()) - 64 * 48 / 2);

    // A file that has no rows at all still tells its size.
    bytes headers = file;
    // The rows of this sample start at byte 1078, so the cut keeps everything in front of them and
    // no pixel.
    headers.resize(1078);
    QBuffer cut;
    cut.setData(to_array(headers));
    cut.open(QIODevice::ReadOnly);
    QImageReader cut_reader(&cut, "bmp");
    EXPECT_EQ(cut_reader.size(), QSize(64, 48));
}

TEST(QtPlugin, ReadsFromAStreamAndFromAnOffset) {
    for (const auto &s : plugintest::samples()) {
        SCOPED_TRACE(s.name);
        const QByteArray file = to_array(plugintest::read_file(plugintest::sample_path(s.name)));
        // No step back is possible here, so the image has to be decoded in one forward pass.
        stream_device stream(file);
        stream.open(QIODevice::ReadOnly);
        QImageReader from_stream(&stream, "bmp");
        const QImage streamed = from_stream.read();
        EXPECT_FALSE(streamed.text("Reader").isEmpty());
        EXPECT_EQ(digest_of(streamed), s.digest);

        QBuffer padded;
        padded.setData(QByteArray("garbage") + file);
        padded.open(QIODevice::ReadOnly);
        // Skips the 7 bytes of "garbage". The seek comes after open(), which puts the position
        // back to 0. Positions stored in the file now count from byte 7 of the device, and the
        // format has to be recognised from there too, as none is named.
        padded.seek(7);
        QImageReader from_offset(&padded);
        EXPECT_EQ(from_offset.format(), QByteArray("bmp"));
        const QImage image = from_offset.read();
        EXPECT_FALSE(image.text("Reader").isEmpty());
        EXPECT_EQ(digest_of(image), s.digest);
    }
}

TEST(QtPlugin, BrokenHeadersFailWithTheModulesText) {
    const bytes file = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    bytes forty_eight = file;
    forty_eight[28] = 48;  // a bit count that no module reads
    bytes header_only = file;
    header_only.resize(30);
    for (const bytes &broken : {forty_eight, header_only}) {
        const plugintest::module_answer expected = plugintest::module_reads(broken);
        ASSERT_NE(expected.error, "");
        SCOPED_TRACE(expected.error);
        memory_reader in_memory(broken);
        QImageReader &reader = in_memory.reader();
        QImage image;
        EXPECT_FALSE(reader.read(&image));
        EXPECT_TRUE(image.isNull());
        EXPECT_EQ(reader.error(), QImageReader::InvalidDataError);
        EXPECT_EQ(reader.text("Error").toStdString(), expected.error);
    }
}

QImage read_through_plugin(const bytes &file) {
    memory_reader in_memory(file);
    return in_memory.reader().read();
}

// A file cut short or damaged in its rows is an image, as with Qt's own
// reader: the rows before the failure in file order, the rest transparent
// (index 0 in palette images), the module's text in the Error key.
TEST(QtPlugin, CutOrDamagedFilesGiveTheRowsThatCame) {
    const auto files = plugintest::multi_strip_files();
    const bytes eight = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    const bytes one = plugintest::read_file(plugintest::sample_path("1bit.bmp"));
    // The codes of the upper half replaced by runs that never end a row.
    bytes broken_codes = files[1].bytes;
    const size_t codes = twbmp::le32(broken_codes.data() + twbmp::kBfOffBits);
    for (size_t at = codes + (broken_codes.size() - codes) / 2; at + 1 < broken_codes.size();
         at += 2) {
        broken_codes[at] = 4;
        broken_codes[at + 1] = 9;
    }
    const struct {
        const char *name;
        const bytes &whole;
        bytes file;
        QImage::Format format;
        bool stored = true;  // uncompressed rows: those whose bytes are all there came
    } cases[] = {
        {"8-bit, cut", eight, testbmp::cut(eight, 1078 + 64 * 20 + 5), QImage::Format_Indexed8},
        {"24-bit, cut", files[0].bytes, testbmp::cut(files[0].bytes, files[0].bytes.size() * 2 / 3),
         QImage::Format_ARGB32},
        {"4-bit top-down, cut", files[2].bytes,
         testbmp::cut(files[2].bytes, files[2].bytes.size() / 3), QImage::Format_Indexed8},
        {"1-bit, cut", one, testbmp::cut(one, one.size() - 40), QImage::Format_Mono},
        {"RLE8, cut", files[1].bytes, testbmp::cut(files[1].bytes, files[1].bytes.size() / 2),
         QImage::Format_Indexed8, false},
        {"RLE8, damaged codes", files[1].bytes, broken_codes, QImage::Format_Indexed8, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const plugintest::module_answer expected = plugintest::module_reads(c.file);
        ASSERT_NE(expected.error, "");
        const QImage whole = read_through_plugin(c.whole);
        ASSERT_FALSE(whole.isNull());
        memory_reader in_memory(c.file);
        QImageReader &reader = in_memory.reader();
        QImage image;
        ASSERT_TRUE(reader.read(&image));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.format(), c.format);
        ASSERT_EQ(image.size(), whole.size());
        EXPECT_EQ(image.text("Error").toStdString(), expected.error);
        EXPECT_EQ(reader.text("Error").toStdString(), expected.error);

        const int width = image.width(), height = image.height();
        const bool top_down = twbmp::le32(c.file.data() + 22) > 0x7FFFFFFFu;
        const QRgb missing = image.hasAlphaChannel() ? qRgba(0, 0, 0, 0) : image.color(0);
        const auto row_of = [&](int stored) { return top_down ? stored : height - 1 - stored; };
        const auto all = [&](int y, auto same) {
            for (int x = 0; x < width; ++x) {
                if (!same(x, y)) {
                    return false;
                }
            }
            return true;
        };
        int came = 0;
        while (came < height && all(row_of(came), [&](int x, int y) {
                   return image.pixel(x, y) == whole.pixel(x, y);
               })) {
            ++came;
        }
        EXPECT_GT(came, 0);
        EXPECT_LT(came, height);
        for (int stored = came; stored < height; ++stored) {
            EXPECT_TRUE(
                all(row_of(stored), [&](int x, int y) { return image.pixel(x, y) == missing; }))
                << "stored row " << stored;
        }
        if (c.stored) {
            const uint32_t pixels = twbmp::le32(c.file.data() + twbmp::kBfOffBits);
            const int32_t stride = (int32_t(twbmp::le16(c.file.data() + 28)) * width + 31) / 32 * 4;
            EXPECT_EQ(came, int(int64_t(c.file.size() - pixels) / stride));
        }

        // Loading by path gives the same image.
        const std::string path = plugintest::write_temporary("broken.bmp", c.file);
        const QImage loaded(QString::fromStdString(path));
        ASSERT_FALSE(loaded.isNull());
        EXPECT_EQ(loaded, image);
    }
}

// Whatever the device's position after size(), imageFormat() or a read, the
// handler knows the device holds one BMP image.
TEST(QtPlugin, CanReadAndImageCountAtAnyPosition) {
    const QByteArray file = to_array(plugintest::read_file(plugintest::sample_path("8bit.bmp")));
    for (const QByteArray &prefix : {QByteArray(), QByteArray("garbage")}) {
        SCOPED_TRACE(prefix.toStdString());
        QBuffer buffer;
        buffer.setData(prefix + file);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(prefix.size());
        QImageReader reader(&buffer, "bmp");
        EXPECT_TRUE(reader.canRead());
        EXPECT_EQ(reader.imageCount(), 1);
        EXPECT_EQ(reader.size(), QSize(64, 48));
        EXPECT_GT(buffer.pos(), prefix.size());
        EXPECT_TRUE(reader.canRead());
        EXPECT_EQ(reader.imageCount(), 1);
        EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
        EXPECT_TRUE(reader.canRead());
        const QImage image = reader.read();
        EXPECT_FALSE(image.isNull());
        EXPECT_EQ(reader.imageCount(), 1);
        // One image a file: none is left to read.
        EXPECT_FALSE(reader.canRead());
    }
    QBuffer other;
    other.setData(QByteArray("PK") + file);
    other.open(QIODevice::ReadOnly);
    QImageReader not_bmp(&other, "bmp");
    EXPECT_FALSE(not_bmp.canRead());
    EXPECT_EQ(not_bmp.imageCount(), 0);
}

// A bitmap array is known by its signature and its first element's, found
// with no format named, and read as the module reads it: the bitmap of the
// most pixels, the icon before it skipped.
TEST(QtPlugin, BitmapArraysAreFoundByTheirSignature) {
    const auto element = [](const testbmp::bmp_layout &layout, const char *signature) {
        testbmp::bmp_layout s = layout;
        s.signature[0] = signature[0];
        s.signature[1] = signature[1];
        return testbmp::array_element{uint16_t(layout.width), uint16_t(layout.height),
                                      testbmp::make_bmp(s)};
    };
    const testbmp::bmp_layout large = testbmp::indexed_layout(8, 9, 7, false, 4);
    const bytes array = testbmp::make_bitmap_array(
        {element(testbmp::indexed_layout(8, 20, 20), "CI"),
         element(testbmp::indexed_layout(4, 5, 3), "BM"), element(large, "BM")});
    const auto read = [](const bytes &file, QByteArray *format) {
        QBuffer buffer;
        buffer.setData(to_array(file));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        *format = reader.format();
        return reader.read();
    };
    QByteArray format;
    const QImage alone = read(testbmp::make_bmp(large), &format);
    const QImage got = read(array, &format);
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(format, QByteArray("bmp"));
    EXPECT_EQ(got.size(), QSize(9, 7));
    EXPECT_EQ(got, alone);
    // "BA" alone is no signature, nor an array whose first element is none.
    bytes not_array = array;
    not_array[14] = 'X';
    for (const bytes &file : {bytes{'B', 'A', 'S', 'I', 'C', ' ', '1', '0', ' ', 'P', 'R', 'I', 'N',
                                    'T', ' ', '"', 'B', 'M', '"'},
                              not_array}) {
        QBuffer buffer;
        buffer.setData(to_array(file));
        buffer.open(QIODevice::ReadOnly);
        EXPECT_FALSE(QImageReader(&buffer, "bmp").canRead());
    }
}

// A process that writes part of the file, pauses, then writes the rest: the
// plugin waits for the rest instead of calling the file short.
TEST(QtPlugin, ASequentialDeviceIsWaitedFor) {
    for (const char *name : {"24bit.bmp", "rle8.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = plugintest::sample_path(name);
        const bytes file = plugintest::read_file(path);
        const plugintest::module_answer expected = plugintest::module_reads(file);
        for (const size_t first : {size_t(1), size_t(30), file.size() / 2}) {
            SCOPED_TRACE("first " + std::to_string(first) + " bytes");
            QProcess writer;
            writer.start("/bin/sh",
                         {"-c", "head -c \"$1\" \"$2\"; sleep 0.3; tail -c +\"$(($1 + 1))\" \"$2\"",
                          "sh", QString::number(first), QString::fromStdString(path)});
            ASSERT_TRUE(writer.waitForStarted());
            writer.closeWriteChannel();
            QImageReader reader(&writer, "bmp");
            const QImage image = reader.read();
            ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
            EXPECT_TRUE(image.text("Error").isEmpty()) << image.text("Error").toStdString();
            EXPECT_EQ(digest_of(image), expected.digest);
            writer.waitForFinished();
        }
    }
}

TEST(QtPlugin, AlphaImagesAreArgb32) {
    memory_reader in_memory(plugintest::alpha_file());
    QImageReader &reader = in_memory.reader();
    EXPECT_EQ(reader.imageFormat(), QImage::Format_ARGB32);
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    EXPECT_EQ(image.text("Reader").toStdString(), module_version());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // pixel() gives 0xAARRGGBB, the layout of kArgb. The colours must not be multiplied by
            // alpha: 0x000000FF would lose its blue.
            EXPECT_EQ(uint32_t(image.pixel(x, y)), plugintest::kArgb[size_t(y)][size_t(x)])
                << x << "," << y;
        }
    }
}

// The plugin's C++ code runs out of memory at each of its allocations in
// turn, from the first until a read needs no more: each such read fails and
// gives no image, and the same reader then reads the file.
TEST(QtPlugin, AnAllocationThatFailsIsAFailedRead) {
    if (!failnew::active()) {
        GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
    }
    const QString reader_text = QString::fromStdString(module_version());
    for (const char *name : {"8bit.bmp", "rle8.bmp", "24bit-top-down.bmp"}) {
        SCOPED_TRACE(name);
        const bytes file = plugintest::read_file(plugintest::sample_path(name));
        const plugintest::module_answer expected = plugintest::module_reads(file);
        ASSERT_EQ(expected.error, "");
        {
            // Once without failures, so that what Qt keeps from a first read
            // (its plugin list, our plugin) is in place; once of a file that
            // fails, for what Qt keeps from its first warning; and once with
            // no memory for the handler, when Qt falls back on its own reader.
            memory_reader warm(file);
            ASSERT_FALSE(warm.reader().read().isNull());
            bytes cut = file;
            cut.resize(cut.size() - 10);
            memory_reader failing(cut);
            QImage partial;
            ASSERT_TRUE(failing.reader().read(&partial));
            ASSERT_FALSE(partial.text("Error").isEmpty());
            memory_reader fallback(file);
            ASSERT_TRUE(failnew::arm(1, "qtwdl_bmp"));
            QImage image;
            bool escaped = false;
            try {
                fallback.reader().read(&image);
            } catch (...) {
                escaped = true;
            }
            failnew::disarm();
            ASSERT_FALSE(escaped) << "an exception came out of QImageReader::read";
            // Qt's own reader gives the same pixels (and the first
            // conversion sets up Qt's threads).
            EXPECT_EQ(digest_of(image), expected.digest);
        }
        long n = 1;
        for (;; ++n) {
            ASSERT_LT(n, 100000);
            SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
            const long before = failnew::live();
            failnew::outcome failed;
            {
                memory_reader in_memory(file);
                QImageReader &reader = in_memory.reader();
                QImage image;
                bool ok = false;
                bool escaped = false;
                const bool armed = failnew::arm(n, "qtwdl_bmp");
                try {
                    ok = reader.read(&image);
                } catch (...) {
                    escaped = true;
                }
                failed = failnew::disarm();
                ASSERT_TRUE(armed) << "the plug-in is not loaded";
                ASSERT_FALSE(escaped) << "an exception came out of QImageReader::read";
                if (failed == failnew::outcome::none || ok) {
                    // Nothing failed, or the failure was got over.
                    ASSERT_TRUE(ok);
                    EXPECT_EQ(digest_of(image), expected.digest);
                } else {
                    EXPECT_TRUE(image.isNull());
                    const QImage again = reader.read();
                    ASSERT_FALSE(again.isNull()) << reader.errorString().toStdString();
                    EXPECT_EQ(again.text("Reader"), reader_text);
                    EXPECT_EQ(digest_of(again), expected.digest);
                }
            }
            EXPECT_EQ(failnew::live(), before) << "blocks not freed";
            if (failed == failnew::outcome::none) {
                break;
            }
        }
        // The plugin allocates: some reads above did fail.
        EXPECT_GT(n, 1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Has to exist before the tests run, since Qt's search for plugins relies on the library paths
    // the application object sets up.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The image's colour space: from the embedded profile, from the calibrated
// primaries and gamma, sRGB for sRGB; none where the file says nothing or
// its profile cannot be used.
TEST(QtPlugin, TheColourSpaceComesFromTheHeader) {
    const bytes profile = plugintest::swapped_profile();
    {
        SCOPED_TRACE("embedded after the pixels");
        memory_reader in_memory(plugintest::colour_file(twbmp::kCsEmbedded, true));
        const QImage image = in_memory.reader().read();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.colorSpace().isValid());
        EXPECT_EQ(image.colorSpace().iccProfile(), to_array(profile));
        EXPECT_EQ(image.colorSpace().description().toStdString(), "swapped primaries");
    }
    {
        SCOPED_TRACE("calibrated");
        memory_reader in_memory(plugintest::colour_file(twbmp::kCsCalibratedRgb));
        const QImage image = in_memory.reader().read();
        ASSERT_FALSE(image.isNull());
        const QColorSpace space = image.colorSpace();
        ASSERT_TRUE(space.isValid());
        EXPECT_EQ(space.transferFunction(), QColorSpace::TransferFunction::Gamma);
        EXPECT_NEAR(space.gamma(), 2.2, 1e-3);
        // sRGB's primaries: each pure channel stays itself in sRGB.
        const QColorTransform to_srgb = space.transformationToColorSpace(QColorSpace::SRgb);
        const QRgb red = to_srgb.map(qRgb(255, 0, 0)), green = to_srgb.map(qRgb(0, 255, 0));
        EXPECT_GE(qRed(red), 250);
        EXPECT_LE(qGreen(red) + qBlue(red), 4);
        EXPECT_GE(qGreen(green), 250);
        EXPECT_LE(qRed(green) + qBlue(green), 4);
    }
    const std::vector<std::pair<const char *, bytes>> others = {
        {"sRGB", plugintest::colour_file(twbmp::kCsSrgb)},
        {"Windows", plugintest::colour_file(twbmp::kCsWindows)},
        {"a profile cut short", plugintest::colour_file(twbmp::kCsEmbedded, false, true)},
        {"colour fields of 0", plugintest::alpha_file()},
    };
    for (const auto &[name, file] : others) {
        SCOPED_TRACE(name);
        memory_reader in_memory(file);
        const QImage image = in_memory.reader().read();
        ASSERT_FALSE(image.isNull());
        const bool srgb = std::string(name) == "sRGB" || std::string(name) == "Windows";
        EXPECT_EQ(image.colorSpace().isValid(), srgb);
        if (srgb) {
            EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        }
    }
}
