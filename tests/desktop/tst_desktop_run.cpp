/*
 * Drives a DesktopRun through its begin, progress and end calls and checks the D-Bus traffic this
 * causes: notifications, sleep locks and taskbar updates. One private bus serves the whole program
 * and has to be up before the default connections are first used. Each test gets a new recording
 * desktop, claims just the services it wants present and then polls what was recorded, since the
 * calls arrive asynchronously. To show that something was not sent, a test sends a sentinel
 * notification and looks at what came before it.
 */
#include "desktop/desktop_run.h"
#include "desktop_bus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QStringBuilder>
#include <QTest>
#include <QVariantMap>

#include <memory>

namespace {

// Handed to begin() and expected back, unchanged, as the reason of the sleep lock.
const QString reason = QStringLiteral("Downloading Star Harbor");
const QString app_name = QStringLiteral("Vexlo : Game Installer");

// Element 0 of an update is the application's address and element 1 its property map, which
// arrives still packed as a D-Bus argument and must be cast. A missing element gives an empty map.
QVariantMap launcher_properties(const QVariantList &update)
{
    return qdbus_cast<QVariantMap>(update.value(1));
}

} // namespace

class TestDesktopRun final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before anything asks for the default buses.
        if (const QString problem = bus.start(); !problem.isEmpty())
            QFAIL(qPrintable(problem));
        // Qt opens a default connection on first use and keeps it, so asking for both here ties
        // them to the bus just started.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }
    // Runs before every test and every data row, so the counts of calls, locks and updates checked
    // below belong to one row alone.
    void init()
    {
        desktop = std::make_unique<RecordingDesktop>(bus.address());
        QVERIFY(desktop->is_ready());
    }
    void cleanup() { desktop.reset(); }

    void one_notification_per_run_data();
    void one_notification_per_run();
    void notification_raises_its_window();
    void sleep_held_only_while_running_data();
    void sleep_held_only_while_running();
    void lock_answered_after_the_end_is_given_back();
    void taskbar_progress();
    void nothing_happens_without_services();

private:
    // Ends a run unseen and waits for its notification: every answer to
    // what came before has been handled by then, as one connection's
    // messages keep their order.
    void notify_sentinel(DesktopRun &run)
    {
        // The running number makes each summary unique. A second call in the same test waits for
        // "sentinel 2" and can't be satisfied by the "sentinel 1" already recorded.
        const QString summary = u"sentinel " % QString::number(++sentinels);
        run.begin(reason);
        // The last argument says that the window is not active, without which no notification
        // would be sent. The test must own the Notifications service before it calls this, or the
        // wait below times out.
        run.end(summary, QString(), true, false);
        QTRY_VERIFY(!desktop->calls_of(QStringLiteral("Notify")).isEmpty() &&
                    desktop->calls_of(QStringLiteral("Notify")).last().arguments.value(3) == summary);
    }

    // Declared before desktop and therefore destroyed after it, so the bus outlives the recorder
    // that was given its address.
    TestBus bus;
    int sentinels = 0;
    std::unique_ptr<RecordingDesktop> desktop;
};

// An empty category marks the row in which no notification is expected; the test branches on it.
void TestDesktopRun::one_notification_per_run_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("window_active");
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("body");

    const QStringList plain{QStringLiteral("body"), QStringLiteral("actions")};
    // Only a server that announces body-markup would read < and & as markup, so only then is the
    // body escaped: "2 <files> & done" becomes "2 &lt;files&gt; &amp; done". Without it the
    // escapes would be shown to the user as they are.
    const QStringList markup = plain + QStringList{QStringLiteral("body-markup")};
    QTest::addRow("finished, unseen") << true << false << plain << "transfer.complete"
                                      << "2 <files> & done";
    QTest::addRow("failed, unseen") << false << false << plain << "transfer.error"
                                    << "2 <files> & done";
    QTest::addRow("server reads markup: body escaped") << true << false << markup << "transfer.complete"
                                                       << "2 &lt;files&gt; &amp; done";
    QTest::addRow("window active: none") << true << true << plain << ""
                                         << "";
}

