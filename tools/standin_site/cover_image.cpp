/*
 * Paints a cover in memory from nothing but the path and title, and returns it encoded as PNG; the
 * colours come from a hash of the path, so a game keeps its colours from run to run.
 */
#include "cover_image.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace {

constexpr int cover_width = 1280;
constexpr int cover_height = 720;

} // namespace

QByteArray render_cover_png(const QString &path, const QString &title)
{
    const QByteArray hash = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5);
    // Scales a byte to 0..359: 128 gives 128 * 359 / 255 = 180. The second hue lies 40 to 119
    // degrees further on, so the two ends always differ; a second byte of 100 adds 40 + 20 and
    // gives 240.
    const int hue = quint8(hash.at(0)) * 359 / 255;
    const int second_hue = (hue + 40 + quint8(hash.at(1)) % 80) % 360;

    QImage image(cover_width, cover_height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, cover_width, cover_height);
    gradient.setColorAt(0, QColor::fromHsv(hue, 170, 150));
    gradient.setColorAt(1, QColor::fromHsv(second_hue, 200, 60));
    painter.fillRect(image.rect(), gradient);

    const QRect band(0, cover_height / 2 - 150, cover_width, 300);
    painter.fillRect(band, QColor(0, 0, 0, 90));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(72);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(band.adjusted(60, 20, -60, -20), Qt::AlignCenter | Qt::TextWordWrap, title);
    font.setPixelSize(28);
    font.setBold(false);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 170));
    painter.drawText(QRect(0, cover_height - 80, cover_width, 60), Qt::AlignCenter,
                     QStringLiteral("stand-in cover: ") + path);
    // Ends painting before the image is read for saving.
    painter.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}
