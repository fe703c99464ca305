/*
 * Drives the game page, its cover loading, its link extraction and the search window that opens
 * it, with a loopback HTTP server playing both the catalogue site and the file host. A test first
 * registers replies on the server, then acts on a page, a window, a thread or the fetch function,
 * and polls with time-outs until the outcome shows. Modal download dialogs are handled from inside
 * their own event loop by DialogWatcher, and message boxes are recorded by MessageBoxCatcher; both
 * have to exist before the action that opens a window. The server lives through the whole run, so
 * a test that counts requests uses a path of its own or compares with an earlier count.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "download/download_dialog.h"
#include "gamepage/cover_fetch.h"
#include "gamepage/cover_picture.h"
#include "gamepage/game_info_page.h"
#include "gamepage/link_extraction.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <zlib.h>

namespace {

// A solid 100 x 100 GIF (Qt reads GIF but does not write it).
const QByteArray gif_100x100(
    "\x47\x49\x46\x38\x39\x61\x64\x00\x64\x00\xf0\x00\x00\x3b\x82\xf6\x00\x00\x00\x21\xf9\x04\x00\x00"
    "\x00\x00\x00\x2c\x00\x00\x00\x00\x64\x00\x64\x00\x00\x02\x73\x84\x8f\xa9\xcb\xed\x0f\xa3\x9c\xb4"
    "\xda\x8b\xb3\xde\xbc\xfb\x0f\x86\xe2\x48\x96\xe6\x89\xa6\xea\xca\xb6\xee\x0b\xc7\xf2\x4c\xd7\xf6"
    "\x8d\xe7\xfa\xce\xf7\xfe\x0f\x0c\x0a\x87\xc4\xa2\xf1\x88\x4c\x2a\x97\xcc\xa6\xf3\x09\x8d\x4a\xa7"
    "\xd4\xaa\xf5\x8a\xcd\x6a\xb7\xdc\xae\xf7\x0b\x0e\x8b\xc7\xe4\xb2\xf9\x8c\x4e\xab\xd7\xec\xb6\xfb"
    "\x0d\x8f\xcb\xe7\xf4\xba\xfd\x8e\xcf\xeb\xf7\xfc\xbe\xff\x0f\x18\x28\x38\x48\x58\x68\x78\x88\x98"
    "\xa8\xb8\xc8\xd8\xe8\xf8\x08\x69\x58\x00\x00\x3b",
    156);

// Writes a solid red picture in memory through Qt's image writers. A format whose Qt plugin is
// absent yields an empty array, so the WEBP and TIFF rows need those plugins installed.
QByteArray encoded(QSize size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Most significant byte first, the order PNG uses for lengths, sizes and checksums. For 8193
// (0x2001) the shifts 24, 16, 8 and 0 give the bytes 00 00 20 01.
QByteArray big_endian(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

QByteArray png_chunk(const QByteArray &type, const QByteArray &data)
{
    // The checksum covers the type and the data together, while the length field counts the data
    // alone; hence the joined array for one and data.size() for the other.
    const QByteArray typed = type + data;
    return big_endian(quint32(data.size())) + typed +
           big_endian(
               quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))));
}

// A well-formed PNG header for a picture of that size, with one row of data.
QByteArray png_claiming(quint32 width, quint32 height)
{
    // After the two sizes come 8 bits per channel, colour type 6 (RGBA) and zeros for compression,
    // filter and interlace. The explicit length 5 keeps the zero bytes, which would otherwise end
    // the literal early; together with the sizes the header has the 13 bytes PNG asks for.
    const QByteArray header = big_endian(width) + big_endian(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    // qCompress() puts a four-byte length of its own before the zlib stream. IDAT holds the bare
    // stream, so sliced(4) cuts that prefix off.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", qCompress(QByteArray(1, '\0')).sliced(4)) + png_chunk("IEND", {});
}

// An 8 x 8 true-colour TGA with an image ID and the version 2 footer.
QByteArray tga_8x8()
{
    // The fields not set below stay zero, which also fills the high bytes of the little-endian
    // width and height.
    QByteArray header(18, '\0');
    header[0] = 1;  // ID length
    header[2] = 2;  // uncompressed true colour
    header[12] = 8; // width
    header[14] = 8; // height
    header[16] = 32;
    header[17] = 8; // alpha bits
    // Eight zero bytes for the two offsets, then the 17 characters of the signature with their
    // closing zero, which makes the length 18 and the footer 26 bytes.
    QByteArray footer(8, '\0');
    footer += QByteArray("TRUEVISION-XFILE.", 18);
    // One byte for the image ID announced in header[0], then 8 x 8 pixels of 4 bytes: 257 bytes
    // between header and footer.
    return header + QByteArray(1 + 8 * 8 * 4, '\x40') + footer;
}

// A page whose first picture is img_tag; any later picture is never looked at.
QByteArray page_with_image(const QByteArray &img_tag)
{
    // The second picture is added only if img_tag holds one itself, since the row without an img
    // element needs a page with none at all. Its address differs from the first, so a loader that
    // picked it would end with another outcome than the row expects.
    const QByteArray later = img_tag.contains("<img") ? "<img src=\"http://127.0.0.1:1/later.png\">" : "";
    return "<html><head><title>t</title></head><body><header>" + img_tag + "</header>" + later +
           "</body></html>";
}

// Watches for the download dialog that a page runs modally: records each
// one, lets `act` drive it and closes it once `act` says it is done (at once
// without an act), so that exec() returns.
class DialogWatcher final : public QObject {
public:
    // exec() blocks its caller but runs a nested event loop, and that loop still fires this timer.
    // That is how a dialog can be driven and closed while the page's code waits for it.
    DialogWatcher()
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, &DialogWatcher::poll);
        timer.start();
    }

    // Called at each poll while a dialog is visible, about every 10 ms, so it has to bear repeated
    // calls. Returning false keeps the dialog open until the next poll.
    std::function<bool(DownloadDialog *)> act;
    // One entry per dialog object, however often it is shown. The QPointer turns null when the
    // dialog is deleted, while the entry stays and keeps the count right.
    QList<QPointer<DownloadDialog>> seen;
    // Runs parallel to `seen`: entry i tells how seen[i] was running when it was first noticed.
    QList<bool> application_modal;
    // Each time a dialog came into view, first or again.
    QList<QPointer<DownloadDialog>> shown;

private:
    void poll()
    {
        // A dialog is a window even when it has a parent, so one that is a child of the page is
        // listed here too.
        const auto widgets = QApplication::topLevelWidgets();
        QList<DownloadDialog *> visible;
        for (QWidget *widget : widgets) {
            auto *dialog = qobject_cast<DownloadDialog *>(widget);
            if (!dialog || !dialog->isVisible())
                continue;
            visible.append(dialog);
            if (!seen.contains(dialog)) {
                seen.append(dialog);
                application_modal.append(dialog->windowModality() == Qt::ApplicationModal);
            }
            // Recorded before act runs, so that act can read from the size of `shown` which
            // appearance it is dealing with.
            if (!visible_before.contains(dialog))
                shown.append(dialog);
            if (!act || act(dialog)) {
                dialog->reject();
                // A dialog closed here is left out of visible_before. If it is opened again before
                // the next poll, it then still counts as a new appearance.
                visible.removeOne(dialog);
            }
        }
        visible_before = visible;
    }

    // The dialogs left open by the previous poll. These plain pointers are only compared, not
    // followed, so one that outlives its dialog does no harm by being read.
    QList<DownloadDialog *> visible_before;

    QTimer timer;
};

// One press and release of the left button at `spot`, delivered to the
// window as the system delivers them: to whatever lies under the pointer.
void click_window(QWindow *window, QPoint spot, int timestamp)
{
    const QPointF global = window->mapToGlobal(QPointF(spot));
    // The buttons passed are those held after the event: the left one on the press, none on the
    // release. The time stamp is given by the caller because Qt tells a double click by the
    // distance between event times, not by when the events are handled.
    qt_handleMouseEvent(window, spot, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, {},
                        timestamp);
    qt_handleMouseEvent(window, spot, global, {}, Qt::LeftButton, QEvent::MouseButtonRelease, {}, timestamp);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills a table, and its namesake then runs once for each row, reading the columns with
// QFETCH.
class TestGamePage final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(server.is_running());
        QVERIFY(work_dir.isValid());
        // Done before the application is configured and before a search window exists, so that a
        // relative game_list.json leads into the temporary directory instead of wherever the test
        // was started.
        QVERIFY(QDir::setCurrent(work_dir.path()));
        QFile catalogue(work_dir.filePath(QStringLiteral("game_list.json")));
        QVERIFY(catalogue.open(QIODevice::WriteOnly));
        catalogue.write(R"([{"name": "hogwarts-legacy"}, {"name": "star-harbor-2019"}])");
        configure_application();
    }

    // A valid `shown` means the cover appears at that size with no text; an invalid one means no
    // picture and a text starting with `text`. Pictures are fitted into a box of 450 x 300 with
    // their proportions kept.
    void cover_outcomes_data()
    {
        QTest::addColumn<Reply>("picture");
        QTest::addColumn<QByteArray>("img_tag");
        QTest::addColumn<QSize>("shown");
        QTest::addColumn<QString>("text");

        const QByteArray pic = "<img src=\"" + server.url(QStringLiteral("/pic")).toUtf8() + "\">";
        QTest::addRow("png 900x300") << Reply::file(encoded({900, 300}, "PNG")) << pic << QSize(450, 150)
                                     << QString();
        // The width decides: 450 / 1280 is smaller than 300 / 720, and 720 x 450 / 1280 = 253.125
        // comes out as 253 rows.
        QTest::addRow("jpeg 1280x720")
            << Reply::file(encoded({1280, 720}, "JPEG")) << pic << QSize(450, 253) << QString();
        // Small pictures grow to the box as well. The factors are 4.5 for the width and 3 for the
        // height; the smaller one wins and gives 300 x 300.
        QTest::addRow("gif 100x100 enlarged")
            << Reply::file(gif_100x100) << pic << QSize(300, 300) << QString();
        QTest::addRow("webp 300x600")
            << Reply::file(encoded({300, 600}, "WEBP")) << pic << QSize(150, 300) << QString();
        // The target of the redirect, /real.png, is registered by cover_outcomes() itself as a 900
        // x 300 picture.
        QTest::addRow("picture behind a redirect")
            << Reply::redirect(server.url(QStringLiteral("/real.png")).toUtf8()) << pic << QSize(450, 150)
            << QString();
        // In this row and the next two the page gives no usable picture address, so the load ends
        // before /pic is asked for and the empty reply is only a filler.
        QTest::addRow("no img element") << Reply::file("") << QByteArray("<p>no picture</p>") << QSize()
                                        << QStringLiteral("\u26A0\uFE0F No image found in HTML");
        QTest::addRow("img without src") << Reply::file("") << QByteArray("<img alt=\"x\">") << QSize()
                                         << QStringLiteral("\u26A0\uFE0F Failed to load image: 'src'");
        QTest::addRow("relative src")
            << Reply::file("") << QByteArray("<img src=\"images/cover.jpg\">") << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: Invalid address");
        QTest::addRow("picture 404") << Reply::text("gone", 404) << pic << QSize()
                                     << QStringLiteral(
                                            "\u26A0\uFE0F Failed to load image: HTTP status 404 for ") +
                                            server.url(QStringLiteral("/pic"));
        QTest::addRow("undecodable data")
            << Reply::file("this is no picture") << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: the picture could "
                              "not be decoded");
        // The picture behind the page is a good one, so the nesting alone can make this row fail.
        QTest::addRow("page nested 5,000 levels deep")
            << Reply::file(encoded({900, 300}, "PNG")) << QByteArray("<div>").repeated(5000) + pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: the page nests its elements too deeply "
                              "(more than 1000 levels)");
        // The anchors take 3,000,000 bytes, which stays below the 4 MiB (4,194,304 bytes) allowed
        // for a page. This way the limit on elements is met and not the one on size. The picture
        // stands before them, yet the page is still refused as a whole.
        QTest::addRow("page of a million anchors")
            << Reply::file(encoded({900, 300}, "PNG")) << pic + QByteArray("<a>").repeated(1'000'000)
            << QSize() << QStringLiteral("\u26A0\uFE0F Failed to load image: the page has too many elements");
        // The padding alone fills the 4 MiB, and the markup around it takes the page over. The
        // address in the message tells that the page was too large, not the picture.
        QTest::addRow("page over 4 MiB")
            << Reply::file(encoded({900, 300}, "PNG")) << pic + QByteArray(4 * 1024 * 1024, ' ') << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: The response from ") +
                   server.url(QStringLiteral("/game")) + QStringLiteral(" is larger than 4 MiB");
        // Exactly one byte over the limit.
        QTest::addRow("picture over 16 MiB")
            << Reply::file(QByteArray(16 * 1024 * 1024 + 1, 'x')) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: The response from ") +
                   server.url(QStringLiteral("/pic")) + QStringLiteral(" is larger than 16 MiB");
        QTest::addRow("bmp 300x100") << Reply::file(encoded({300, 100}, "BMP")) << pic << QSize(450, 150)
                                     << QString();
        // The data is a proper TIFF, so the message has to name the format and not a failure to
        // decode.
        QTest::addRow("tiff refused")
            << Reply::file(encoded({300, 100}, "TIFF")) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: pictures in TIFF format are not shown");
        QTest::addRow("tga refused")
            << Reply::file(tga_8x8()) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: pictures in TGA format are not shown");
        // Decoded at 4 bytes a pixel this would need 40 GB, though the file itself is tiny; the
        // claimed size has to be judged before the pixels are read. The expected text stops at the
        // semicolon because it is compared as a beginning, which leaves the rest of the message
        // free.
        QTest::addRow("png claiming 100,000 x 100,000")
            << Reply::file(png_claiming(100'000, 100'000)) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: the picture is too large (100000 \u00D7 "
                              "100000 pixels;");
        // This picture and the next have only 8,193 pixels in all, so a limit on the area would
        // let them through. Each side is held to its own limit: 8192 x 1 is accepted further down,
        // one more is not.
        QTest::addRow("png claiming 8,193 x 1")
            << Reply::file(png_claiming(8193, 1)) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: the "
                              "picture is too large (8193 \u00D7 1 pixels;");
        QTest::addRow("png claiming 1 x 8,193")
            << Reply::file(png_claiming(1, 8193)) << pic << QSize()
            << QStringLiteral("\u26A0\uFE0F Failed to load image: the "
                              "picture is too large (1 \u00D7 8193 pixels;");
    }

    void cover_outcomes()
    {
        QFETCH(Reply, picture);
        QFETCH(QByteArray, img_tag);
        QFETCH(QSize, shown);
        QFETCH(QString, text);
        // Registering a path again replaces the reply of the row before. This is done ahead of the
        // page, which asks for /game as soon as it starts loading.
        server.on(QStringLiteral("/game"), Reply::text(page_with_image(img_tag)));
        server.on(QStringLiteral("/pic"), picture);
        server.on(QStringLiteral("/real.png"), Reply::file(encoded({900, 300}, "PNG")));
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/game")), settings());
        QVERIFY(!page.game_image->pixmap().isNull()); // the placeholder
        // Called directly to save the second that a page waits before it loads by itself.
        page.load_content_from_html();
        // The condition would hold at once if cover_thread were still unset, so this relies on the
        // call above setting it before it returns. Once the pointer is empty again, the label
        // shows the final outcome.
        QTRY_VERIFY_WITH_TIMEOUT(!page.cover_thread, 10'000);
        if (shown.isValid()) {
            QCOMPARE(page.game_image->pixmap().size(), shown);
            QVERIFY(page.game_image->text().isEmpty());
        } else {
            QVERIFY(page.game_image->pixmap().isNull());
            QVERIFY2(page.game_image->text().startsWith(text), qPrintable(page.game_image->text()));
        }
        // The list covers what the server has recorded so far, so page and picture requests are
        // both checked, along with those a redirect led to.
        for (const RecordedRequest &request : server.requests())
            QVERIFY(!request.has_header("User-Agent"));
    }

    // The cover's thread reads the picture at the shown size in device
    // pixels; the GUI thread gets nothing larger.
    void pictures_arrive_read_at_the_shown_size_data()
    {
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("image");
        // The box is 450 x 300 logical pixels times the ratio. Here the height decides: 300 / 3000
        // = 0.1, hence 400 x 300.
        QTest::addRow("jpeg 4000x3000") << encoded({4000, 3000}, "JPEG") << 1.0 << QSize(400, 300);
        // At ratio 2 the box is 900 x 600, and 720 x 900 / 1280 = 506.25 gives 506 rows.
        QTest::addRow("jpeg 1280x720 at ratio 2") << encoded({1280, 720}, "JPEG") << 2.0 << QSize(900, 506);
        QTest::addRow("png 8000x1000") << encoded({8000, 1000}, "PNG") << 1.0 << QSize(450, 56);
        // The exact height would be 450 / 8192, about 0.05 of a pixel. Rounded to zero it would
        // leave an empty picture.
        QTest::addRow("png 8192x1, a pixel high at least")
            << encoded({8192, 1}, "PNG") << 1.0 << QSize(450, 1);
        // The box is 675 x 450, so a square picture is bound by the height of 450.
        QTest::addRow("gif 100x100 enlarged at ratio 1.5") << gif_100x100 << 1.5 << QSize(450, 450);
    }

    void pictures_arrive_read_at_the_shown_size()
    {
        QFETCH(QByteArray, picture);
        QFETCH(qreal, ratio);
        QFETCH(QSize, image);
        const QByteArray pic = "<img src=\"" + server.url(QStringLiteral("/read.pic")).toUtf8() + "\">";
        server.on(QStringLiteral("/read"), Reply::text(page_with_image(pic)));
        server.on(QStringLiteral("/read.pic"), Reply::file(picture));
        CoverPictureThread thread(server.url(QStringLiteral("/read")), cover_box * ratio, ratio);
        QList<QImage> read;
        bool on_cover_thread = false;
        // The thread object belongs to the GUI thread, so a default connection would queue the
        // call for an event loop that stands still during wait(). The direct connection runs the
        // lambda in the thread that emits, which is also what on_cover_thread checks.
        connect(
            &thread, &CoverPictureThread::picture_read, &thread,
            [&](const QImage &arrived) {
                read.append(arrived);
                on_cover_thread = QThread::currentThread() == &thread;
            },
            Qt::DirectConnection);
        QString failure;
        connect(
            &thread, &CoverFetchThread::fetch_failed, &thread,
            [&](const QString &reason) { failure = reason; }, Qt::DirectConnection);
        thread.start();
        // The lambdas write to local variables from the other thread without a lock. Reading them
        // is sound only after wait() has returned true, since the thread has ended by then.
        QVERIFY(thread.wait(10'000));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(read.size(), 1);
        QVERIFY(on_cover_thread);
        QCOMPARE(read[0].size(), image);
        QCOMPARE(read[0].devicePixelRatio(), ratio);
    }

    // Each wait for data is shorter than the time-out, yet the whole load,
    // page and picture together, has to end at its budget.
    void cover_load_has_one_deadline_data()
    {
        QTest::addColumn<int>("page_pause");  // ms before each piece of the page
        QTest::addColumn<int>("page_pieces"); // 0: byte by byte
        QTest::addColumn<int>("picture_pause");
        QTest::addColumn<int>("picture_requests");
        // The page never gets complete within the budget, so its picture is not asked for: 0
        // requests. In the other rows the page arrives and the picture is cut off after its one
        // request.
        QTest::addRow("page trickles") << 400 << 0 << 0 << 0;
        QTest::addRow("picture trickles") << 0 << 1 << 400 << 1;
        QTest::addRow("page takes 1.5 s, then the picture trickles") << 500 << 4 << 400 << 1;
    }

    void cover_load_has_one_deadline()
    {
        QFETCH(int, page_pause);
        QFETCH(int, page_pieces);
        QFETCH(int, picture_pause);
        QFETCH(int, picture_requests);
        Reply page = Reply::text(
            page_with_image("<img src=\"" + server.url(QStringLiteral("/slow.png")).toUtf8() + "\">"));
        page.trickle = std::chrono::milliseconds(page_pause);
        // Rounds up so that there are never more pieces than asked for. A body of 203 bytes in 4
        // pieces gives (203 + 3) / 4 = 51 bytes each and 50 in the last; rounding down to 50 would
        // leave a fifth piece and one more pause.
        page.trickle_piece = page_pieces == 0 ? 1 : (page.body.size() + page_pieces - 1) / page_pieces;
        Reply picture = Reply::file(encoded({900, 300}, "PNG"));
        picture.trickle = std::chrono::milliseconds(picture_pause);
        server.on(QStringLiteral("/slow"), page);
        server.on(QStringLiteral("/slow.png"), picture);
        // Two rows let the same path be requested, so only the increase counts.
        const auto pictures_before = server.requests(QStringLiteral("/slow.png")).size();
        QElapsedTimer clock;
        clock.start();
        // The time-out of 5 s is longer than the budget of 2 s, so an end at about 2 s can only
        // come from the budget.
        const CoverFetch cover = fetch_cover(server.url(QStringLiteral("/slow")), std::chrono::seconds(5),
                                             std::chrono::seconds(2));
        // 2 s and a little, where a budget per request would give 3.5 s.
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
        QCOMPARE(cover.outcome, CoverFetch::Outcome::Failed);
        QCOMPARE(cover.reason, QStringLiteral("the cover took longer than 2 seconds"));
        QCOMPARE(server.requests(QStringLiteral("/slow.png")).size() - pictures_before, picture_requests);
    }

    // libcurl's own limit, set from the budget, may fire a moment before
    // steady_clock reaches the deadline; the user still sees the budget. The
    // race is lost now and then, so each row loads many times.
    void budget_message_whichever_clock_notices_first_data()
    {
        QTest::addColumn<bool>("slow_page");
        QTest::addRow("page trickles") << true;
        QTest::addRow("picture trickles") << false;
    }

    void budget_message_whichever_clock_notices_first()
    {
        QFETCH(bool, slow_page);
        Reply page = Reply::text(
            page_with_image("<img src=\"" + server.url(QStringLiteral("/race.png")).toUtf8() + "\">"));
        Reply picture = Reply::file(encoded({900, 300}, "PNG"));
        (slow_page ? page : picture).trickle = std::chrono::milliseconds(7);
        server.on(QStringLiteral("/race"), page);
        server.on(QStringLiteral("/race.png"), picture);
        // With a budget of 150 ms the loads of a row take about 4 s together.
        for (int load = 0; load < 25; ++load) {
            const CoverFetch cover = fetch_cover(server.url(QStringLiteral("/race")), std::chrono::seconds(5),
                                                 std::chrono::milliseconds(150));
            // The whole reason is compared, so a time-out reported in libcurl's own words fails
            // here. It also pins how a budget below a second is written: 150 ms as 0.15 seconds.
            QCOMPARE(cover.reason, QStringLiteral("the cover took longer than 0.15 seconds"));
        }
    }

    void catalogue_page_404_skips_the_picture()
    {
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/missing")), settings());
        const auto before = server.requests().size();
        page.load_content_from_html();
        QTRY_VERIFY_WITH_TIMEOUT(!page.cover_thread, 10'000);
        QCOMPARE(page.game_image->text(),
                 QStringLiteral("\u26A0\uFE0F Failed to load image: HTTP status 404 for ") +
                     server.url(QStringLiteral("/missing")));
        // Counted over all paths: the page itself makes the one request, and nothing follows it
        // after the 404.
        QCOMPARE(server.requests().size(), before + 1);
    }

    void cover_loads_once_a_second_after_construction()
    {
        server.on(QStringLiteral("/timed"), Reply::text("<p>none</p>"));
        QElapsedTimer clock;
        clock.start();
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/timed")), settings());
        QTRY_COMPARE_WITH_TIMEOUT(page.game_image->text(),
                                  QStringLiteral("\u26A0\uFE0F No image found in HTML"), 5000);
        // The 50 ms below the full second leave room for a timer that fires slightly early.
        QVERIFY(clock.elapsed() >= 950);
        // Longer than the delay before the first load, so a timer that repeated would have made a
        // second request by the time of the count.
        QTest::qWait(1200);
        QCOMPARE(server.requests(QStringLiteral("/timed")).size(), 1);
    }

    void page_widgets_and_texts()
    {
        GameInfoPage page(QStringLiteral("<b>Bold</b> Game"), QStringLiteral("http://127.0.0.1:1/x"),
                          settings());
        // The title has no member to reach it by, so it is found through its text. The markup in
        // the name must come out literally, which is why the format has to be plain text and not
        // Qt's automatic guess.
        const auto labels = page.findChildren<QLabel *>();
        const auto title = std::find_if(labels.begin(), labels.end(),
                                        [](QLabel *label) { return label->text() == u"<b>Bold</b> Game"; });
        QVERIFY(title != labels.end());
        QCOMPARE((*title)->textFormat(), Qt::PlainText);
        QCOMPARE(page.status_label->text(), QStringLiteral("Ready to download your game"));
        QCOMPARE(page.extract_btn->text(), QStringLiteral("Download Game"));
        QCOMPARE(page.extract_btn->minimumHeight(), 44);
        // The page is never shown, so isVisible() would be false for all its widgets. isHidden()
        // tells whether the bar itself was hidden.
        QVERIFY(page.progress_bar->isHidden());
        QCOMPARE(page.game_image->pixmap().size(), QSize(400, 250));
        QCOMPARE(page.game_image->pixmap().toImage().pixelColor(10, 10), QColor(Qt::darkGray));
        page.go_back_to_search(); // no parent: nothing happens
    }

    void opening_games_builds_pages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        const QString base = server.url(QStringLiteral("/"));
        QTest::addRow("plain path") << "hogwarts-legacy" << base + "hogwarts-legacy";
        // The base address already ends in a slash, so leading ones in the path would double it.
        QTest::addRow("leading slashes dropped, trailing kept")
            << "//hogwarts-legacy/" << base + "hogwarts-legacy/";
        // Only the first four letters decide: a path starting with "http" counts as a full address
        // and gets no base in front, even if it is not one.
        QTest::addRow("http prefix used unchanged") << "httpgame"
                                                    << "httpgame";
        QTest::addRow("empty path is the base") << "" << base;
    }

    void opening_games_builds_pages()
    {
        QFETCH(QString, path);
        QFETCH(QString, address);
        MessageBoxCatcher catcher;
        GameSearchApp window(settings());
        auto *item = new QListWidgetItem(QStringLiteral("Some Game"));
        item->setData(Qt::UserRole, path);
        window.suggestion_list->addItem(item);
        window.show_game_info(item);
        // Opening the same game twice builds two pages. With the search page at index 0 that makes
        // three, and the newest, at index 2, is the current one.
        window.show_game_info(item);
        QCOMPARE(window.stacked_widget->count(), 3);
        auto *page = qobject_cast<GameInfoPage *>(window.stacked_widget->currentWidget());
        QVERIFY(page);
        QCOMPARE(window.stacked_widget->currentIndex(), 2);
        QCOMPARE(page->game_url, address);
        QCOMPARE(page->game_name, QStringLiteral("Some Game"));
        QCOMPARE(window.status_label->text(), u"Viewing details for: " + path);
        // Going back only switches the view: the pages stay in the stack and the status line keeps
        // its last text.
        page->go_back_to_search();
        QCOMPARE(window.stacked_widget->currentIndex(), 0);
        QCOMPARE(window.stacked_widget->count(), 3);
        QCOMPARE(window.status_label->text(), u"Viewing details for: " + path);
    }

    // A double click on a suggestion opens its page and does nothing else,
    // though the first click opens the page and the second press lands on
    // it: here on "Download Game". The cover then loads in the background:
    // the silent site answers only when the test, on the GUI thread, says so.
    void double_click_opens_one_page_that_loads_in_the_background()
    {
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/lower-game"), silent);
        MessageBoxCatcher catcher;
        GameSearchApp window(settings());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Enough rows to fill the list down to where the button will appear; the check on itemAt()
        // below makes sure of it.
        for (int row = 0; row < 30; ++row) {
            auto *item = new QListWidgetItem(u"Game " + QString::number(row));
            item->setData(Qt::UserRole, QStringLiteral("lower-game"));
            window.suggestion_list->addItem(item);
        }
        // Where "Download Game" lies once a page shows; that page goes again.
        window.show_game_info(window.suggestion_list->item(0));
        auto *probe = qobject_cast<GameInfoPage *>(window.stacked_widget->currentWidget());
        QVERIFY(probe);
        QTRY_VERIFY(probe->extract_btn->isVisible() && probe->extract_btn->y() > 0);
        const QRect button(probe->extract_btn->mapTo(&window, QPoint()), probe->extract_btn->size());
        window.show_search_page();
        // Deleting the page also takes it out of the stack, so the count of 2 further down means
        // the search page and a single game page.
        delete probe;
        QWidget *viewport = window.suggestion_list->viewport();
        QTRY_VERIFY(viewport->isVisible());
        // The middle of the area shared by button and list, in window coordinates. A click there
        // hits a suggestion while the search page shows and the button once the game page does.
        const QPoint spot =
            button.intersected(QRect(viewport->mapTo(&window, QPoint()), viewport->size())).center();
        QListWidgetItem *item = window.suggestion_list->itemAt(viewport->mapFrom(&window, spot));
        QVERIFY2(item && window.childAt(spot) == viewport, "no suggestion lies under \"Download Game\"");

        // The window's own coordinates are the widget's: no frame in between.
        QWindow *handle = window.windowHandle();
        QVERIFY(handle);
        // Well after the last simulated mouse event, so this click cannot pair up with an earlier
        // one as a double click.
        const int first = QTest::lastMouseTimestamp + 1000;
        click_window(handle, spot, first);
        auto *page = qobject_cast<GameInfoPage *>(window.stacked_widget->currentWidget());
        QVERIFY(page);
        // Waits until the new page is laid out with the button under the pointer. Without this the
        // second press might miss the button, and the checks below would pass without proving
        // anything.
        QTRY_VERIFY(page->extract_btn->geometry().contains(
            page->extract_btn->parentWidget()->mapFrom(&window, spot)));
        // The second click 10 ms later by the events' own clock: a double click.
        click_window(handle, spot, first + 10);
        // Moves Qt Test's clock past the double click interval, so that a later simulated click is
        // not taken for a part of this one.
        QTest::lastMouseTimestamp = first + 10 + QTest::mouseDoubleClickInterval;
        QCoreApplication::processEvents();

        QCOMPARE(window.stacked_widget->count(), 2);
        QCOMPARE(window.stacked_widget->currentWidget(), page);
        QCOMPARE(page->game_name, item->text());
        // An enabled button, no thread and a hidden bar together show that the second press
        // started no extraction.
        QVERIFY(page->extract_btn->isEnabled());
        QVERIFY(page->extraction_thread.isNull());
        QVERIFY(page->progress_bar->isHidden());

        QTRY_COMPARE_WITH_TIMEOUT(server.requests(QStringLiteral("/lower-game")).size(), 1, 5000);
        server.release(); // the site answers 503 at last
        QTRY_COMPARE_WITH_TIMEOUT(page->game_image->text(),
                                  QStringLiteral("\u26A0\uFE0F Failed to load image: HTTP status 503 for ") +
                                      server.url(QStringLiteral("/lower-game")),
                                  5000);
        QCOMPARE(server.requests(QStringLiteral("/lower-game")).size(), 1);
        QCOMPARE(window.stacked_widget->count(), 2);
        QCOMPARE(catcher.boxes.size(), 0);
    }

    void extraction_states_and_boxes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // Both anchors lead to the same address. They count as two links, and the dialog receives
        // both in page order.
        const QByteArray links = "<div class=\"su-spoiler-content\"><a href=\"https://files.test/a\">1</a>"
                                 "<a href=\"https://files.test/a\">2</a></div>";
        // NoIcon stands for "no message box" and makes the test check the dialog instead.
        QTest::addRow("links found") << Reply::text(links) << QStringLiteral("Found 2 download links!")
                                     << int(QMessageBox::NoIcon) << QString() << QString();
        QTest::addRow("no links") << Reply::text("<p>none</p>") << QStringLiteral("No download links found")
                                  << int(QMessageBox::Warning) << QStringLiteral("No Links")
                                  << QStringLiteral("No download links were found for this game.");
        // The body holds good links, yet status 204 counts as a failure, although it belongs to
        // the 2xx range.
        QTest::addRow("failure") << Reply::text(links, 204)
                                 << QStringLiteral("Error occurred while extracting links")
                                 << int(QMessageBox::Critical) << QStringLiteral("Error")
                                 << QStringLiteral(
                                        "Failed to extract links:\nError extracting links: Failed to fetch "
                                        "page, status code: 204");
    }

    void extraction_states_and_boxes()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, status);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        server.on(QStringLiteral("/extract"), reply);
        MessageBoxCatcher catcher;
        DialogWatcher watcher;
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/extract")), settings());
        page.extract_links();
        // These states are read straight after the call, before events run again, so
        // extract_links() has to set them itself and not leave it to the thread.
        QVERIFY(!page.extract_btn->isEnabled());
        QVERIFY(!page.progress_bar->isHidden());
        // With the minimum at 0 too, a maximum of 0 makes a Qt progress bar show a busy indicator
        // instead of a percentage.
        QCOMPARE(page.progress_bar->maximum(), 0);
        QCOMPARE(page.status_label->text(), QStringLiteral("Extracting download links from webpage..."));
        QTRY_COMPARE_WITH_TIMEOUT(page.status_label->text(), status, 10'000);
        QVERIFY(page.extract_btn->isEnabled());
        QVERIFY(page.progress_bar->isHidden());
        if (icon == int(QMessageBox::NoIcon)) {
            // Links found: the dialog ran modally over the page and stays, hidden, as its child.
            QTRY_COMPARE(watcher.seen.size(), 1);
            QCOMPARE(watcher.application_modal, QList<bool>{true});
            // The watcher holds a QPointer, so a non-null value here shows that the dialog was not
            // deleted when it closed.
            DownloadDialog *dialog = watcher.seen[0];
            QVERIFY(dialog);
            QCOMPARE(dialog->parent(), &page);
            QCOMPARE(dialog->game_name, QStringLiteral("Game"));
            QCOMPARE(dialog->links, (QStringList{"https://files.test/a", "https://files.test/a"}));
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(page.findChildren<DownloadDialog *>().size(), 1);
            QCOMPARE(catcher.boxes.size(), 0);
            return;
        }
        QCOMPARE(watcher.seen.size(), 0);
        QTRY_COMPARE(catcher.boxes.size(), 1);
        QCOMPARE(int(catcher.boxes[0].icon), icon);
        QCOMPARE(catcher.boxes[0].title, title);
        QCOMPARE(catcher.boxes[0].text, text);
        QCOMPARE(catcher.boxes[0].parent.data(), &page);
    }

    void second_click_while_first_thread_ends()
    {
        server.on(QStringLiteral("/twice"), Reply::text("<p>none</p>"));
        MessageBoxCatcher catcher;
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/twice")), settings());
        page.extract_links();
        QPointer<LinkExtractionThread> first = page.extraction_thread;
        QTRY_VERIFY_WITH_TIMEOUT(page.extract_btn->isEnabled(), 10'000);
        page.extract_links(); // the first thread may not have returned from run() yet
        // The page must start a new thread instead of reusing or waiting for the old one. The
        // QPointer keeps `first` from dangling when that thread is deleted.
        QVERIFY(page.extraction_thread != first);
        QTRY_VERIFY_WITH_TIMEOUT(page.extract_btn->isEnabled(), 10'000);
        QTRY_VERIFY(first.isNull()); // released once its thread ended
        // One box for each extraction: the result of the second is not lost to the late end of the
        // first.
        QTRY_COMPARE(catcher.boxes.size(), 2);
    }

    void closing_the_page_during_an_extraction()
    {
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/stuck"), silent);
        MessageBoxCatcher catcher;
        QElapsedTimer clock;
        {
            GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/stuck")), settings());
            page.extract_links();
            // The request has to have arrived before the page goes, or the thread might not yet be
            // blocked waiting for its answer.
            QTRY_COMPARE(server.requests(QStringLiteral("/stuck")).size(), 1);
            // Started as the last step of the block, so the time measured after it is that of the
            // page's destructor.
            clock.start();
        }
        QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
        // Lets events run for a moment, so that a box opened late by the aborted extraction would
        // be caught.
        QTest::qWait(100);
        QCOMPARE(catcher.boxes.size(), 0);
        server.release();
    }

    // The page's own abort ends the load: the destructor's wait is bounded
    // at 3 s, the load by its 5 s time-out.
    void closing_the_page_during_a_cover_load()
    {
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/stuck-cover"), silent);
        QElapsedTimer clock;
        {
            GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/stuck-cover")), settings());
            page.load_content_from_html();
            QTRY_COMPARE(server.requests(QStringLiteral("/stuck-cover")).size(), 1);
            clock.start();
        }
        // Less than both bounds named above, so a load that ended only when one of them expired
        // would fail here.
        QVERIFY2(clock.elapsed() < 2500, QByteArray::number(clock.elapsed()).constData());
        server.release();
    }

    // Closed with its batch running, the dialog comes back on "Download
    // Game" in place of a new extraction and a second dialog; once the batch
    // has ended the button extracts and opens a new dialog again.
    void one_dialog_per_game_while_its_batch_runs()
    {
        // Links count by their host, and here the file host has to be the loopback server itself
        // instead of the name that settings() gives.
        Settings local = settings();
        local.file_host_domain = QStringLiteral("127.0.0.1");
        const QString host = server.url(QStringLiteral("/held-host/k1_part1.rar"));
        server.on(QStringLiteral("/held-game"), Reply::text("<div class=\"su-spoiler-content\"><a href=\"" +
                                                            host.toUtf8() + "\">k1_part1.rar</a></div>"));
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/held-host/k1_part1.rar"), silent);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        MessageBoxCatcher catcher;
        DialogWatcher watcher;
        // On the first appearance the batch is not running and `shown` has one entry, so the
        // button is clicked and the dialog kept. At a later poll batch_running() is true and the
        // dialog is closed over its running batch. When it comes back, `shown` has two entries and
        // it is closed at once.
        watcher.act = [&](DownloadDialog *dialog) {
            if (watcher.seen.size() == 1 && !dialog->batch_running() && watcher.shown.size() == 1) {
                dialog->download_folder = folder.path();
                QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
                return false;
            }
            return true; // closed as Escape closes it
        };
        GameInfoPage page(QStringLiteral("Game"), server.url(QStringLiteral("/held-game")), local);
        page.extract_links();
        QTRY_COMPARE_WITH_TIMEOUT(watcher.shown.size(), 1, 10'000);
        QTRY_VERIFY(!watcher.seen[0]->isVisible());
        // Shows that the batch has reached the file host, which holds its answer back; the batch
        // therefore keeps running until release().
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(QStringLiteral("/held-host/k1_part1.rar")).size(), 1,
                                  10'000);
        QVERIFY(watcher.seen[0]->batch_running());
        const auto extractions = server.requests(QStringLiteral("/held-game")).size();

        page.extract_btn->click();
        // Can be compared without waiting, because click() returns only after the reopened modal
        // dialog has been closed. Both entries are the same object.
        QCOMPARE(watcher.shown, (QList<QPointer<DownloadDialog>>{watcher.seen[0], watcher.seen[0]}));
        QVERIFY(page.extraction_thread.isNull());
        QVERIFY(page.extract_btn->isEnabled());
        QCOMPARE(server.requests(QStringLiteral("/held-game")).size(), extractions);
        QCOMPARE(page.findChildren<DownloadDialog *>().size(), 1);

        server.release(); // the host answers 503: the batch ends
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.seen[0]->batch_running(), 10'000);
        page.extract_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 2, 10'000);
        QCOMPARE(server.requests(QStringLiteral("/held-game")).size(), extractions + 1);
        QTRY_VERIFY(!watcher.seen[1]->isVisible());
    }

    void typing_a_name_downloads_its_parts()
    {
        // The loopback server is the catalogue site and the file host at once.
        Settings local = settings();
        local.file_host_domain = QStringLiteral("127.0.0.1");
        QByteArray sections = "<div class=\"su-spoiler-content\">";
        // Each link leads to a small page whose script names the real file address, so a download
        // takes two requests. The length of the name goes into pattern() to vary the content.
        for (const char *part : {"k1_part1.rar", "k2_part2.rar", "k3_bonus_pack.zip"}) {
            const QString name = QString::fromLatin1(part);
            sections += "<a href=\"" + server.url(u"/host/" + name).toUtf8() + "\">" + part + "</a>";
            server.on(u"/host/" + name, Reply::text("<script>window.open(\"" +
                                                    server.url(u"/files/" + name).toUtf8() + "\")</script>"));
            server.on(u"/files/" + name, Reply::file(pattern(50'000, int(name.size()))));
        }
        sections += "</div>";
        const QByteArray img = "<img src=\"" + server.url(QStringLiteral("/cover.png")).toUtf8() + "\">";
        server.on(QStringLiteral("/hogwarts-legacy"), Reply::text(page_with_image(img + sections)));
        server.on(QStringLiteral("/cover.png"), Reply::file(encoded({1280, 720}, "PNG")));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        MessageBoxCatcher catcher;
        DialogWatcher watcher;
        bool started = false;
        // The first call picks the folder and starts the batch. After that the dialog stays open
        // until a message box has reported the result, and only then is it closed.
        watcher.act = [&](DownloadDialog *dialog) {
            if (!started) {
                started = true;
                dialog->download_folder = folder.path();
                QTest::mouseClick(dialog->download_btn, Qt::LeftButton);
                return false;
            }
            return !catcher.boxes.isEmpty();
        };
        GameSearchApp window(local);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::keyClicks(window.search_input, QStringLiteral("hog"));
        QCOMPARE(window.suggestion_list->count(), 1);
        QListWidgetItem *item = window.suggestion_list->item(0);
        QCOMPARE(item->text(), QStringLiteral("Hogwarts Legacy"));
        QTest::mouseClick(window.suggestion_list->viewport(), Qt::LeftButton, {},
                          window.suggestion_list->visualItemRect(item).center());
        auto *page = qobject_cast<GameInfoPage *>(window.stacked_widget->currentWidget());
        QVERIFY(page);
        QCOMPARE(page->game_url, server.url(QStringLiteral("/hogwarts-legacy")));
        QCOMPARE(window.status_label->text(), QStringLiteral("Viewing details for: hogwarts-legacy"));
        // The cover comes first: 1280 x 720 fitted into the box is 450 x 253.
        QTRY_COMPARE_WITH_TIMEOUT(page->game_image->pixmap().size(), QSize(450, 253), 5000);
        QCOMPARE(catcher.boxes.size(), 0);

        QTest::mouseClick(page->extract_btn, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 1, 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
        QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
        // The page offers three links, but only the two parts are fetched; k3_bonus_pack.zip
        // counts in the status line and does not end up in the folder.
        QCOMPARE(catcher.boxes[0].text, QStringLiteral("Successfully downloaded 2 files!"));
        QTRY_VERIFY(!watcher.seen[0]->isVisible());
        QCOMPARE(page->status_label->text(), QStringLiteral("Found 3 download links!"));
        // entryList() sorts by name, so the order in which the downloads finished does not matter.
        // The full comparison also fails if a temporary file is left behind. The files are named
        // after the game and their part, not after the host's names.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
                 (QStringList{"Hogwarts Legacy_part1.rar", "Hogwarts Legacy_part2.rar"}));
        // "k2_part2.rar" has 12 characters, the same number that went into pattern() when the file
        // was registered.
        QCOMPARE(read_file(folder.filePath(QStringLiteral("Hogwarts Legacy_part2.rar"))),
                 pattern(50'000, 12));
    }

private:
    Settings settings() const
    {
        Settings result = Settings::defaults();
        result.catalogue_base_url = server.url(QStringLiteral("/"));
        result.file_host_domain = QStringLiteral("files.test");
        return result;
    }

    LoopbackServer server;
    QTemporaryDir work_dir;
};

// Creates the application object with widget support and runs the slots. The moc file is included
// after it because a class with Q_OBJECT defined in a .cpp file needs its generated code in the
// same translation unit.
QTEST_MAIN(TestGamePage)
#include "tst_game_page.moc"
