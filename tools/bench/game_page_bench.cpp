// Time of one cover load (page and picture fetched, decoded and scaled on
// the cover's thread) and of one link extraction,
// against a loopback catalogue page. Medians of several runs.
//
// Then, once each, both against generated hostile pages: the cover load's
// time until the page shows its outcome, the extraction's time, and how far
// the process's resident memory rises while each runs. Pass --quick to leave
// out the pages that take long without bounds.

#include "base/error.h"
#include "gamepage/cover_picture.h"
#include "gamepage/game_info_page.h"
#include "gamepage/link_extraction.h"
#include "loopback_server.h"
#include "net/http_client.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The cover loads on a thread of its own; its result reaches the page
// through the event loop before the thread object goes.
void load_cover(GameInfoPage &page)
{
    page.load_content_from_html();
    QEventLoop loop;
    QObject::connect(page.cover_thread, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

// The longest time in ms the GUI thread goes without running its event loop
// while one cover loads: a ticker every millisecond notes each gap.
double longest_stall_ms(GameInfoPage &page)
{
    QElapsedTimer since_tick;
    qint64 longest_ns = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest_ns = std::max(longest_ns, since_tick.nsecsElapsed());
        since_tick.restart();
    });
    since_tick.start();
    ticker.start();
    load_cover(page);
    longest_ns = std::max(longest_ns, since_tick.nsecsElapsed());
    return double(longest_ns) / 1e6;
}

// A photograph-like JPEG: a gradient with noise, so that it does not
// compress to nothing.
QByteArray cover_jpeg(QSize size, bool progressive)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(0x1d, 0x4e, 0xd8));
    gradient.setColorAt(1, QColor(0xea, 0xb3, 0x08));
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QRandomGenerator noise(7);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] ^= noise.bounded(16u) * 0x010101u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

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

// In MiB; -1 where it cannot be read.
double peak_memory_mib()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Linux's peak resident memory of this process, reset to the present
// resident memory once freed memory went back to the system; returns that.
double reset_peak_memory()
{
    malloc_trim(0);
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        file.write("5");
    file.close();
    return peak_memory_mib();
}

struct Hostile {
    const char *name;
    QByteArray page;
    bool slow_without_bounds;
};

QList<Hostile> hostile_pages(const QString &cover_url)
{
    const QByteArray img = "<img src=\"" + cover_url.toUtf8() + "\">";
    QByteArray many_attributes = "<p";
    for (int i = 0; i < 20'000; ++i)
        many_attributes += " a" + QByteArray::number(i);
    many_attributes += '>';
    QByteArray reopened;
    for (int repeat = 0; repeat < 900; ++repeat) {
        reopened += "<div>";
        for (int b = 0; b < 100; ++b)
            reopened += "<b x=" + QByteArray::number(b) + '>';
        reopened += "</div>x";
    }
    return {
        {"400 KB of nested div (80,000 levels)", QByteArray("<div>").repeated(80'000) + img, true},
        {"3 MB of a (1,000,000 elements)", img + QByteArray("<a>").repeated(1'000'000), false},
        {"32 MiB of a (the former body cap)", img + QByteArray("<a>").repeated((32 * 1024 * 1024 - 1024) / 3),
         true},
        {"one element with 20,000 attributes", img + many_attributes, true},
        {"formatting reopened 900 times", img + reopened, false},
    };
}

// The cover load and the link extraction on a page of realistic size,
// medians of several runs; false when a cover did not load.
bool time_catalogue_page(LoopbackServer &server)
{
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
        load_cover(game_page);
        cover_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (game_page.game_image->pixmap().size() != QSize(450, 253)) {
            std::fprintf(stderr, "cover load failed: %s\n", qPrintable(game_page.game_image->text()));
            return false;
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
    return true;
}

// The GUI thread shows the picture; nothing larger than the shown size reaches it.
void time_large_covers(LoopbackServer &server)
{
    struct Large {
        const char *name;
        QByteArray jpeg;
    };
    const Large large[] = {
        {"4K JPEG 3840x2160", cover_jpeg({3840, 2160}, false)},
        {"progressive JPEG 8192x3906", cover_jpeg({8192, 3906}, true)},
    };
    constexpr int stall_runs = 5;
    std::printf("\nlongest GUI thread stall while a large cover arrives, median over %d runs:\n", stall_runs);
    for (const Large &picture : large) {
        server.on(QStringLiteral("/large.jpg"), Reply::file(picture.jpeg));
        server.on(QStringLiteral("/large"),
                  Reply::text(catalogue_page(server.url(QStringLiteral("/large.jpg")))));
        std::vector<double> stalls;
        QString outcome;
        for (int run = 0; run < stall_runs; ++run) {
            GameInfoPage game_page(QStringLiteral("Large"), server.url(QStringLiteral("/large")),
                                   Settings::defaults());
            stalls.push_back(longest_stall_ms(game_page));
            outcome = game_page.game_image->text().isEmpty()
                          ? QStringLiteral("shown at %1 x %2")
                                .arg(game_page.game_image->pixmap().width())
                                .arg(game_page.game_image->pixmap().height())
                          : game_page.game_image->text();
        }
        std::printf("  %-28s %6lld KiB: %7.1f ms (%s)\n", picture.name,
                    static_cast<long long>(picture.jpeg.size() / 1024), median(stalls), qPrintable(outcome));
    }
    std::fflush(stdout);
}

// One hostile page, once: the cover load, then the link extraction, each
// with the rise of the peak resident memory while it runs.
void time_hostile_page(const QString &hostile_url)
{
    GameInfoPage game_page(QStringLiteral("Hostile"), hostile_url, Settings::defaults());
    double before = reset_peak_memory();
    QElapsedTimer clock;
    clock.start();
    load_cover(game_page);
    const double cover_time = double(clock.nsecsElapsed()) / 1e6;
    const QString cover_outcome = game_page.game_image->text().isEmpty() ? QStringLiteral("picture shown")
                                                                         : game_page.game_image->text();
    std::printf("  cover load              %9.1f ms, peak +%7.1f MiB: %s\n", cover_time,
                peak_memory_mib() - before, qPrintable(cover_outcome));

    before = reset_peak_memory();
    clock.start();
    QString extraction_outcome;
    try {
        extraction_outcome =
            QString::number(extract_links(hostile_url, Settings::defaults().file_host_domain).size()) +
            QStringLiteral(" links");
    } catch (const Error &error) {
        extraction_outcome = error.message();
    }
    const double extraction_time = double(clock.nsecsElapsed()) / 1e6;
    std::printf("  link extraction         %9.1f ms, peak +%7.1f MiB: %s\n", extraction_time,
                peak_memory_mib() - before, qPrintable(extraction_outcome));
    std::fflush(stdout);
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
    if (!time_catalogue_page(server))
        return 1;
    time_large_covers(server);

    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    std::printf("\nhostile pages, once each: time, rise of peak resident memory, outcome\n");
    for (const Hostile &hostile : hostile_pages(server.url(QStringLiteral("/cover.png")))) {
        if (quick && hostile.slow_without_bounds)
            continue;
        server.on(QStringLiteral("/hostile"), Reply::text(hostile.page));
        std::printf("%s, %lld KiB:\n", hostile.name, static_cast<long long>(hostile.page.size() / 1024));
        time_hostile_page(server.url(QStringLiteral("/hostile")));
    }
    return 0;
}
