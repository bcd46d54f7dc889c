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
#include <vector>

#include "copy_bytes.h"
#include "plugin_common.h"
#include "twdl_row_convert.h"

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

    // Run-length codes are fetched a byte at a time: from a piece of the
    // device read ahead, which the next read or getc at another position
    // leaves.
    int32_t getc() override {
        if (position_ < ahead_at_ || position_ >= ahead_at_ + ahead_size_) {
            ahead_at_ = position_;
            ahead_size_ = 0;
            try {
                if (place()) {
                    ahead_size_ = std::max<qint64>(device_->read(ahead_, sizeof ahead_), 0);
                }
            } catch (...) {
                ahead_size_ = 0;
            }
            if (ahead_size_ == 0) {
                return -1;
            }
        }
        return static_cast<unsigned char>(ahead_[position_++ - ahead_at_]);
    }

  private:
    // Brings the shared device to this stream's own position: with base_ 100 and position_ 54 that
    // is 154. The seek is skipped when the device already stands there, as it does in a run of
    // reads by one stream.
    bool place() {
        const qint64 at = base_ + position_;
        return device_->pos() == at || device_->seek(at);
    }

    QIODevice *device_;
    qint64 base_;
    char ahead_[4096];
    int64_t ahead_at_ = 0;  // the position of ahead_[0]
    int64_t ahead_size_ = 0;
};

// Gives out streams that share one device. The device is not owned, so it has to outlive this
// source and its streams.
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

// How long a sequential device that has no bytes yet is waited for, each
// time, before its data is taken to have ended.
constexpr int kDeviceWaitMs = 10000;

// A sequential device cannot seek back: its bytes are kept as they are read,
// read only as far as the module asks, and waited for when the device has
// none yet (a pipe whose writer pauses).
class sequential_bytes {
  public:
    explicit sequential_bytes(QIODevice *device) : device_(device) {}

    // The bytes here from `at` on, after reading up to `at + count` of
    // them; their count, 0 past the end.
    int64_t fill(int64_t at, int64_t count) {
        char chunk[64 * 1024];
        while (!ended_ && int64_t(bytes_.size()) < at + count) {
            const qint64 n = device_->read(chunk, qint64(sizeof chunk));
            if (n > 0) {
                bytes_.insert(bytes_.end(), chunk, chunk + n);
            } else if (n < 0 || !device_->waitForReadyRead(kDeviceWaitMs)) {
                ended_ = true;
            }
        }
        return std::clamp<int64_t>(int64_t(bytes_.size()) - at, 0, count);
    }
    const uint8_t *at(int64_t position) const { return bytes_.data() + position; }

  private:
    QIODevice *device_;
    std::vector<uint8_t> bytes_;
    bool ended_ = false;
};

class sequential_stream : public twplugin::positioned_stream {
  public:
    explicit sequential_stream(std::shared_ptr<sequential_bytes> bytes)
        : bytes_(std::move(bytes)) {}

    // Qt's allocations throw std::bad_alloc: the end of the file here.
    int32_t read(void *buffer, int32_t count) override {
        try {
            const int64_t n = count <= 0 ? 0 : bytes_->fill(position_, count);
            if (n > 0) {
                twdl_common::copy_bytes(buffer, bytes_->at(position_), size_t(n));
                position_ += n;
            }
            return int32_t(n);
        } catch (...) {
            return 0;
        }
    }

    int32_t getc() override {
        uint8_t c = 0;
        return read(&c, 1) == 1 ? c : -1;
    }

  private:
    std::shared_ptr<sequential_bytes> bytes_;
};

class sequential_source : public twhost::source {
  public:
    explicit sequential_source(QIODevice *device)
        : bytes_(std::make_shared<sequential_bytes>(device)) {}
    std::unique_ptr<twhost::stream> open() const override {
        return std::make_unique<sequential_stream>(bytes_);
    }
    std::string describe() const override { return "device"; }

  private:
    std::shared_ptr<sequential_bytes> bytes_;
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

// Has to agree with store_row, which writes each line by the same bit counts. Depths such as 4
// bits fall to the default and are widened to one byte a pixel.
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
const char kErrorKey[] = "Error";

// One stored row into a scan line of the image's format: Format_Mono packs
// bits as the file does, Format_Indexed8 is one byte a pixel.
void store_row(const twhost::image_info &info, const uint8_t *row, uchar *line) {
    const int bits = info.bit_count;
    const twhost::row_target target = bits == 1    ? twhost::row_target::packed1
                                      : bits == 24 ? twhost::row_target::rgb
                                      : bits == 32 ? twhost::row_target::argb32
                                                   : twhost::row_target::packed8;
    twhost::convert_row(twhost::module_row_form(info), row, info.width, target, line);
}

// A bitmap array's first element follows its 14-byte array header.
constexpr int kSignatureBytes = 16;

// "BM", or "BA" with the signature of a bitmap, icon or pointer after the
// array header: the files the extended module reads (the described one
// refuses an array with its text, as any form it does not know).
bool has_bmp_signature(const QByteArray &first) {
    if (first.startsWith("BM")) {
        return true;
    }
    if (!first.startsWith("BA") || first.size() < kSignatureBytes) {
        return false;
    }
    const QByteArray element = first.mid(14, 2);
    return element == "BM" || element == "CI" || element == "IC" || element == "CP" ||
           element == "PT";
}

}  // namespace

