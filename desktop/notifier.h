#pragma once

#include <QObject>
#include <QSet>
#include <QString>

// Notifications through org.freedesktop.Notifications on the session bus.
// Every call is asynchronous; without a notification service nothing
// happens and nothing is said.
class Notifier final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Notifier)

public:
    explicit Notifier(QObject *parent = nullptr);

    // One notification of an outcome: category "transfer.complete" when ok,
    // else "transfer.error". The body is shown as plain text.
    void notify(const QString &summary, const QString &body, bool ok);

signals:
    // The user chose one of this notifier's notifications.
    void activated();

private slots:
    void on_action_invoked(uint id, const QString &action);
    void on_closed(uint id, uint reason);

private:
    void send(const QString &summary, const QString &body, bool ok, bool body_markup);

    // The notifications sent that the server has not closed yet.
    QSet<uint> shown_ids;
};
