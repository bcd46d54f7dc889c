// Reading through the module from a QIODevice.
#include "bmp_handler.h"

#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QVariant>
#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <new>

#include "plugin_common.h"

namespace {

// The device from where the image starts, as the module's file. Every stream
// keeps its own position and places the device there before it reads.
class device_stream : public twplugin::positioned_stream {
  public:
    device_stream(QIODevice *device, qint64 base) : device_(device), base_(base) {}

    // The module calls these: a failure of the device (Qt's allocations
    // throw std::bad_alloc) is an end of the file, never an exception.
    int32_t read(void *buffer, int32_t count) override {
        try {
            if (count <= 0 || !place()) {
                return 0;
            }
            const qint64 n = device_->read(static_cast<char *>(buffer), count);
            if (n <= 0) {
                return 0;
            }
            position_ += n;
            return int32_t(n);
        } catch (...) {
            return 0;
        }
    }

    int32_t getc() override {
        try {
            char c;
            if (!place() || !device_->getChar(&c)) {
                return -1;
            }
            ++position_;
            return static_cast<unsigned char>(c);
        } catch (...) {
            return -1;
        }
    }

  private:
    bool place() {
        const qint64 at = base_ + position_;
        return device_->pos() == at || device_->seek(at);
    }

    QIODevice *device_;
    qint64 base_;
};

class device_source : public twhost::source {
  public:
    device_source(QIODevice *device, qint64 base) : device_(device), base_(base) {}
    std::unique_ptr<twhost::stream> open() const override {
        return std::make_unique<device_stream>(device_, base_);
    }
    std::string describe() const override { return "device"; }

  private:
    QIODevice *device_;
    qint64 base_;
};

// The image's colour space: its embedded profile, its primaries and gamma,
// or sRGB; none when the file says nothing or what it says cannot be used.
QColorSpace colour_space_of(const twhost::colour_info &c) {
    if (!c.problem.empty()) {
        return {};
    }
    switch (c.space) {
        case twhost::colour_space::srgb:
        case twhost::colour_space::windows:
            return QColorSpace(QColorSpace::SRgb);
        case twhost::colour_space::embedded:
            return QColorSpace::fromIccProfile(QByteArray(
                reinterpret_cast<const char *>(c.profile.data()), qsizetype(c.profile.size())));
        case twhost::colour_space::calibrated: {
            // Qt takes chromaticities and one gamma: the white point is
            // where the primaries add up, the gamma the channels' mean.
            const auto xy = [](double x, double y, double z) {
                return QPointF(x / (x + y + z), y / (x + y + z));
            };
            const auto &e = c.endpoints;
            const QPointF white = xy(e[0][0] + e[1][0] + e[2][0], e[0][1] + e[1][1] + e[2][1],
                                     e[0][2] + e[1][2] + e[2][2]);
            return QColorSpace(white, xy(e[0][0], e[0][1], e[0][2]), xy(e[1][0], e[1][1], e[1][2]),
                               xy(e[2][0], e[2][1], e[2][2]), QColorSpace::TransferFunction::Gamma,
                               float((c.gamma[0] + c.gamma[1] + c.gamma[2]) / 3));
        }
        default:
            return {};
    }
}

QImage::Format format_of(const twhost::image_info &info) {
    switch (info.bit_count) {
        case 1:
            return QImage::Format_Mono;
        case 24:
            return QImage::Format_RGB888;
        case 32:
            return QImage::Format_ARGB32;
        default:
            return QImage::Format_Indexed8;
    }
}

const char kReaderKey[] = "Reader";

// One stored row into a scan line of the image's format.
void store_row(const twhost::image_info &info, const uint8_t *row, uchar *line) {
    const int bits = info.bit_count;
    if (bits == 1 || bits == 8) {
        // Format_Mono packs bits as the file does; Format_Indexed8 is one byte a pixel.
        std::memcpy(line, row, size_t(info.pixel_bytes()));
    } else if (bits == 24) {
        twplugin::stored_to_rgb(info, row, line);
    } else if (bits == 32) {
        auto *argb = reinterpret_cast<QRgb *>(line);
        for (int32_t x = 0; x < info.width; ++x) {
            const uint8_t *p = row + 4 * x;
            argb[x] = qRgba(p[2], p[1], p[0], p[3]);
        }
    } else {
        const unsigned mask = (1u << bits) - 1;
        for (int32_t x = 0; x < info.width; ++x) {
            const int64_t bit = int64_t(x) * bits;
            line[x] = uchar((row[bit / 8] >> (8 - bits - bit % 8)) & mask);
        }
    }
}

}  // namespace

bmp_handler::bmp_handler() = default;
bmp_handler::~bmp_handler() = default;

