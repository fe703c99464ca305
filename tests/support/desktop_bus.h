#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

// A message bus of the test's own: a dbus-daemon without any services to
// start, whose address becomes both the session and the system bus. Start
// it before the first use of QDBusConnection's default buses: they keep the
// first address they see.
class TestBus final {
public:
    TestBus() = default;
    ~TestBus();
    Q_DISABLE_COPY_MOVE(TestBus)

    // Empty on success, else why the bus could not start.
    QString start();
    QString address() const { return bus_address; }

private:
    QTemporaryDir dir;
    QProcess daemon;
    QString bus_address;
};

// One method call as a stand-in service received it.
struct DesktopCall {
    QString path;
    QString interface;
    QString member;
    QVariantList arguments;
};

// Stands in for the notification server, login1 and the desktop portal on
// a bus, over a connection of its own, and records what it is asked and the
// taskbar signals sent on the bus.
class RecordingDesktop final : public QDBusVirtualObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RecordingDesktop)

public:
    enum Service { Notifications, Login1, Portal };

    explicit RecordingDesktop(const QString &address);
    ~RecordingDesktop() override;

    // Whether the connection is up and the objects are in place.
    bool is_ready() const { return ready; }
    // Takes or gives up the service's well-known name; false when refused.
    bool own(Service service);
    void disown(Service service);

    // What GetCapabilities answers.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
    // login1 answers Inhibit with an access error.
    bool login1_refuses = false;

    // Every call received, in order; Notify answers with the ids 1, 2, …
    QList<DesktopCall> calls;
    QList<DesktopCall> calls_of(const QString &member) const;
    // The arguments of each LauncherEntry Update signal seen.
    QList<QVariantList> launcher_updates;
    // How many locks login1 handed out, and whether someone still holds one
    // of them (its descriptor's other end stays open while anyone does).
    int login1_locks = 0;
    bool login1_lock_held() const;
    // The portal request handles handed out.
    QStringList portal_handles;

    // The notification server reports that the user chose action of the
    // notification id.
    void invoke_action(uint id, const QString &action);

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &path) const override;

private slots:
    void on_launcher_update(const QDBusMessage &message);

private:
    QDBusMessage answer(const QDBusMessage &message);

    QDBusConnection connection;
    bool ready = false;
    uint next_notification = 1;
    QList<int> lock_read_ends;
};