bmp_handler::bmp_handler() = default;
bmp_handler::~bmp_handler() = default;

// Neither these nor any other function that Qt calls lets an exception out:
// Qt's own code would pass it on to the program.
bool bmp_handler::canRead(QIODevice *device) {
    try {
        return device != nullptr && has_bmp_signature(device->peek(kSignatureBytes));
    } catch (...) {
        return false;
    }
}

bool bmp_handler::is_bmp() const {
    QIODevice *dev = device();
    if (signature_device_ == dev && dev != nullptr) {
        return is_bmp_;
    }
    // Known once the signature could be peeked: from then on the device may
    // stand anywhere. A sequential device may not have it yet; an array's
    // needs its first element's too.
    const auto enough = [](const QByteArray &first) {
        return first.size() >= 2 && (!first.startsWith("BA") || first.size() >= kSignatureBytes);
    };
    QByteArray first = dev != nullptr ? dev->peek(kSignatureBytes) : QByteArray();
    while (dev != nullptr && dev->isSequential() && !enough(first) &&
           dev->waitForReadyRead(kDeviceWaitMs)) {
        first = dev->peek(kSignatureBytes);
    }
    if (first.size() < 2) {
        return false;
    }
    signature_device_ = dev;
    is_bmp_ = has_bmp_signature(first);
    return is_bmp_;
}

bool bmp_handler::canRead() const {
    try {
        // One image a file: none is left once it is read.
        if (read_done_ || !is_bmp()) {
            return false;
        }
        setFormat("bmp");
        return true;
    } catch (...) {
        return false;
    }
}

int bmp_handler::imageCount() const {
    try {
        return is_bmp() ? 1 : 0;
    } catch (...) {
        return 0;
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

// Holds a flag for the life of this.
class flag_scope {
  public:
    explicit flag_scope(bool &flag) : flag_(flag) { flag_ = true; }
    ~flag_scope() { flag_ = false; }
    flag_scope(const flag_scope &) = delete;
    flag_scope &operator=(const flag_scope &) = delete;

  private:
    bool &flag_;
};

bool bmp_handler::prepare() const {
    if (prepared_) {
        return image_ != nullptr;
    }
    // Asked again from the device while the header is read: not known yet,
    // and a second reading would move the device under the first.
    if (preparing_) {
        return false;
    }
    const flag_scope preparing(preparing_);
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
            is_bmp();
            if (dev->isSequential()) {
                source_ = std::make_shared<sequential_source>(dev);
            } else {
                source_ = std::make_shared<device_source>(dev, dev->pos());
            }
        }
        image_ = twplugin::open_image(*module_, source_);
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
    // From the device during a read: the module's image is in the middle of
    // a row, and the read under way goes on.
    if (reading_ || preparing_) {
        return false;
    }
    const flag_scope reading(reading_);
    bool ok = false;
    try {
        ok = prepare() && read_rows(out);
    } catch (const std::bad_alloc &) {
        // The image is given up: no rows are handed on.
        fail_for_memory();
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("The BMP reader failed.");
    }
    read_done_ = read_done_ || ok;
    // A file that ends early or is damaged gives the rows it has, and the
    // failure, whose text QImageReader has no place for but the log and the
    // Error key.
    if (!error_.isEmpty()) {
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
    int32_t delivered = 0;  // stored rows, from the first in the file
    try {
        twplugin::read_in_file_order(
            *image_, [&](int32_t first, int32_t count, const uint8_t *data) {
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t stored = first + k;
                    const int32_t y = info.top_down ? stored : info.height - 1 - stored;
                    store_row(info, data + size_t(k) * size_t(info.stride), img.scanLine(y));
                }
                delivered = first + count;
            });
    } catch (const twhost::out_of_memory &) {
        throw;
    } catch (const twhost::error &e) {
        fail(e.what());
        // The rows that never came are transparent; those of palette
        // images are index 0.
        if (!img.hasAlphaChannel() && img.colorCount() == 0) {
            img = img.convertToFormat(QImage::Format_ARGB32);
            if (img.isNull()) {
                fail_for_memory();
                return false;
            }
        }
        for (int32_t stored = delivered; stored < info.height; ++stored) {
            const int32_t y = info.top_down ? stored : info.height - 1 - stored;
            std::memset(img.scanLine(y), 0, size_t(img.bytesPerLine()));
        }
        img.setText(kErrorKey, error_);
    }
    *out = img;
    return true;
}

// option() treats whatever passes this test and is neither Description nor Size as ImageFormat, so
// an option added here needs its own branch there.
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
            text += QStringLiteral("\n\n") + QString::fromUtf8(kErrorKey) + QStringLiteral(": ") +
                    error_;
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
