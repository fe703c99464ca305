#pragma once

#include "install/install_plan.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>

// Installs a game's downloaded archive sets into its folder on a thread of
// its own: the required set first, then each ticked optional part, all
// unpacked into one hidden folder beside the target that takes the
// target's place only once everything is unpacked, checked and on disk.
class InstallThread final : public QThread {
    Q_OBJECT

public:
    explicit InstallThread(InstallRequest request);
    // An install still running is shut down and waited for.
    ~InstallThread() override;
    Q_DISABLE_COPY_MOVE(InstallThread)

    // Ends the install within about a second; nothing of it is kept. Any
    // thread, any time.
    void stop_now();
    // As stop_now, and run() returns without finished.
    void shutdown();

    // About one frame: a screen shows no more, however fast entries come.
    static constexpr std::chrono::milliseconds report_interval{16};

signals:
    // percent follows the volume bytes read; unpacked and total count the
    // unpacked bytes (total 0 when a set does not declare its sizes).
    void progress(const QString &message, int percent, qint64 unpacked, qint64 total);
    // The install's outcome; QThread::finished follows once run() has returned.
    void finished(bool success, const QString &message);

protected:
    void run() override;

private:
    // Throws Error with the reason; returns the outcome's text.
    QString install();

    const InstallRequest request;
    std::atomic_bool should_stop{false};
    std::atomic_bool shutting_down{false};
};
