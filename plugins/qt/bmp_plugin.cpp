// The factory of the Qt image plugin.
#include "bmp_plugin.h"

#include "bmp_handler.h"

// Tells Qt whether a named format or a device's first bytes can be read here, and makes the
// bmp_handler that reads them.
QImageIOPlugin::Capabilities bmp_plugin::capabilities(QIODevice *device,
                                                      const QByteArray &format) const {
    if (format == "bmp") {
        return CanRead;
    }
    // Another format's name is refused without touching the device.
    if (!format.isEmpty() || device == nullptr || !device->isReadable()) {
        return {};
    }
    return bmp_handler::canRead(device) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler *bmp_plugin::create(QIODevice *device, const QByteArray &format) const {
    // The caller owns the handler.
    auto *handler = new bmp_handler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}
