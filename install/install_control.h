#pragma once

#include "install/install_plan.h"

#include <QObject>
#include <QPointer>
#include <QString>

class DownloadDialog;
class GamingButton;
class InstallThread;
class QCheckBox;

// The install part of a download dialog: the "Install Game" button, enabled
// once every required part is complete in the chosen folder, the install
// it runs on an InstallThread through the dialog's progress lines and Stop
// button, and its outcome box.
class InstallControl final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstallControl)

public:
    // Adds its widgets to dialog, whose child it becomes.
    explicit InstallControl(DownloadDialog *dialog);
    // An install still running is shut down (nothing of it is kept) and
    // waited for.
    ~InstallControl() override;

    void start_install();
    // Looks again, off the GUI thread, whether the parts are ready.
    void check_parts(bool focus_when_ready = false);
    // From a start until the install's thread has ended.
    bool install_running() const { return installing; }

    GamingButton *install_btn = nullptr;
    QCheckBox *delete_archives_box = nullptr;

signals:
    // After each look at the parts, once the button shows its outcome.
    void parts_checked(bool ready);

private:
    struct PartsState {
        bool ready = false;
        // The target exists and holds something.
        bool target_filled = false;
    };

    InstallParts current_parts() const;
    void parts_looked_at(int generation, PartsState state, bool focus_when_ready);
    void update_button();
    bool ask_to_stop();
    void update_progress(const QString &message, int percent, qint64 unpacked, qint64 total);
    void install_finished(bool success, const QString &message);
    QString target() const;

    DownloadDialog *const dialog;
    QPointer<InstallThread> install_thread;
    PartsState parts_state;
    // Only the newest look counts: the folder or the parts may have changed.
    int check_generation = 0;
    bool stopped_by_user = false;
    bool installing = false;
};
