// The Qt image plugin inside Qt: QT_PLUGIN_PATH leads to the build's plugin,
// and QImageReader reads through it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cstring>

#include "failing_new.h"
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
    explicit memory_reader(const bytes &file) {
        buffer_.setData(to_array(file));
        buffer_.open(QIODevice::ReadOnly);
        reader_.setDevice(&buffer_);
        reader_.setFormat("bmp");
    }
    QImageReader &reader() { return reader_; }

  private:
    QBuffer buffer_;
    QImageReader reader_;
};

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
        bytes_read += std::max<qint64>(n, 0);
        return n;
    }
};

// A stream that cannot seek, like a pipe.
class stream_device : public QIODevice {
  public:
    explicit stream_device(const QByteArray &data) : data_(data) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return data_.size() - offset_ + QIODevice::bytesAvailable();
    }

  protected:
    qint64 readData(char *data, qint64 size) override {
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

TEST(QtPlugin, ServesEverySampleWithTheModulesPixels) {
    const QString reader_text = QString::fromStdString(module_version());
    ASSERT_FALSE(reader_text.isEmpty());
    for (const auto &s : plugintest::samples()) {
        SCOPED_TRACE(s.name);
        QImageReader reader(QString::fromStdString(plugintest::sample_path(s.name)));
        EXPECT_EQ(reader.format(), QByteArray("bmp"));
        // Only our plugin sets this key; Qt's own reader knows nothing of it.
        EXPECT_EQ(reader.text("Reader"), reader_text);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.text("Reader"), reader_text);
        EXPECT_EQ(digest_of(image), s.digest);
    }
}

TEST(QtPlugin, FormatsFollowTheBitCount) {
    const struct {
        const char *file;
        QImage::Format format;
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
    EXPECT_EQ(reader.size(), QSize(64, 48));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
    EXPECT_FALSE(reader.text("Reader").isEmpty());
    // The header and palette, not the rows.
    EXPECT_LT(buffer.bytes_read, qint64(file.size()) - 64 * 48 / 2);

    // A file that has no rows at all still tells its size.
    bytes headers = file;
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
        stream_device stream(file);
        stream.open(QIODevice::ReadOnly);
        QImageReader from_stream(&stream, "bmp");
        const QImage streamed = from_stream.read();
        EXPECT_FALSE(streamed.text("Reader").isEmpty());
        EXPECT_EQ(digest_of(streamed), s.digest);

        QBuffer padded;
        padded.setData(QByteArray("garbage") + file);
        padded.open(QIODevice::ReadOnly);
        padded.seek(7);
        QImageReader from_offset(&padded);
        EXPECT_EQ(from_offset.format(), QByteArray("bmp"));
        const QImage image = from_offset.read();
        EXPECT_FALSE(image.text("Reader").isEmpty());
        EXPECT_EQ(digest_of(image), s.digest);
    }
}

TEST(QtPlugin, BrokenFilesFailWithTheModulesText) {
    const bytes file = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    bytes truncated = file;
    truncated.resize(1078 + 64 * 20 + 5);
    bytes sixty_four = file;
    sixty_four[28] = 64;  // a bit count that no module reads
    bytes header_only = file;
    header_only.resize(30);
    for (const bytes &broken : {truncated, sixty_four, header_only}) {
        const plugintest::module_answer expected = plugintest::module_reads(broken);
        ASSERT_NE(expected.error, "");
        SCOPED_TRACE(expected.error);
        memory_reader in_memory(broken);
        QImageReader &reader = in_memory.reader();
        QImage image;
        EXPECT_FALSE(reader.read(&image));
        EXPECT_EQ(reader.error(), QImageReader::InvalidDataError);
        EXPECT_EQ(reader.text("Error").toStdString(), expected.error);
    }
}

TEST(QtPlugin, TruncatedFileKeepsTheRowsItHas) {
    const bytes file = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    QImageReader whole_reader(QString::fromStdString(plugintest::sample_path("8bit.bmp")));
    const QImage whole = whole_reader.read();
    bytes truncated = file;
    const int kept = 20;
    truncated.resize(1078 + 64 * kept + 5);
    memory_reader in_memory(truncated);
    QImageReader &reader = in_memory.reader();
    QImage image;
    ASSERT_FALSE(reader.read(&image));
    ASSERT_EQ(image.size(), QSize(64, 48));
    // The file is stored bottom-up: its bottom rows came, the rest are 0.
    for (int y = 0; y < 48; ++y) {
        const bool have = y >= 48 - kept;
        const QByteArray got(reinterpret_cast<const char *>(image.constScanLine(y)), 64);
        const QByteArray want =
            have ? QByteArray(reinterpret_cast<const char *>(whole.constScanLine(y)), 64)
                 : QByteArray(64, '\0');
        EXPECT_EQ(got, want) << "row " << y;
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
            ASSERT_FALSE(failing.reader().read(&partial));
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