// Neither these nor any other function that Qt calls lets an exception out:
// Qt's own code would pass it on to the program.
bool bmp_handler::canRead(QIODevice *device) {
    try {
        return device != nullptr && device->peek(2) == "BM";
    } catch (...) {
        return false;
    }
}

bool bmp_handler::canRead() const {
    try {
        if (!canRead(device())) {
            return false;
        }
        setFormat("bmp");
        return true;
    } catch (...) {
        return false;
    }
}

void bmp_handler::fail(const char *text) const noexcept {
    try {
        error_ = QString::fromUtf8(text);
    } catch (...) {
        fail_for_memory();
    }
}

void bmp_handler::fail_for_memory() const noexcept {
    error_ = QStringLiteral("Unable to allocate memory for image.");
}

bool bmp_handler::prepare() const {
    if (prepared_) {
        return image_ != nullptr;
    }
    QIODevice *dev = device();
    if (dev == nullptr) {
        prepared_ = true;
        error_ = QStringLiteral("No device to read from.");
        return false;
    }
    try {
        if (!module_) {
            module_ = twplugin::load_module();
        }
        if (!source_) {
            if (dev->isSequential()) {
                // No seeking back on a stream: its bytes are read into
                // memory. Once they are read, there is no trying again.
                prepared_ = true;
                const QByteArray all = dev->readAll();
                source_ = std::make_shared<twhost::memory_source>(
                    std::vector<uint8_t>(all.constBegin(), all.constEnd()), "device");
                prepared_ = false;
            } else {
                source_ = std::make_shared<device_source>(dev, dev->pos());
            }
        }
        image_ = std::make_unique<twhost::image>(*module_, source_);
        prepared_ = true;
        error_.clear();
        return true;
    } catch (const std::bad_alloc &) {
        // Left to try again: the next call may find the memory.
        fail_for_memory();
    } catch (const std::exception &e) {
        prepared_ = true;
        fail(e.what());
    } catch (...) {
        prepared_ = true;
        fail("The BMP reader failed.");
    }
    image_.reset();
    return false;
}

bool bmp_handler::read(QImage *out) {
    bool ok = false;
    try {
        if (!prepare()) {
            return false;
        }
        ok = read_rows(out);
    } catch (const std::bad_alloc &) {
        // The image is given up: no rows are handed on.
        fail_for_memory();
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("The BMP reader failed.");
    }
    // A file that ends early gives the rows it has, and the failure, whose
    // text QImageReader has no place for but the log and the Error key.
    if (!ok) {
        try {
            qWarning("BMP reader: %s", qUtf8Printable(error_));
        } catch (...) {
        }
    }
    return ok;
}

bool bmp_handler::read_rows(QImage *out) {
    const twhost::image_info &info = image_->info();
    QImage img;
    if (!QImageIOHandler::allocateImage(QSize(info.width, info.height), format_of(info), &img)) {
        fail_for_memory();
        return false;
    }
    if (!info.palette.empty()) {
        QList<QRgb> table;
        for (const twhost::rgb &c : info.palette) {
            table.append(qRgb(c.r, c.g, c.b));
        }
        img.setColorTable(table);
    }
    img.fill(0);
    img.setColorSpace(colour_space_of(info.colour));
    img.setText(kReaderKey, QString::fromStdString(module_->version_text()));
    bool ok = true;
    try {
        twplugin::read_in_file_order(
            *image_, [&](int32_t first, int32_t count, const uint8_t *data) {
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t stored = first + k;
                    const int32_t y = info.top_down ? stored : info.height - 1 - stored;
                    store_row(info, data + size_t(k) * size_t(info.stride), img.scanLine(y));
                }
            });
    } catch (const twhost::error &e) {
        fail(e.what());
        ok = false;
    }
    *out = img;
    return ok;
}

bool bmp_handler::supportsOption(ImageOption option) const {
    return option == Size || option == ImageFormat || option == Description;
}

QVariant bmp_handler::option(ImageOption option) const {
    try {
        return option_value(option);
    } catch (...) {
        return {};
    }
}

QVariant bmp_handler::option_value(ImageOption option) const {
    if (!supportsOption(option)) {
        return {};
    }
    const bool ok = prepare();
    if (option == Description) {
        // Key-value pairs as QImageReader::text() reads them.
        QString text = QString::fromUtf8(kReaderKey) + QStringLiteral(": ");
        text += module_ ? QString::fromStdString(module_->version_text()) : QString();
        if (!error_.isEmpty()) {
            text += QStringLiteral("\n\nError: ") + error_;
        }
        return text;
    }
    if (!ok) {
        return {};
    }
    const twhost::image_info &info = image_->info();
    if (option == Size) {
        return QSize(info.width, info.height);
    }
    return int(format_of(info));
}
