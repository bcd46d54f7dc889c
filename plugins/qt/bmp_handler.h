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
    // error_ set.
    bool prepare() const;

    mutable std::unique_ptr<twhost::module> module_;
    mutable std::unique_ptr<twhost::image> image_;
    mutable bool prepared_ = false;
    mutable QString error_;
};

#endif
