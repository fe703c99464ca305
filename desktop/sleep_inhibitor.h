#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

// Keeps the machine from sleeping while something long runs: a "sleep"
// block lock from login1 on the system bus (held as the descriptor it
// returns), or where login1 is missing or refuses, the desktop portal's
// Inhibit on the session bus. Every call is asynchronous; a missing bus or
// a refusal leaves the machine as it is, and nothing is said.
class SleepInhibitor final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SleepInhibitor)

public:
    explicit SleepInhibitor(QObject *parent = nullptr);
    // Releases what is held.
    ~SleepInhibitor() override;

    // Asks for a lock unless one is held or asked for; reason is shown to
    // the user by whoever lists the locks.
    void acquire(const QString &reason);
    // Gives the lock back, also one whose answer is still on its way.
    void release();

private:
    void ask_portal(quint64 request);
    void close_portal_request(const QString &handle);

    QString reason;
    // Counts acquire() calls: an answer for an earlier one is given back.
    quint64 requests = 0;
    bool wanted = false;
    QDBusUnixFileDescriptor login1_lock;
    QString portal_handle;
};
