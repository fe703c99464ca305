/*
 * Quits the application in the middle of a download and checks that it ends quickly, with status 0
 * and the partial file still on disk. The server answers the download page with a script that
 * names the file, then holds the file back after its first bytes, so the transfer is still open
 * when the quit comes. A second transfer runs in a thread without a dialog, to show that the quit
 * reaches it too.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "download/download_dialog.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "net/http_client.h"
#include "test_files.h"
#include "test_network.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <thread>

// Quitting aborts every transfer of the process for good, so it has a
// binary of its own.
class TestQuit final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(enter_with_catalogue(work_dir.path(), R"([{"name": "star-harbor"}])"));
    }

    void quitting_during_a_download_keeps_its_partial_file()
    {
        LoopbackServer server;
        QVERIFY(server.is_running());
        server.on(QStringLiteral("/page_q1_part1.rar"),
                  Reply::text("<script>window.open(\"" + server.url(QStringLiteral("/files/q1")).toUtf8() +
                              "\")</script>"));
        // Of the 200000 bytes, 183616 stay unsent after the pause, so neither transfer can
        // complete before the server is released.
        Reply held = Reply::file(pattern(200'000));
        held.pause_after = 16384;
        server.on(QStringLiteral("/files/q1"), held);
        // A transfer of no dialog, held as well: only the quit itself can end it.
        server.on(QStringLiteral("/held"), held);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        prepare_loopback_network();
        MessageBoxCatcher catcher;
        QElapsedTimer clock;
        // Written by the other thread without a lock, so it may be read only after the join.
        QString other_outcome;
        // Declared outside the factory, which returns while the thread still runs; destroying a
        // joinable std::thread would terminate the process.
        std::thread other;
        const int status = run_application([&](const Settings &settings) {
            auto window = std::make_unique<GameSearchApp>(settings);
            // As a page's dialog is once closed with its batch running: a hidden child of the window.
            auto *dialog = new DownloadDialog(QStringLiteral("Star Harbor"),
                                              {server.url(QStringLiteral("/page_q1_part1.rar"))},
                                              QStringLiteral("127.0.0.1"), window.get());
            dialog->download_folder = folder.path();
            other = std::thread([&other_outcome, url = server.url(QStringLiteral("/held"))] {
                try {
                    // A completed transfer leaves its status number here and an aborted one the
                    // error message, so one string tells the two apart.
                    other_outcome = QString::number(net::get({.url = url}).status);
                } catch (const Error &error) {
                    other_outcome = error.message();
                }
            });
            // The zero delay puts the start into the event loop, after the factory has handed over
            // its window.
            QTimer::singleShot(0, dialog, [dialog] { dialog->start_download(); });
            auto *watch = new QTimer(dialog);
            connect(watch, &QTimer::timeout, dialog, [dialog, &clock] {
                // The progress text shows that the download is under way. The clock is invalid
                // until started, so the quit is requested once and the time counts from there.
                if (!clock.isValid() && dialog->download_info->text().startsWith(u"Downloaded: ")) {
                    clock.start();
                    QApplication::quit();
                }
            });
            watch->start(5);
            return window;
        });
        // Let go only now: a transfer the quit missed would end whole.
        server.release();
        // If startup failed before the factory ran, there is no thread, and joining would throw.
        if (other.joinable())
            other.join();
        QCOMPARE(status, 0);
        QCOMPARE(other_outcome, QStringLiteral("Transfer aborted"));
        QVERIFY(clock.isValid());
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))));
        const QStringList partials = QDir(folder.path()).entryList({QStringLiteral("*.part")}, QDir::Files);
        QCOMPARE(partials.size(), 1);
        // What arrived before the pause must have reached the disk.
        QVERIFY(QFileInfo(folder.filePath(partials[0])).size() >= 16384);
        QCOMPARE(catcher.boxes.size(), 0);
    }

private:
    QTemporaryDir work_dir;
};

QTEST_MAIN(TestQuit)
#include "tst_quit.moc"
