#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "gamepage/game_info_page.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "test_network.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Quitting aborts every transfer of the process for good, so it has a
// binary of its own.
class TestQuitDuringCover final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(enter_with_catalogue(work_dir.path(), R"([{"name": "star-harbor"}])"));
    }

    // The catalogue site stays silent while the page waits for its cover.
    void quitting_during_a_cover_load_ends_promptly()
    {
        LoopbackServer server;
        QVERIFY(server.is_running());
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/star-harbor"), silent);
        prepare_loopback_network();
        MessageBoxCatcher catcher;
        QElapsedTimer since_open;
        const int status = run_application([&](const Settings &settings) {
            Settings local = settings;
            local.catalogue_base_url = server.url(QStringLiteral("/"));
            auto window = std::make_unique<GameSearchApp>(local);
            GameSearchApp *shown = window.get();
            QTimer::singleShot(0, shown, [shown, &since_open] {
                shown->search_input->setText(QStringLiteral("star"));
                shown->show_game_info(shown->suggestion_list->item(0));
                since_open.start();
                // The cover load starts a second after the page and then waits.
                QTimer::singleShot(1500, qApp, &QApplication::quit);
            });
            return window;
        });
        QCOMPARE(status, 0);
        QVERIFY(since_open.isValid());
        QVERIFY2(since_open.elapsed() < 3500, QByteArray::number(since_open.elapsed()).constData());
        QCOMPARE(server.requests(QStringLiteral("/star-harbor")).size(), 1);
        server.release();
    }

private:
    QTemporaryDir work_dir;
};

QTEST_MAIN(TestQuitDuringCover)
#include "tst_quit_during_cover.moc"
