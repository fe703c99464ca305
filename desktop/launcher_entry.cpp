/*
 * Turns a fraction into whole hundredths and sends a signal only when that number changes, with
 * shown as the memory between calls.
 */
#include "desktop/launcher_entry.h"

#include "desktop/desktop_entry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace {

void send_update(double progress, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/com/vexlo/launcher"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    update << QString(QStringLiteral("application://") + desktop_entry::file_id())
           << QVariantMap{{QStringLiteral("progress"), progress},
                          {QStringLiteral("progress-visible"), visible}};
    bus.send(update);
}

} // namespace

void LauncherEntry::show_progress(double fraction)
{
    // 0.426 becomes 43 and goes out as 0.43; 0.428 also gives 43 and sends nothing more. After
    // clear() even 0 counts as a change, so an empty bar appears.
    const int hundredth = int(std::lround(std::clamp(fraction, 0.0, 1.0) * 100));
    if (hundredth == shown)
        return;
    shown = hundredth;
    send_update(hundredth / 100.0, true);
}

void LauncherEntry::clear()
{
    // A second call in a row sends nothing.
    if (shown < 0)
        return;
    shown = -1;
    send_update(0.0, false);
}
