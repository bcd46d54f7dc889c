// One image read through the module from a QIODevice.
#ifndef TWDL_QT_BMP_HANDLER_H
#define TWDL_QT_BMP_HANDLER_H

#include <QImageIOHandler>
#include <QString>
#include <memory>

#include "twdl_host.h"

class bmp_handler : public QImageIOHandler {
  public:
    bmp_handler();
    ~bmp_handler() override;

    // Whatever the device's position: canRead() until the image is read,
    // imageCount() 1, for a file that starts with the BMP signature.
    bool canRead() const override;
    int imageCount() const override;
    bool read(QImage *image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // Peeks at the signature without consuming it.
    static bool canRead(QIODevice *device);

  private:
    // Loads the module and reads the header, once; false on failure, with
    // error_ set. A failure for want of memory is tried again on the next call.
    bool prepare() const;
    // Whether the device's first bytes are a signature, peeked once
    // where the device stood first (sequential devices waited for).
    bool is_bmp() const;
    // The prepared image's rows into *out. When the module fails on a row,
    // *out holds the rows before it, the rest transparent (index 0 in palette
    // images), with error_ set and the Error text key: still true. False when
    // there is no memory for the image. Throws std::bad_alloc and
    // twhost::out_of_memory when memory runs out.
    bool read_rows(QImage *out);
    QVariant option_value(ImageOption option) const;
    void fail(const char *text) const noexcept;
    void fail_for_memory() const noexcept;

    mutable std::unique_ptr<twhost::module> module_;
    mutable std::shared_ptr<const twhost::source> source_;
    mutable std::unique_ptr<twhost::image> image_;
    mutable bool prepared_ = false;
    mutable QString error_;
    mutable QIODevice *signature_device_ = nullptr;  // the device is_bmp_ is known of
    mutable bool is_bmp_ = false;
    bool read_done_ = false;
    // Set while the header or the rows are read: the device's reads are the
    // application's code, which may call this handler again.
    mutable bool preparing_ = false;
    bool reading_ = false;
};

#endif