void TestDesktopRun::one_notification_per_run()
{
    QFETCH(bool, ok);
    QFETCH(bool, window_active);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, category);
    QFETCH(QString, body);
    QVERIFY(desktop->own(RecordingDesktop::Notifications));
    // Set before the run begins, as the form of the body depends on it.
    desktop->capabilities = capabilities;

    DesktopRun run;
    run.begin(reason);
    run.end(QStringLiteral("Download finished"), QStringLiteral("2 <files> & done"), ok, window_active);
    // A second end of the same run, or an end without a run, says nothing.
    run.end(QStringLiteral("again"), QString(), ok, false);
    notify_sentinel(run);

    const QList<DesktopCall> notes = desktop->calls_of(QStringLiteral("Notify"));
    // The sentinel accounts for one notification and the run for another, so 2 are expected, or 1
    // when the window was active. A notification from the extra end() would make it one more.
    QCOMPARE(notes.size(), category.isEmpty() ? 1 : 2);
    if (category.isEmpty())
        return;
    const DesktopCall &note = notes.first();
    QCOMPARE(note.path, QStringLiteral("/org/freedesktop/Notifications"));
    QCOMPARE(note.interface, QStringLiteral("org.freedesktop.Notifications"));
    QCOMPARE(note.arguments.size(), 8);
    QCOMPARE(note.arguments[0].toString(), app_name);
    // Zero replaces no earlier notification, so a new one is shown.
    QCOMPARE(note.arguments[1].toUInt(), 0u);
    QCOMPARE(note.arguments[2].toString(), QStringLiteral("org.plenvik.Vexlo"));
    QCOMPARE(note.arguments[3].toString(), QStringLiteral("Download finished"));
    QCOMPARE(note.arguments[4].toString(), body);
    QCOMPARE(note.arguments[5].toStringList().value(0), QStringLiteral("default"));
    const auto hints = qdbus_cast<QVariantMap>(note.arguments[6]);
    QCOMPARE(hints.value(QStringLiteral("category")).toString(), category);
    QCOMPARE(hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("org.plenvik.Vexlo"));
}

void TestDesktopRun::notification_raises_its_window()
{
    QVERIFY(desktop->own(RecordingDesktop::Notifications));
    DesktopRun run;
    QSignalSpy activated(&run, &DesktopRun::activated);
    notify_sentinel(run);
    // The recorder is new and the sentinel is the first notification it gets, so the test counts
    // on the id 1.
    const uint id = 1;
    // Another program's notification, and another action of ours, raise nothing.
    desktop->invoke_action(id + 100, QStringLiteral("default"));
    desktop->invoke_action(id, QStringLiteral("Show"));
    // The action that should work comes last. Messages keep their order, so once it has raised the
    // window the two before it have been handled as well, and a count of 1 shows that they did
    // nothing.
    desktop->invoke_action(id, QStringLiteral("default"));
    QTRY_COMPARE(activated.size(), 1);
    notify_sentinel(run);
    QCOMPARE(activated.size(), 1);
}

// Three ways to end a run, each with login1 and with the portal, and one row where login1 is there
// but refuses: seven rows in all.
void TestDesktopRun::sleep_held_only_while_running_data()
{
    QTest::addColumn<bool>("login1");
    QTest::addColumn<bool>("refuses");
    QTest::addColumn<QString>("ending");

    for (const char *ending : {"end", "abandon", "destroyed"}) {
        QTest::addRow("login1, %s", ending) << true << false << ending;
        QTest::addRow("portal, %s", ending) << false << false << ending;
    }
    QTest::addRow("login1 refuses: portal") << true << true << "end";
}

