#pragma once

#include "gamepage/cover_fetch.h"

#include <QImage>
#include <QSize>
#include <QString>

// The box a cover is shown in, in logical pixels.
inline constexpr QSize cover_box{450, 300};

// A cover's picture read from its bytes: the image, or why there is none.
struct CoverPicture {
    QImage image;
    QString reason;
};

// Reads a picture from the network at the largest size that fits `box`
// (device pixels) with its proportions kept. Only PNG, JPEG, GIF, WebP and
// BMP are read, and a picture too large to decode is refused from its header.
CoverPicture read_cover_picture(const QByteArray &data, QSize box);

// Fetches a cover and reads its picture on its own thread, so that the GUI
// thread only turns an image of the shown size into a pixmap.
class CoverPictureThread final : public CoverFetchThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CoverPictureThread)

public:
    // `box` is in device pixels, for a screen of that device pixel ratio.
    CoverPictureThread(const QString &game_url, QSize box, qreal device_pixel_ratio);

    const QSize box;
    const qreal device_pixel_ratio;

signals:
    // Instead of picture_fetched; a picture that cannot be read is reported through fetch_failed.
    void picture_read(const QImage &image);

protected:
    void picture_arrived(const QByteArray &data) override;
};
