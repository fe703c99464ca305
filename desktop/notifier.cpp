/*
 * Shows notifications over the session bus without waiting for answers. notify() first asks the
 * server what it can do, the answer leads to send(), and the answer to that puts the new id into
 * shown_ids. The two signal handlers then use that set: a chosen notification is passed on as
 * activated(), a closed one is forgotten.
 */
#include "desktop/notifier.h"

#include "desktop/desktop_entry.h"
#include "desktop/pending_call.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// The server's own time-out for how long the notification stays.
constexpr int server_default_timeout = -1;

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(service, path, interface, method);
}

} // namespace

Notifier::Notifier(QObject *parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // From any sender: the ids tell ours apart, and no name owner is looked
    // up, which would wait for the bus.
    bus.connect(QString(), path, interface, QStringLiteral("ActionInvoked"), this,
                SLOT(on_action_invoked(uint, QString)));
    bus.connect(QString(), path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(on_closed(uint, uint)));
}

void Notifier::notify(const QString &summary, const QString &body, bool ok)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // A server that reads markup in bodies gets the body escaped; one that
    // does not would show the escapes.
    when_answered(bus.asyncCall(call(QStringLiteral("GetCapabilities"))), this,
                  [this, summary, body, ok](const QDBusPendingCall &answered) {
                      const QDBusPendingReply<QStringList> capabilities = answered;
                      // An error in place of the capabilities means no notification at all: send()
                      // is not reached.
                      if (capabilities.isError())
                          return;
                      send(summary, body, ok, capabilities.value().contains(QStringLiteral("body-markup")));
                  });
}

void Notifier::send(const QString &summary, const QString &body, bool ok, bool body_markup)
{
    QDBusMessage notify = call(QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("category"),
         ok ? QStringLiteral("transfer.complete") : QStringLiteral("transfer.error")},
        {QStringLiteral("desktop-entry"), desktop_entry::id()},
    };
    // The 0 replaces no earlier notification, so each call shows a new one. Actions come in pairs
    // of key and label: choosing "Show" sends back "default", the key on_action_invoked() looks
    // for.
    notify << desktop_entry::name() << uint(0) << desktop_entry::icon() << summary
           << (body_markup ? body.toHtmlEscaped() : body)
           << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints
           << server_default_timeout;
    when_answered(QDBusConnection::sessionBus().asyncCall(notify), this,
                  [this](const QDBusPendingCall &answered) {
                      const QDBusPendingReply<uint> id = answered;
                      // Only now is the id known; an action that came before this would be
                      // ignored.
                      if (!id.isError())
                          shown_ids.insert(id.value());
                  });
}

void Notifier::on_action_invoked(uint id, const QString &action)
{
    // The signal also arrives for other programs' notifications, whose ids are not in the set.
    if (action == QStringLiteral("default") && shown_ids.contains(id))
        emit activated();
}

void Notifier::on_closed(uint id, uint)
{
    // Closed notifications of other programs come here too, and removing an id that is not held
    // changes nothing.
    shown_ids.remove(id);
}
