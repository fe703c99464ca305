// Time of one cover load (page fetch, picture fetch, decode and scaling, on
// the calling thread as the game page does it) and of one link extraction,
// against a loopback catalogue page. Medians of several runs.

#include "gamepage/game_info_page.h"
#include "gamepage/link_extraction.h"
#include "loopback_server.h"
#include "net/http_client.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray cover_png()
{
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1280, 720);
    gradient.setColorAt(0, QColor(0x1d, 0x4e, 0xd8));
    gradient.setColorAt(1, QColor(0xea, 0xb3, 0x08));
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A page of realistic size: navigation, text, and three sections of part links.
QByteArray catalogue_page(const QString &cover_url)
{
    QByteArray page = "<!doctype html><html><head><title>Star Harbor</title></head><body><nav>";
    for (int i = 0; i < 200; ++i)
        page += "<a href=\"/category/" + QByteArray::number(i) + "\">Category</a> ";
    page += "</nav><article><img src=\"" + cover_url.toUtf8() + "\">";
    for (int i = 0; i < 300; ++i)
        page += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p>";
    for (int section = 0; section < 3; ++section) {
        page += "<div class=\"su-spoiler su-spoiler-closed\"><div class=\"su-spoiler-content\">";
        for (int part = 0; part < 12; ++part)
            page += "<a href=\"https://files.example/k" + QByteArray::number(section * 100 + part) +
                    "#Star_Harbor_part" + QByteArray::number(part) + ".rar\">Part</a><br>";
        page += "</div></div>";
    }
    return page + "</article></body></html>";
}

} // namespace

int main(int argc, char *argv[])
{
    net::global_init();
    QApplication app(argc, argv);
    LoopbackServer server;
    if (!server.is_running()) {
        std::fprintf(stderr, "loopback server did not start\n");
        return 1;
    }
    server.on(QStringLiteral("/cover.png"), Reply::file(cover_png()));
    const QByteArray page = catalogue_page(server.url(QStringLiteral("/cover.png")));
    server.on(QStringLiteral("/game"), Reply::text(page));
    const QString url = server.url(QStringLiteral("/game"));

    constexpr int runs = 21;
    std::vector<double> cover_ms, extraction_ms;
    qsizetype links = 0;
    for (int run = 0; run < runs; ++run) {
        GameInfoPage game_page(QStringLiteral("Star Harbor"), url, Settings::defaults());
        QElapsedTimer clock;
        clock.start();
        game_page.load_content_from_html();
        cover_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (game_page.game_image->pixmap().size() != QSize(450, 253)) {
            std::fprintf(stderr, "cover load failed: %s\n", qPrintable(game_page.game_image->text()));
            return 1;
        }
        clock.start();
        links = extract_links(url, Settings::defaults().file_host_domain).size();
        extraction_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("catalogue page %lld KiB, cover PNG 1280x720 %lld KiB, %lld links\n",
                static_cast<long long>(page.size() / 1024), static_cast<long long>(cover_png().size() / 1024),
                static_cast<long long>(links));
    std::printf("cover load (fetch page + picture, decode, scale): median %.1f ms over %d runs\n",
                median(cover_ms), runs);
    std::printf("link extraction (fetch page, parse, select): median %.1f ms over %d runs\n",
                median(extraction_ms), runs);
    return 0;
}
