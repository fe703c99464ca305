/*
 * Keeps sleep held off through whichever of two D-Bus services grants it: acquire() asks login1
 * first, and ask_portal() takes over when the system bus is missing or login1's answer is
 * unusable. Answers arrive later, so each carries the number of its request, and one that no
 * longer matches requests and wanted is given back instead of stored. release() drops both kinds
 * of lock.
 */
#include "desktop/sleep_inhibitor.h"

#include "desktop/desktop_entry.h"
#include "desktop/pending_call.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
// The portal's flag for suspending the session.
constexpr uint portal_suspend = 4;

} // namespace

SleepInhibitor::SleepInhibitor(QObject *parent)
    : QObject(parent)
{}

SleepInhibitor::~SleepInhibitor()
{
    release();
}

void SleepInhibitor::acquire(const QString &why)
{
    // A refusal from both services leaves wanted set, so another attempt needs release() first.
    if (wanted)
        return;
    wanted = true;
    reason = why;
    // After acquire, release, acquire, the first answer carries 1 while requests is 2, so it is
    // turned away although wanted is true again.
    const quint64 request = ++requests;
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        ask_portal(request);
        return;
    }
    QDBusMessage inhibit = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << desktop_entry::name() << reason << QStringLiteral("block");
    when_answered(system.asyncCall(inhibit), this, [this, request](const QDBusPendingCall &answered) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> lock = answered;
        if (request != requests || !wanted)
            return; // the descriptor closes with the reply
        if (lock.isError() || !lock.value().isValid())
            ask_portal(request);
        else
            login1_lock = lock.value();
    });
}

void SleepInhibitor::ask_portal(quint64 request)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return;
    QDBusMessage inhibit = QDBusMessage::createMethodCall(
        portal_service, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    // No parent window: the portal needs none to inhibit.
    inhibit << QString() << portal_suspend << QVariantMap{{QStringLiteral("reason"), reason}};
    when_answered(session.asyncCall(inhibit), this, [this, request](const QDBusPendingCall &answered) {
        const QDBusPendingReply<QDBusObjectPath> handle = answered;
        if (handle.isError())
            return;
        // Unlike a descriptor, a portal grant does not end with its reply, so a late one has to be
        // closed explicitly.
        if (request != requests || !wanted)
            close_portal_request(handle.value().path());
        else
            portal_handle = handle.value().path();
    });
}

void SleepInhibitor::close_portal_request(const QString &handle)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (handle.isEmpty() || !session.isConnected())
        return;
    // Nobody waits for the answer.
    session.send(QDBusMessage::createMethodCall(
        portal_service, handle, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
}

void SleepInhibitor::release()
{
    wanted = false;
    login1_lock = QDBusUnixFileDescriptor();
    // Emptying the handle here keeps a second release(), such as the destructor's, from closing
    // the same request twice.
    close_portal_request(std::exchange(portal_handle, QString()));
}
