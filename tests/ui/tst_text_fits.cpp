/*
 * Runs the same window checks once per screen density, with a new application and test object each
 * time, and sums the failures into the exit code. Button texts are measured against the room their
 * style leaves them, window sizes are compared in logical pixels and the cover image in device
 * pixels. initTestCase prepares the network, the catalogue and the server's replies, which the
 * game page then loads.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "download/download_dialog.h"
#include "gamepage/game_info_page.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "test_network.h"
#include "ui/gaming_button.h"

#include <QApplication>
#include <QBuffer>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every button's text against the room its style leaves for it, with the
// font the button really draws with (the family may be a substitute).
void check_buttons_fit(QWidget &window)
{
    window.show();
    // A failed check returns from this helper only: the failure is recorded, but the calling test
    // goes on with its next line.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto buttons = window.findChildren<QPushButton *>();
    QVERIFY(!buttons.isEmpty());
    for (QPushButton *button : buttons) {
        // Hidden buttons are skipped, so one that appears later needs another call after it is
        // shown.
        if (!button->isVisibleTo(&window))
            continue;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const int needed = button->fontMetrics().horizontalAdvance(button->text());
        QVERIFY2(needed <= room.width(), qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3 px in %4")
                                                        .arg(button->text())
                                                        .arg(needed)
                                                        .arg(room.width())
                                                        .arg(QFontInfo(button->font()).family())));
    }
}

QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The screen densities checked, as QT_SCALE_FACTOR values; the whole test
// runs once under each.
const QList<QByteArray> scale_factors{"1", "1.25", "1.5", "2"};

} // namespace

class TestTextFits final : public QObject {
    Q_OBJECT

public:
    explicit TestTextFits(qreal scale)
        : scale(scale)
    {}

private slots:
    void initTestCase()
    {
        prepare_loopback_network();
        QVERIFY(server.is_running());
        QVERIFY(work_dir.isValid());
        QVERIFY(enter_with_catalogue(work_dir.path(), R"([{"name": "hogwarts-legacy"}])"));
        configure_application();
        // The cover's address is put together at run time because the server listens on whatever
        // port was free.
        server.on(QStringLiteral("/hogwarts-legacy"),
                  Reply::text("<img src=\"" + server.url(QStringLiteral("/cover.png")).toUtf8() + "\">"));
        server.on(QStringLiteral("/cover.png"), Reply::file(png({1280, 720})));
    }

    void search_page()
    {
        // Declared before the window, so it outlives it and can answer a modal box that would
        // otherwise block the test.
        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        check_buttons_fit(window);
        QCOMPARE(window.devicePixelRatioF(), scale);
        QCOMPARE(window.size(), QSize(1000, 800)); // logical pixels at every density
    }

    void game_page()
    {
        GameInfoPage page(QStringLiteral("Hogwarts Legacy"), server.url(QStringLiteral("/hogwarts-legacy")),
                          Settings::defaults());
        page.resize(1000, 800);
        check_buttons_fit(page);
        // The cover is scaled in device pixels: sharp, at its logical size.
        QTRY_VERIFY_WITH_TIMEOUT(
            !page.game_image->pixmap().isNull() && page.game_image->pixmap().width() != 400, 10'000);
        const QPixmap cover = page.game_image->pixmap();
        QCOMPARE(cover.devicePixelRatio(), scale);
        // At scale 1.25 this is qRound(562.5) = 563 device pixels. The logical height follows from
        // the 1280 by 720 source: 450 * 720 / 1280 = 253.125, rounded to 253.
        QCOMPARE(cover.width(), qRound(450 * scale));
        QCOMPARE(qRound(cover.deviceIndependentSize().height()), 253);
    }

    void download_dialog()
    {
        DownloadDialog dialog(QStringLiteral("Hogwarts Legacy"),
                              {QStringLiteral("https://files.test/a/k1_part1.rar")},
                              QStringLiteral("files.test"));
        check_buttons_fit(dialog);
        // Compared after the dialog is shown, so a layout that needs more than 900 by 700 would be
        // noticed.
        QCOMPARE(dialog.size(), QSize(900, 700));
        // One more visible button can take room from the others, so all of them are measured
        // again.
        dialog.stop_btn->show();
        check_buttons_fit(dialog);
    }

private:
    const qreal scale;
    LoopbackServer server;
    QTemporaryDir work_dir;
};

int main(int argc, char *argv[])
{
    int failures = 0;
    for (const QByteArray &factor : scale_factors) {
        // Read when the application object is made: one object per density.
        qputenv("QT_SCALE_FACTOR", factor);
        // The test is declared after the application and so destroyed before it, taking its server
        // and temporary directory along; the next density starts with new ones.
        QApplication app(argc, argv);
        TestTextFits test(factor.toDouble());
        qInfo("QT_SCALE_FACTOR=%s", factor.constData());
        // qExec returns the number of failed tests, so the sum is zero only when every density
        // passed.
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures;
}

#include "tst_text_fits.moc"
