/*
 * Drives run_application() to its different ends: status 0 when the window closes, and status 1
 * with an error box when a setting is unusable or the window cannot be built. The lambda passed in
 * builds the window, so each test decides what is shown or fails. All tests share the one
 * QApplication made in main(), and Qt Test runs them in the order of their declaration, which the
 * first test relies on.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "message_box_catcher.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

class TestStartup final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(QDir::setCurrent(work_dir.path()));
        // The file is closed, and so fully written, when this object goes out of scope at the end
        // of the slot.
        QFile catalogue(work_dir.filePath(QStringLiteral("game_list.json")));
        QVERIFY(catalogue.open(QIODevice::WriteOnly));
        catalogue.write(R"([{"name": "hogwarts-legacy"}])");
    }

    // main() below chose the event loop as the application's main does. Qt
    // keeps the loop it made; programs started later see no trace of the
    // choice. First, as every run_application() forgets the choice.
    void started_programs_do_not_inherit_the_event_loop_choice()
    {
        // Without this check the test could pass for the wrong reason: a variable that was never
        // set would also be missing in the child.
        QVERIFY(qEnvironmentVariableIsSet("QT_NO_GLIB"));
        QByteArray seen_by_child;
        const int status = run_application([&](const Settings &) {
            QProcess child;
            // The shell prints "unset" only if the variable does not exist. One that is set but
            // empty prints nothing, so the comparison would fail.
            child.start(QStringLiteral("/bin/sh"), {"-c", "printf %s \"${QT_NO_GLIB-unset}\""});
            if (child.waitForFinished(10'000))
                seen_by_child = child.readAllStandardOutput();
            auto window = std::make_unique<QWidget>();
            QTimer::singleShot(0, window.get(), &QWidget::close);
            return window;
        });
        QCOMPARE(status, 0);
        QCOMPARE(seen_by_child, QByteArray("unset"));
        QVERIFY(!qEnvironmentVariableIsSet("QT_NO_GLIB"));
        // The dispatcher is made along with the QApplication, so it keeps its type although the
        // variable is gone by now.
        QCOMPARE(QAbstractEventDispatcher::instance()->metaObject()->className(), "QUnixEventDispatcherQPA");
    }

    void unusable_setting_is_a_startup_error()
    {
        qputenv("VEXLO_CATALOGUE_BASE_URL", "https://catalogue.example/games");
        MessageBoxCatcher catcher;
        // Stays false only if the settings are checked before the window is built.
        bool built = false;
        const int status = run_application([&built](const Settings &) {
            built = true;
            return std::make_unique<QWidget>();
        });
        // Removed before the checks, because a failing QCOMPARE returns at once and would leave
        // the variable set for the later tests.
        qunsetenv("VEXLO_CATALOGUE_BASE_URL");
        QCOMPARE(status, 1);
        QVERIFY(!built);
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QStringLiteral("Startup Error"));
        QVERIFY(catcher.boxes[0].text.startsWith(u"Failed to start application:\nVEXLO_CATALOGUE_BASE_URL "));
    }

    void failing_construction_exits_with_status_one()
    {
        MessageBoxCatcher catcher;
        // The return type has to be spelled out: the body only throws, so it would be deduced as
        // void, which does not convert to a window pointer.
        const int status = run_application([](const Settings &) -> std::unique_ptr<QWidget> {
            throw std::runtime_error("window could not be built");
        });
        QCOMPARE(status, 1);
        QCOMPARE(catcher.boxes.size(), 1);
        const CapturedBox &box = catcher.boxes[0];
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, QStringLiteral("Startup Error"));
        QCOMPARE(box.text, QStringLiteral("Failed to start application:\nwindow could not be built"));
        QCOMPARE(box.buttons, QMessageBox::Ok);
        QVERIFY(!box.had_parent);
    }

    void window_shown_then_welcome_box_then_exit_status_zero()
    {
        MessageBoxCatcher catcher;
        // Becomes null when the window is destroyed, so the watcher never closes a window that is
        // gone.
        QPointer<QWidget> shown;
        QElapsedTimer clock;
        // Minus one means that no box has been seen. The first tick that finds one stores the
        // time, so the window is closed only once.
        qint64 welcome_after = -1;
        QTimer watcher;
        watcher.setInterval(5);
        connect(&watcher, &QTimer::timeout, this, [&] {
            if (welcome_after < 0 && !catcher.boxes.isEmpty()) {
                welcome_after = clock.elapsed();
                if (shown)
                    shown->close(); // the last window closes: the loop ends
            }
        });
        watcher.start();
        const int status = run_application([&](const Settings &settings) {
            auto window = std::make_unique<GameSearchApp>(settings);
            shown = window.get();
            // Started as the factory returns, so the time measured runs from just before the
            // window is shown to the welcome box.
            clock.start();
            return window;
        });
        QCOMPARE(status, 0);
        QCOMPARE(QApplication::applicationName(), QStringLiteral("Vexlo : Game Installer"));
        QCOMPARE(QApplication::applicationVersion(), QStringLiteral("2.0"));
        QCOMPARE(QApplication::organizationName(), QStringLiteral("Plenvik"));
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        QCOMPARE(catcher.boxes.size(), 1);
        const CapturedBox &box = catcher.boxes[0];
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.title, QStringLiteral("Welcome!"));
        QCOMPARE(box.text, QStringLiteral("Welcome to Vexlo : Game Installer v2.0!\n\n"
                                          "Search for games by typing in the search box\n"
                                          "Click on a game to view download options\n"
                                          "Select files and start downloading\n\n"
                                          "Enjoy gaming!\n"
                                          "Visit https://vexlo.example/ for more information."));
        QCOMPARE(box.text_format, Qt::PlainText);
        QCOMPARE(box.buttons, QMessageBox::Ok);
        QVERIFY(box.had_parent);
        // A coarse Qt timer may be off by 5 percent, so one of 1000 ms can fire at 950 ms, the
        // lower bound here. The upper bound leaves room for a slow machine.
        QVERIFY2(welcome_after >= 950 && welcome_after < 5000, QByteArray::number(welcome_after).constData());
    }

private:
    QTemporaryDir work_dir;
};

int main(int argc, char *argv[])
{
    // As in the application: the choice is made before the QApplication.
    qunsetenv("QT_NO_GLIB");
    // The variable is cleared first so that a value inherited from the caller cannot pass for the
    // choice made here.
    select_event_loop();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestStartup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
