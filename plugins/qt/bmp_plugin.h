// The Qt image plugin: BMP files read through the BMP reader module.
#ifndef TWDL_QT_BMP_PLUGIN_H
#define TWDL_QT_BMP_PLUGIN_H

#include <QImageIOPlugin>

class bmp_plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "twdl_bmp.json")

  public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;
};

#endif
