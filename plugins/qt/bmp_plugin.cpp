// The factory of the Qt image plugin.
#include "bmp_plugin.h"

#include <memory>

#include "bmp_handler.h"

// Neither answers Qt with an exception: Qt's own code would pass it on to
// the program.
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

// Null when there is no memory for the handler: Qt tries its other readers.
QImageIOHandler *bmp_plugin::create(QIODevice *device, const QByteArray &format) const {
    try {
        auto handler = std::make_unique<bmp_handler>();
        handler->setDevice(device);
        handler->setFormat(format);
        return handler.release();
    } catch (...) {
        return nullptr;
    }
}
