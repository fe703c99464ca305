/*
 * Drives a DownloadDialog through batches and an outside task and checks the notifications, sleep
 * locks and taskbar updates it causes on a private bus. Files come from a loopback server that can
 * stop in the middle of one, which keeps a batch running while the test looks at the desktop;
 * release() lets it finish. Downloads proceed while the test waits, so the checks poll with a
 * timeout. A new recorder and a new folder for each test keep calls and files from mixing.
 */
#include "app/startup.h"
#include "desktop/desktop_run.h"
#include "desktop_bus.h"
#include "download/download_dialog.h"
#include "download/download_thread.h"
#include "download/speed_line.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "test_network.h"
#include "ui/gaming_button.h"

#include <QDBusArgument>
#include <QLabel>
#include <QStringBuilder>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <memory>

namespace {

// The expected lock reasons and messages below spell this name out, so they have to change along
// with it.
const QString game = QStringLiteral("Star Harbor");
const QString file_host = QStringLiteral("127.0.0.1");

// The properties are the second element of an update and arrive as a packed D-Bus argument, hence
// the cast. An update without them gives an empty map, whose values read as false and 0.
QVariantMap launcher_properties(const QVariantList &update)
{
    return qdbus_cast<QVariantMap>(update.value(1));
}

} // namespace

// A batch in the download dialog as the desktop sees it, on a bus of the
// test's own with a recording stand-in for its services.
class TestDownloadDesktop final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before anything asks for the default buses.
        if (const QString problem = bus.start(); !problem.isEmpty())
            QFAIL(qPrintable(problem));
        // Network and application settings are in place before the first dialog is built.
        prepare_loopback_network();
        configure_application();
        QVERIFY(server.is_running());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void init()
    {
        QVERIFY(folder.isValid());
        desktop = std::make_unique<RecordingDesktop>(bus.address());
        QVERIFY(desktop->is_ready());
        // Both services are there for every test, while the portal is not, so the lock can be
        // followed through login1 alone.
        QVERIFY(desktop->own(RecordingDesktop::Notifications));
        QVERIFY(desktop->own(RecordingDesktop::Login1));
    }
    void cleanup()
    {
        // This also runs after a test that failed before its own release(), so a paused reply
        // doesn't stay paused into the next test.
        server.release();
        desktop.reset();
        folder.remove();
        // remove() deletes the directory but the object keeps the old path, so a new one is made
        // for the next test; init() checks that this worked.
        folder = QTemporaryDir();
    }

    void unseen_batch_tells_the_desktop();
    void lock_goes_with_a_stop_or_a_close_data();
    void lock_goes_with_a_stop_or_a_close();
    void unseen_task_of_its_own_tells_the_desktop();

private:
    // "http://…/page_{key}" whose page names "/files/{key}", served with
    // ranges; with held, the file's body pauses after its first 16 KiB until
    // release().
    QString serve_part(const QString &key, const QByteArray &body, bool held = false)
    {
        // The link given to the dialog leads to a page, not to the file. The file's address stands
        // only in the page's script, so the dialog has to read the page to get at it.
        server.on(u"/page_" % key, Reply::text("<script>window.open(\"" +
                                               server.url(u"/files/" % key).toUtf8() + "\")</script>"));
        Reply file = Reply::file(body);
        // The body must be longer than this for the pause to matter: of the 100,000 bytes the
        // tests use, 16,384 are sent and the rest waits.
        if (held)
            file.pause_after = 16384;
        server.on(u"/files/" % key, file);
        return server.url(u"/page_" % key);
    }
    // The summaries of the notifications sent so far, once every answer to
    // the dialog's earlier calls has been handled: a run of the test's own
    // on the same connection ends unseen, and its notification comes last.
    QStringList notified_summaries()
    {
        DesktopRun sentinel;
        sentinel.begin(QStringLiteral("sentinel"));
        // Ended as unseen, because a run that ends in the active window sends no notification.
        sentinel.end(QStringLiteral("sentinel"), QString(), true, false);
        const auto last_summary = [this] {
            const QList<DesktopCall> notes = desktop->calls_of(QStringLiteral("Notify"));
            return notes.isEmpty() ? QString() : notes.last().arguments.value(3).toString();
        };
        // On a timeout the list returned equals none of those the tests expect, so the caller's
        // comparison fails and its message shows why.
        if (!QTest::qWaitFor([&] { return last_summary() == u"sentinel"; }))
            return {QStringLiteral("no sentinel")};
        QStringList summaries;
        for (const DesktopCall &note : desktop->calls_of(QStringLiteral("Notify")))
            summaries.append(note.arguments.value(3).toString());
        // Drops the sentinel's own entry: "Download finished", "sentinel" becomes "Download
        // finished" alone.
        summaries.removeLast();
        return summaries;
    }

    // The sleep locks the dialog asked for.
    int dialog_locks() const
    {
        int count = 0;
        // The third argument is the reason. The sentinel's runs take locks too, and comparing the
        // reason leaves them out; a lock for an install isn't counted either.
        for (const DesktopCall &call : desktop->calls_of(QStringLiteral("Inhibit")))
            count += call.arguments.value(2) == QStringLiteral("Downloading Star Harbor") ? 1 : 0;
        return count;
    }

    TestBus bus;
    LoopbackServer server;
    QTemporaryDir folder;
    std::unique_ptr<RecordingDesktop> desktop;
};

