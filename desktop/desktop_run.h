#pragma once

#include "desktop/launcher_entry.h"

#include <QObject>
#include <QString>

class Notifier;
class SleepInhibitor;

// What the desktop learns of one long run (a batch of downloads, an
// install): the machine kept awake and the taskbar's progress while it runs,
// one notification when it ends unseen. Lives on the GUI thread; no call
// waits for the bus, and a desktop without these services changes nothing.
class DesktopRun final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopRun)

public:
    explicit DesktopRun(QObject *parent = nullptr);
    // Ends a run still going, without a notification.
    ~DesktopRun() override;

    // A run starts: sleep is inhibited (reason shown by whoever lists the
    // locks) and the taskbar shows an empty bar. Nothing while one runs.
    void begin(const QString &reason);
    // The share done, 0 to 1; the bar never goes back within a run.
    void progress(double fraction);
    // The run ended (finished, failed or stopped): the lock and the bar go,
    // and unless window_active the outcome is notified, summary as its
    // title and body as its text. Only the first end of a run counts.
    void end(const QString &summary, const QString &body, bool ok, bool window_active);
    // The window that showed the run closes: lock and bar go, unnotified.
    void abandon();
    bool running() const { return is_running; }

signals:
    // The user chose the notification: the window is wanted.
    void activated();

private:
    Notifier *notifier;
    SleepInhibitor *inhibitor;
    LauncherEntry launcher;
    bool is_running = false;
    double shown_fraction = 0;
};
