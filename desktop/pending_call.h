#pragma once

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>

// Hands the answer to an asynchronous D-Bus call to handler on context's
// thread, once it arrives; nothing when context is gone by then.
template <typename Handler>
void when_answered(const QDBusPendingCall &pending, QObject *context, Handler handler)
{
    auto *watcher = new QDBusPendingCallWatcher(pending, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [handler](QDBusPendingCallWatcher *answered) {
                         answered->deleteLater();
                         handler(*answered);
                     });
}