void TestDownloadDesktop::unseen_batch_tells_the_desktop()
{
    // The first part is held and the second is not, so the batch can't finish before release(),
    // however quick the server is.
    const QStringList links{serve_part(QStringLiteral("d1_part1.rar"), pattern(100'000, 1), true),
                            serve_part(QStringLiteral("d2_part2.rar"), pattern(30'000, 2))};
    // Never shown, so never the active window.
    DownloadDialog dialog(game, links, file_host);
    dialog.download_folder = folder.path();
    MessageBoxCatcher catcher;
    dialog.start_download();

    // Held off while the first part waits, the line naming the part.
    QTRY_VERIFY_WITH_TIMEOUT(desktop->login1_lock_held(), 20'000);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.speed_line->text().endsWith(u"1 of 2 parts"), 20'000);
    QCOMPARE(desktop->calls_of(QStringLiteral("Inhibit")).value(0).arguments.value(2).toString(),
             QStringLiteral("Downloading Star Harbor"));
    server.release();
    // The box appears at the end of the batch, so from here on the lock, the speed line and the
    // taskbar can be checked in their final state.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
    QCOMPARE(dialog.speed_line->text(), QString());
    QTRY_VERIFY(!desktop->login1_lock_held());
    // One lock covers the whole batch, not one for each of the two parts.
    QCOMPARE(dialog_locks(), 1);

    // The taskbar: a bar from 0 that only grows, to the whole, then none.
    QTRY_VERIFY(!desktop->launcher_updates.isEmpty() && !launcher_properties(desktop->launcher_updates.last())
                                                             .value(QStringLiteral("progress-visible"))
                                                             .toBool());
    // Counted only after the bar has been hidden, which is the last update of a run. Three is the
    // least possible: the empty bar, the full one and the hidden one.
    const qsizetype updates = desktop->launcher_updates.size();
    QVERIFY(updates >= 3);
    // Starts below zero so that the first update, 0.0, passes the strict comparison.
    double last = -1;
    // Stops before the last update, the one that hides the bar: of 5 updates, 0 to 3 are checked.
    // The strict comparison also rules out sending the same value twice.
    for (qsizetype i = 0; i + 1 < updates; ++i) {
        const QVariantList &update = desktop->launcher_updates.at(i);
        QCOMPARE(update.value(0).toString(), QStringLiteral("application://org.plenvik.Vexlo.desktop"));
        const QVariantMap properties = launcher_properties(update);
        QVERIFY(properties.value(QStringLiteral("progress-visible")).toBool());
        const double progress = properties.value(QStringLiteral("progress")).toDouble();
        QVERIFY2(progress > last, qPrintable(QString::number(progress)));
        last = progress;
    }
    QCOMPARE(
        launcher_properties(desktop->launcher_updates.first()).value(QStringLiteral("progress")).toDouble(),
        0.0);
    QCOMPARE(last, 1.0);

    QCOMPARE(notified_summaries(), QStringList{QStringLiteral("Download finished")});
    // Copied rather than bound to a reference, as the list it comes from is gone after this
    // statement.
    const DesktopCall note = desktop->calls_of(QStringLiteral("Notify")).first();
    QCOMPARE(note.arguments.value(4).toString(), QStringLiteral("Successfully downloaded 2 files!"));
    QCOMPARE(qdbus_cast<QVariantMap>(note.arguments.value(6)).value(QStringLiteral("category")).toString(),
             QStringLiteral("transfer.complete"));

    // Its default action brings the dialog up.
    desktop->invoke_action(1, QStringLiteral("default"));
    QTRY_VERIFY(dialog.isVisible());
}

// An empty list means that the user saw the end happen. Only a stop in a window that is not active
// is worth a notification.
void TestDownloadDesktop::lock_goes_with_a_stop_or_a_close_data()
{
    QTest::addColumn<bool>("close");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("summaries");
    QTest::addRow("stopped unseen") << false << false << QStringList{QStringLiteral("Download stopped")};
    QTest::addRow("stopped in view: nothing to tell") << false << true << QStringList{};
    QTest::addRow("window closed: nothing to tell") << true << true << QStringList{};
}

void TestDownloadDesktop::lock_goes_with_a_stop_or_a_close()
{
    QFETCH(bool, close);
    QFETCH(bool, active);
    QFETCH(QStringList, summaries);
    const QStringList links{serve_part(QStringLiteral("s1_part1.rar"), pattern(100'000, 3), true),
                            serve_part(QStringLiteral("s2_part2.rar"), pattern(30'000, 4))};
    DownloadDialog dialog(game, links, file_host);
    dialog.download_folder = folder.path();
    if (active) {
        dialog.show();
        dialog.activateWindow();
        // A window becomes active only some time after it is asked to, and a stop before that
        // would count as unseen.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
    }
    MessageBoxCatcher catcher;
    dialog.start_download();
    // The lock must be seen held first; otherwise the later check that it is gone could pass
    // before it was ever taken.
    QTRY_VERIFY_WITH_TIMEOUT(desktop->login1_lock_held(), 20'000);

    // Set beforehand, because a question asked inside close() or stop_download() has to be
    // answered before that call can return.
    catcher.answer_next_with(QMessageBox::Yes);
    if (close)
        dialog.close();
    else
        dialog.stop_download();
    // The part under way still waits on the server, yet the lock is gone.
    QTRY_VERIFY(!desktop->login1_lock_held());
    QTRY_VERIFY(!desktop->launcher_updates.isEmpty() && !launcher_properties(desktop->launcher_updates.last())
                                                             .value(QStringLiteral("progress-visible"))
                                                             .toBool());
    QCOMPARE(notified_summaries(), summaries);
    // The batch's own end, later, tells nothing more.
    server.release();
    // Either no thread or one that no longer runs counts as the end of the batch, since the dialog
    // may have let go of it by now.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.download_thread || !dialog.download_thread->isRunning(), 20'000);
    QCOMPARE(notified_summaries(), summaries);
    // Stopping and the late end of the batch asked for no further lock.
    QCOMPARE(dialog_locks(), 1);
}

// A task the dialog runs for another (the install) is a run as a batch is.
void TestDownloadDesktop::unseen_task_of_its_own_tells_the_desktop()
{
    // The link only serves to build the dialog. No reply is set up for it and no download is
    // started.
    DownloadDialog dialog(game, {server.url(QStringLiteral("/page_t1"))}, file_host);
    int stops = 0;
    // The last argument is the task's stop handler. It counts its calls and returns true, so the
    // count shows at the end whether it was used.
    dialog.begin_external_task(QStringLiteral("Checking the archives..."),
                               QStringLiteral("Installing Star Harbor"), [&stops] { return ++stops > 0; });
    QTRY_VERIFY_WITH_TIMEOUT(desktop->login1_lock_held(), 20'000);
    QCOMPARE(desktop->calls_of(QStringLiteral("Inhibit")).value(0).arguments.value(2).toString(),
             QStringLiteral("Installing Star Harbor"));
    // 40 of 100 and 4,000,000 of 10,000,000 bytes both make 0.4, the value the taskbar has to
    // show.
    dialog.show_external_progress(QStringLiteral("Installing: data/a.pak"), 40,
                                  QStringLiteral("Unpacked: 4 MB / 10 MB"), 4'000'000, 10'000'000);
    const auto shown = [this] {
        // Before the first update this gives -1, which can't be taken for real progress, so the
        // wait below goes on.
        return desktop->launcher_updates.isEmpty() ? -1.0
                                                   : launcher_properties(desktop->launcher_updates.last())
                                                         .value(QStringLiteral("progress"))
                                                         .toDouble();
    };
    QTRY_COMPARE(shown(), 0.4);
    // The closing true reports success, which gives the notification the category
    // transfer.complete. The second text becomes its summary and the third its body.
    dialog.end_external_task(QStringLiteral("Install complete"), QStringLiteral("Installed Star Harbor"),
                             QStringLiteral("Installed Star Harbor into /games/Star Harbor: 2 files, 10 MB."),
                             true);
    QTRY_VERIFY(!desktop->login1_lock_held());
    QCOMPARE(dialog.speed_line->text(), QString());
    // A task that ends by itself must not be told to stop.
    QCOMPARE(stops, 0);
    QCOMPARE(notified_summaries(), QStringList{QStringLiteral("Installed Star Harbor")});
    const DesktopCall note = desktop->calls_of(QStringLiteral("Notify")).first();
    QCOMPARE(note.arguments.value(4).toString(),
             QStringLiteral("Installed Star Harbor into /games/Star Harbor: 2 files, 10 MB."));
    QCOMPARE(qdbus_cast<QVariantMap>(note.arguments.value(6)).value(QStringLiteral("category")).toString(),
             QStringLiteral("transfer.complete"));
}

// The dialog is a widget and one test needs an active window, so this takes the full application,
// not the one without a GUI.
QTEST_MAIN(TestDownloadDesktop)
#include "tst_download_desktop.moc"
