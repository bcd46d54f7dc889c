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

    bool canRead() const override;
    bool read(QImage *image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // Peeks at the signature without consuming it.
    static bool canRead(QIODevice *device);

  private:
    // Loads the module and reads the header, once; false on failure, with
    // error_ set. A failure for want of memory is tried again on the next call.
    bool prepare() const;
    // The prepared image's rows into *out; false, with error_ set and *out
    // holding the rows before the failure, when the module fails. Throws
    // std::bad_alloc when memory runs out.
    bool read_rows(QImage *out);
    QVariant option_value(ImageOption option) const;
    void fail(const char *text) const noexcept;
    void fail_for_memory() const noexcept;

    mutable std::unique_ptr<twhost::module> module_;
    mutable std::shared_ptr<const twhost::source> source_;
    mutable std::unique_ptr<twhost::image> image_;
    mutable bool prepared_ = false;
    mutable QString error_;
};

#endif
