/*
 * Gives a test its own D-Bus daemon and an object on it that answers for desktop services. TestBus
 * writes a configuration, starts the daemon, reads its address and puts it in the environment for
 * later connections. RecordingDesktop then connects to that address, registers one object for a
 * whole tree of paths and takes service names when told to. Each method call it receives is
 * recorded first and then answered, and login locks are followed through pipes whose other end the
 * caller holds.
 */
#include "desktop_bus.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QStringBuilder>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace {

// A session bus without service folders: nothing is ever started on demand,
// so a name nobody owns answers at once that it is unknown.
constexpr char bus_config[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

QString service_name(RecordingDesktop::Service service)
{
    switch (service) {
    case RecordingDesktop::Notifications:
        return QStringLiteral("org.freedesktop.Notifications");
    case RecordingDesktop::Login1:
        return QStringLiteral("org.freedesktop.login1");
    case RecordingDesktop::Portal:
        return QStringLiteral("org.freedesktop.portal.Desktop");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

} // namespace

// The daemon is asked to end and is killed only after five seconds. The last wait collects a
// killed process, and returns at once if the first wait was enough. All this happens before the
// members, and with them the temporary folder, are destroyed.
TestBus::~TestBus()
{
    if (daemon.state() != QProcess::NotRunning) {
        daemon.terminate();
        if (!daemon.waitForFinished(5000))
            daemon.kill();
        daemon.waitForFinished(5000);
    }
}

QString TestBus::start()
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder for the bus");
    const QString config_path = dir.filePath(QStringLiteral("bus.conf"));
    QFile config(config_path);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QString::fromLatin1(bus_config).arg(dir.path()).toUtf8()) < 0)
        return QStringLiteral("cannot write the bus configuration");
    // Closing writes out what is still buffered, so the daemon reads a complete file when it
    // starts.
    config.close();
    // With --nofork the daemon stays the direct child of this QProcess, so the state checks and
    // terminate() in the destructor reach it. Its address goes to descriptor 1, standard output,
    // which is read below.
    daemon.setProgram(QStringLiteral("dbus-daemon"));
    daemon.setArguments(
        {u"--config-file=" % config_path, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // A test that crashes or is killed takes its bus with it.
    daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon.start();
    if (!daemon.waitForStarted(5000))
        return QStringLiteral("dbus-daemon does not start (package dbus-daemon): ") % daemon.errorString();
    // Output may arrive in pieces, so this waits for a whole line. Each wait has its own limit of
    // ten seconds.
    while (!daemon.canReadLine()) {
        if (!daemon.waitForReadyRead(10'000))
            return QStringLiteral("dbus-daemon printed no address: ") %
                   QString::fromLocal8Bit(daemon.readAllStandardError());
    }
    bus_address = QString::fromLatin1(daemon.readLine().trimmed());
    // Both variables name the same daemon, so code that uses the system bus and code that uses the
    // session bus meet the same recording object. Processes started later inherit them as well.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_address.toLatin1());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.toLatin1());
    return {};
}

// Qt keeps connections by name for the whole process, and the fixed name means that only one such
// object should exist at a time.
RecordingDesktop::RecordingDesktop(const QString &address)
    : connection(QDBusConnection::connectToBus(address, QStringLiteral("recording-desktop")))
{
    if (!connection.isConnected())
        return;
    // SubPath sends calls for any path below /org/freedesktop to handleMessage, so no service
    // needs an object of its own. The empty service and path in connect() accept the launcher
    // signal from any sender.
    ready = connection.registerVirtualObject(QStringLiteral("/org/freedesktop"), this,
                                             QDBusConnection::SubPath) &&
            connection.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                               QStringLiteral("Update"), this, SLOT(on_launcher_update(QDBusMessage)));
}

RecordingDesktop::~RecordingDesktop()
{
    for (const int read_end : std::as_const(lock_read_ends))
        ::close(read_end);
    connection.unregisterObject(QStringLiteral("/org/freedesktop"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(QStringLiteral("recording-desktop"));
}

bool RecordingDesktop::own(Service service)
{
    return connection.registerService(service_name(service));
}

void RecordingDesktop::disown(Service service)
{
    // Only the name is given up. The object stays registered and the recorded calls are kept, so
    // the service can be owned again later.
    connection.unregisterService(service_name(service));
}

QList<DesktopCall> RecordingDesktop::calls_of(const QString &member) const
{
    // Only the member name is compared, so "Inhibit" finds login1 and portal calls alike; the
    // interface or path of each call tells them apart.
    QList<DesktopCall> found;
    for (const DesktopCall &call : calls) {
        if (call.member == member)
            found.append(call);
    }
    return found;
}

bool RecordingDesktop::login1_lock_held() const
{
    // Nobody ever writes to a lock: its read end wakes only once every copy
    // of the other end is closed.
    for (const int read_end : lock_read_ends) {
        pollfd watched{read_end, POLLIN, 0};
        // With a timeout of 0, poll returns 0 when nothing has happened, which means a copy of the
        // write end is still open. A closed one reports a hang-up, which needs no request in the
        // events field. Read ends of released locks stay in the list and go on reporting it.
        if (::poll(&watched, 1, 0) == 0)
            return true;
    }
    return false;
}

void RecordingDesktop::invoke_action(uint id, const QString &action)
{
    // The signal goes out whether or not the id was ever handed out and whether or not the name is
    // owned.
    QDBusMessage invoked = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                      QStringLiteral("org.freedesktop.Notifications"),
                                                      QStringLiteral("ActionInvoked"));
    invoked << id << action;
    connection.send(invoked);
}

bool RecordingDesktop::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // The call is recorded before its answer is made, so a refused call appears in the list too.
    calls.append({message.path(), message.interface(), message.member(), message.arguments()});
    connection.send(answer(message));
    return true;
}

QDBusMessage RecordingDesktop::answer(const QDBusMessage &message)
{
    const QString member = message.member();
    if (member == u"GetCapabilities")
        return message.createReply(capabilities);
    // Every call gets a new number, even one that asks to replace an earlier notification, because
    // the arguments are not looked at.
    if (member == u"Notify")
        return message.createReply(next_notification++);
    if (message.interface() == u"org.freedesktop.login1.Manager" && member == u"Inhibit") {
        // The refusal comes before the pipe is made, so it neither counts as a lock nor leaves a
        // descriptor behind.
        if (login1_refuses)
            return message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("refused by the test"));
        int ends[2];
        // ends[0] is for reading and ends[1] for writing. O_CLOEXEC keeps programs started later
        // from inheriting the write end, which would make a released lock look held.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return message.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe"));
        // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the original is closed
        // right away. Left open, it would keep the lock held for as long as this process runs.
        const QDBusUnixFileDescriptor lock(ends[1]);
        ::close(ends[1]);
        lock_read_ends.append(ends[0]);
        ++login1_locks;
        return message.createReply(QVariant::fromValue(lock));
    }
    if (message.interface() == u"org.freedesktop.portal.Inhibit" && member == u"Inhibit") {
        // The handles end in t1, t2 and so on. They lie below the registered path, so a later call
        // on one also arrives at handleMessage.
        const QString handle =
            u"/org/freedesktop/portal/desktop/request/1_1/t" % QString::number(portal_handles.size() + 1);
        portal_handles.append(handle);
        return message.createReply(QVariant::fromValue(QDBusObjectPath(handle)));
    }
    // Any other method succeeds with an empty reply, so callers see no error for calls that have
    // no special answer here.
    return message.createReply();
}

QString RecordingDesktop::introspect(const QString &) const
{
    return {};
}

void RecordingDesktop::on_launcher_update(const QDBusMessage &message)
{
    launcher_updates.append(message.arguments());
}
