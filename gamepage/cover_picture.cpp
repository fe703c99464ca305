#include "gamepage/cover_picture.h"

#include <QBuffer>
#include <QImageReader>
#include <QList>

namespace {

// Formats by the names QImageReader gives them.
const QList<QByteArray> cover_formats = {"png", "jpeg", "gif", "webp", "bmp"};
// Formats without scaled reading are decoded whole at 4 bytes a pixel
// first: at most 128 MB.
constexpr int max_cover_side = 8192;
constexpr qint64 max_cover_pixels = 32'000'000;

CoverPicture refused(const QString &reason)
{
    return {QImage(), reason};
}

} // namespace

CoverPicture read_cover_picture(const QByteArray &data, QSize box)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // Decided by content, as a browser does; other formats (and their
    // decoders) are never used for a picture from the network.
    const QByteArray format = QImageReader::imageFormat(&buffer);
    if (!format.isEmpty() && !cover_formats.contains(format)) {
        return refused(u"pictures in " % QString::fromLatin1(format.toUpper()) %
                       u" format are not shown (only PNG, JPEG, GIF, WebP and BMP)");
    }
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > max_cover_side || size.height() > max_cover_side ||
                           qint64(size.width()) * size.height() > max_cover_pixels)) {
        return refused(u"the picture is too large (" % QString::number(size.width()) % u" \u00D7 " %
                       QString::number(size.height()) % u" pixels; at most " %
                       QString::number(max_cover_side) % u" on a side and " %
                       QString::number(max_cover_pixels / 1'000'000) % u" megapixels are shown)");
    }
    const auto fitted = [box](QSize whole) {
        return whole.scaled(box, Qt::KeepAspectRatio).expandedTo({1, 1});
    };
    // Told the size, a JPEG decoder skips the detail it would throw away.
    QSize shown = size.isValid() ? fitted(size) : QSize();
    if (shown.isValid())
        reader.setScaledSize(shown);
    QImage image = reader.read();
    if (image.isNull())
        return refused(u"the picture could not be decoded (" % reader.errorString() % u")");
    if (!shown.isValid())
        shown = fitted(image.size());
    if (image.size() != shown)
        image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The formats a pixmap holds as they are, so that making one copies only.
    image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return {image, QString()};
}

CoverPictureThread::CoverPictureThread(const QString &game_url, QSize box, qreal device_pixel_ratio)
    : CoverFetchThread(game_url)
    , box(box)
    , device_pixel_ratio(device_pixel_ratio)
{}

void CoverPictureThread::picture_arrived(const QByteArray &data)
{
    CoverPicture picture = read_cover_picture(data, box);
    if (picture.image.isNull()) {
        emit fetch_failed(picture.reason);
        return;
    }
    picture.image.setDevicePixelRatio(device_pixel_ratio);
    emit picture_read(picture.image);
}
