/*
 * Ties the sleep lock, the taskbar bar and the closing notification to is_running: begin() sets
 * it, progress() and end() need it, abandon() clears it.
 */
#include "desktop/desktop_run.h"

#include "desktop/notifier.h"
#include "desktop/sleep_inhibitor.h"

DesktopRun::DesktopRun(QObject *parent)
    : QObject(parent)
    , notifier(new Notifier(this))
    , inhibitor(new SleepInhibitor(this))
{
    connect(notifier, &Notifier::activated, this, &DesktopRun::activated);
}

DesktopRun::~DesktopRun()
{
    // The child objects are still alive here; ~QObject deletes them later.
    abandon();
}

void DesktopRun::begin(const QString &reason)
{
    if (is_running)
        return;
    is_running = true;
    // Left at 1 by a finished run, this would make progress() drop every fraction of the next.
    shown_fraction = 0;
    inhibitor->acquire(reason);
    launcher.show_progress(0);
}

void DesktopRun::progress(double fraction)
{
    if (!is_running || fraction <= shown_fraction)
        return;
    shown_fraction = fraction;
    launcher.show_progress(fraction);
}

void DesktopRun::end(const QString &summary, const QString &body, bool ok, bool window_active)
{
    if (!is_running)
        return;
    abandon();
    if (!window_active)
        notifier->notify(summary, body, ok);
}

void DesktopRun::abandon()
{
    is_running = false;
    inhibitor->release();
    launcher.clear();
}