void TestDesktopRun::sleep_held_only_while_running()
{
    QFETCH(bool, login1);
    QFETCH(bool, refuses);
    QFETCH(QString, ending);
    if (login1)
        QVERIFY(desktop->own(RecordingDesktop::Login1));
    // The portal is present in every row, so the login1 rows also show that login1 is preferred
    // when both could be asked.
    QVERIFY(desktop->own(RecordingDesktop::Portal));
    desktop->login1_refuses = refuses;
    // When login1 is owned but refuses, this is false and the lock is expected from the portal,
    // just as if login1 were absent.
    const bool by_login1 = login1 && !refuses;

    // Held by pointer so that the "destroyed" rows can end the run by deleting it, with no call to
    // end() or abandon().
    auto run = std::make_unique<DesktopRun>();
    run->begin(reason);
    // A second begin of a running run asks for nothing more.
    run->begin(reason);
    if (by_login1) {
        QTRY_VERIFY(desktop->login1_lock_held());
        const QList<DesktopCall> asked = desktop->calls_of(QStringLiteral("Inhibit"));
        // Both services name their method Inhibit, so a count of 1 rules out a second lock from
        // the repeated begin() and a needless call to the portal.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].interface, QStringLiteral("org.freedesktop.login1.Manager"));
        QCOMPARE(asked[0].path, QStringLiteral("/org/freedesktop/login1"));
        QCOMPARE(asked[0].arguments,
                 (QVariantList{QStringLiteral("sleep"), app_name, reason, QStringLiteral("block")}));
    } else {
        QTRY_COMPARE(desktop->portal_handles.size(), 1);
        const QList<DesktopCall> asked = desktop->calls_of(QStringLiteral("Inhibit"));
        // After a refusal two calls are on record, first the one to login1 and then the one to the
        // portal, so the last is the one to inspect.
        QCOMPARE(asked.size(), refuses ? 2 : 1);
        const DesktopCall &portal = asked.last();
        QCOMPARE(portal.interface, QStringLiteral("org.freedesktop.portal.Inhibit"));
        QCOMPARE(portal.path, QStringLiteral("/org/freedesktop/portal/desktop"));
        QCOMPARE(portal.arguments.value(0).toString(), QString());
        QCOMPARE(portal.arguments.value(1).toUInt(), 4u);
        QCOMPARE(qdbus_cast<QVariantMap>(portal.arguments.value(2)),
                 (QVariantMap{{QStringLiteral("reason"), reason}}));
        QVERIFY(desktop->calls_of(QStringLiteral("Close")).isEmpty());
    }

    if (ending == u"end")
        run->end(QStringLiteral("Download finished"), QString(), true, true);
    else if (ending == u"abandon")
        run->abandon();
    else
        run.reset();

    if (by_login1) {
        QTRY_VERIFY(!desktop->login1_lock_held());
    } else {
        // The portal's lock is given back by a Close call on the handle it returned for the
        // request, so the path must be that handle.
        QTRY_COMPARE(desktop->calls_of(QStringLiteral("Close")).size(), 1);
        QCOMPARE(desktop->calls_of(QStringLiteral("Close"))[0].path, desktop->portal_handles[0]);
    }
    QCOMPARE(desktop->login1_locks, by_login1 ? 1 : 0);
}

void TestDesktopRun::lock_answered_after_the_end_is_given_back()
{
    QVERIFY(desktop->own(RecordingDesktop::Login1));
    QVERIFY(desktop->own(RecordingDesktop::Notifications));
    DesktopRun run;
    // Both answers arrive after the run has ended.
    run.begin(reason);
    run.abandon();
    run.begin(reason);
    run.abandon();
    notify_sentinel(run);
    // Two abandoned runs and the sentinel's own make 3 locks. Waiting for all of them first
    // matters: the check below would also pass before any lock had been granted.
    QTRY_COMPARE(desktop->login1_locks, 3);
    QTRY_VERIFY(!desktop->login1_lock_held());
}

void TestDesktopRun::taskbar_progress()
{
    DesktopRun run;
    run.progress(0.5); // no run yet: nothing
    run.begin(reason);
    run.progress(0.25);
    run.progress(0.251); // the same hundredth
    run.progress(0.2);   // never back
    run.progress(1.0);
    run.end(QStringLiteral("Download finished"), QString(), true, true);
    QTRY_COMPARE(desktop->launcher_updates.size(), 4);

    // begin() shows an empty bar, 0.25 and 1.0 move it and end() hides it, which makes 4 updates.
    // 0.251 is still 25 hundredths and 0.2 lies below what is shown, so neither sends one.
    const QList<std::pair<double, bool>> expected{{0.0, true}, {0.25, true}, {1.0, true}, {0.0, false}};
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QVariantList &update = desktop->launcher_updates.at(i);
        QCOMPARE(update.value(0).toString(), QStringLiteral("application://org.plenvik.Vexlo.desktop"));
        const QVariantMap properties = launcher_properties(update);
        QCOMPARE(properties.value(QStringLiteral("progress")).toDouble(), expected[i].first);
        QCOMPARE(properties.value(QStringLiteral("progress")).metaType(), QMetaType::fromType<double>());
        QCOMPARE(properties.value(QStringLiteral("progress-visible")).toBool(), expected[i].second);
    }
}

void TestDesktopRun::nothing_happens_without_services()
{
    // The pattern matches any text, so a single warning fails the test: missing services have to
    // be passed over in silence.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    DesktopRun run;
    run.begin(reason);
    run.progress(0.5);
    run.end(QStringLiteral("Download failed"), QStringLiteral("1 files failed."), false, false);
    // Once a notification server appears, its first notification comes
    // after every answer to the run above.
    QVERIFY(desktop->own(RecordingDesktop::Notifications));
    notify_sentinel(run);
    // The one notification is the sentinel's. The failed run's was not saved up for a server that
    // appears later.
    QCOMPARE(desktop->calls_of(QStringLiteral("Notify")).size(), 1);
    QVERIFY(desktop->calls_of(QStringLiteral("Inhibit")).isEmpty());
}

// D-Bus answers need an event loop but no windows, so a core application is enough.
QTEST_GUILESS_MAIN(TestDesktopRun)
#include "tst_desktop_run.moc"
